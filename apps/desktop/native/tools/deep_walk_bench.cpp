// Timing program for the two searches over deep trees: a chain of folders one inside the other
// with one file at the bottom, the same chain with a file at every level, and beside them a wide
// tree of as many folders (a hundred per level); the one file named "bottom" is what both look for, so that a cost per level that grows with the
// depth shows as the ratio of the chain's time to the wide tree's. Each figure is the median of
// QUARRIN_BENCH_RUNS runs (3), in seconds, with the time per folder.
// Usage: deep_walk_bench [depth...]   (2000 10000 40000 by default; trees are made under /dev/shm
// where it exists, else the temporary directory, and removed afterwards)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/file_tools.hpp"
#include "tools/search_text.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

void touch(int dir, const std::string& name, const std::string& text) {
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// A chain of `depth` folders named "d" below `root`, made by handle (the paths grow past what one
// open takes); a file in every folder when `file_per_level`, else only in the deepest.
void make_chain(const fs::path& root, std::size_t depth, bool file_per_level) {
  fs::create_directories(root);
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t level = 0; level < depth && dir >= 0; ++level) {
    ::mkdirat(dir, "d", 0755);
    int next = ::openat(dir, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (file_per_level && level + 1 < depth) {
      int writable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      touch(writable, "f.txt", "level " + std::to_string(level) + "\n");
      ::close(writable);
    }
    ::close(dir);
    dir = next;
  }
  if (dir >= 0) {
    int writable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    touch(writable, "bottom.txt", "bottom\n");
    ::close(writable);
    ::close(dir);
  }
}

// `folders` folders, a hundred to a folder, and one file at the bottom of each branch.
void make_wide(const fs::path& root, std::size_t folders) {
  fs::create_directories(root);
  std::size_t made = 0;
  for (std::size_t top = 0; made < folders; ++top) {
    fs::path branch = root / ("t" + std::to_string(top));
    fs::create_directory(branch);
    ++made;
    for (std::size_t i = 0; i < 99 && made < folders; ++i, ++made) fs::create_directory(branch / ("s" + std::to_string(i)));
  }
  std::FILE* file = std::fopen((root / "bottom.txt").c_str(), "w");
  if (file) {
    std::fputs("bottom\n", file);
    std::fclose(file);
  }
}

double median_seconds(int runs, const std::function<void()>& job) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    job();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> depths;
  for (int i = 1; i < argc; ++i) depths.push_back(std::strtoul(argv[i], nullptr, 10));
  if (depths.empty()) depths = {2000, 10000, 40000};
  const char* runs_setting = std::getenv("QUARRIN_BENCH_RUNS");
  const int runs = runs_setting ? std::max(1, std::atoi(runs_setting)) : 3;
  const fs::path base = scratch() / ("quarrin-deep-walk-bench-" + std::to_string(::getpid()));
  std::printf("medians of %d runs under %s\n%-40s %8s %10s %10s\n", runs, base.c_str(), "", "folders", "time [s]",
              "per folder");
  int wrong = 0;
  for (std::size_t depth : depths) {
    struct Tree {
      const char* name;
      std::function<void(const fs::path&)> make;
      std::size_t expected_files;
    } trees[] = {
        {"chain, one file", [&](const fs::path& at) { make_chain(at, depth, false); }, 1},
        {"chain, a file per level", [&](const fs::path& at) { make_chain(at, depth, true); }, 1},
        {"wide", [&](const fs::path& at) { make_wide(at, depth); }, 1},
    };
    for (const auto& tree : trees) {
      const fs::path root = base / "tree";
      tree.make(root);
      for (const char* tool : {"search_files", "search_text"}) {
        std::size_t found = 0;
        bool failed = false;
        double seconds = median_seconds(runs, [&] {
          const quarrin::Json arguments = {{"query", "bottom"},
                                           {"limit", 1000}};
          auto result = tool == std::string("search_files") ? quarrin::search_files_tool(root.string(), arguments)
                                                            : quarrin::search_text_tool(root.string(), arguments);
          failed = !result;
          found = result ? (*result)["matches"].size() : 0;
        });
        if (failed || found != tree.expected_files) {
          std::printf("WRONG: %s %s found %zu%s\n", tool, tree.name, found, failed ? " (failed)" : "");
          ++wrong;
        }
        const std::string label = std::string(tool) + ", " + tree.name;
        std::printf("%-40s %8zu %10.3f %8.2f us\n", label.c_str(), depth, seconds, seconds / static_cast<double>(depth) * 1e6);
        std::fflush(stdout);
      }
      // rm takes any depth.
      std::system(("rm -rf '" + root.string() + "'").c_str());
    }
  }
  fs::remove_all(base);
  return wrong == 0 ? 0 : 1;
}
