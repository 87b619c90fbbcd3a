// Timing program for the two searches over a large tree: search_text with a query that matches
// nothing (a full scan) and search_files with a query that matches nothing (a full walk), beside
// `rg -j1` and `fd -j1` over the same tree with the same ignore rules, and the ratios.
// Usage: search_bench [tree [--ours-only]]   (without a tree, one of about 100,000 files is generated once
// under the temporary directory and reused).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "tools/file_tools.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoMatch = "zq_no_such_text_9x";
constexpr const char* kNoMatchPattern = "zq[0-9]+_no_(such|text)";
// The names that the project walk prunes, as exclusion globs for both reference tools.
constexpr const char* kPruned[] = {".git", "dist", "build", ".venv", "target", "node_modules"};

void generate_tree(const fs::path& root) {
  std::mt19937 random(7);
  const char* words[] = {"let", "value", "return", "fn", "struct", "impl", "match", "self", "config",
                         "result", "error", "string", "vector", "index", "count", "print"};
  fs::create_directories(root);
  std::system(("git init -q " + root.string()).c_str());
  std::ofstream(root / ".gitignore") << "*.log\ngenerated/\n";
  std::size_t files = 0;
  for (int top = 0; top < 100; ++top) {
    for (int sub = 0; sub < 10; ++sub) {
      fs::path dir = root / ("mod" + std::to_string(top)) / ("part" + std::to_string(sub));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::string text;
        int lines = 10 + static_cast<int>(random() % 40);
        for (int l = 0; l < lines; ++l) {
          int count = 3 + static_cast<int>(random() % 8);
          text.append(static_cast<std::size_t>(random() % 4) * 4, ' ');
          for (int w = 0; w < count; ++w) {
            text += words[random() % std::size(words)];
            text += w + 1 < count ? ' ' : ';';
          }
          text += '\n';
        }
        std::ofstream(dir / ("file" + std::to_string(f) + (f % 10 == 0 ? ".log" : ".rs"))) << text;
        ++files;
      }
    }
    // Pruned and ignored folders, which all three must skip.
    std::ofstream(fs::path(root / ("mod" + std::to_string(top))) / "skip.log") << "skipped\n";
  }
  fs::create_directories(root / "node_modules/pkg");
  fs::create_directories(root / "generated");
  for (int f = 0; f < 500; ++f) {
    std::ofstream(root / "node_modules/pkg" / ("m" + std::to_string(f) + ".js")) << "module\n";
    std::ofstream(root / "generated" / ("g" + std::to_string(f) + ".rs")) << "generated\n";
  }
  std::ofstream(root / ".bench-tree-complete") << files << "\n";
}

double best_of(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
  }
  return best;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quarrin-search-bench-tree";
  if (argc <= 1 && !fs::exists(root / ".bench-tree-complete")) {
    std::printf("generating the tree at %s ...\n", root.c_str());
    fs::remove_all(root);
    generate_tree(root);
  }
  root = fs::canonical(root);
  const int runs = 5;
  std::string excludes_rg, excludes_fd;
  for (const char* name : kPruned) {
    excludes_rg += std::string(" -g '!") + name + "'";
    excludes_fd += std::string(" -E '") + name + "'";
  }
  const std::string rg = "rg -j1 --hidden --no-messages" + excludes_rg + " -F '" + kNoMatch + "' '" + root.string() + "' >/dev/null";
  std::string fd_tool = have("fdfind") ? "fdfind" : "fd";
  const std::string fd = fd_tool + " -j1 --hidden --full-path -t f -F" + excludes_fd + " '" + kNoMatch + "' '" + root.string() + "' >/dev/null";

  const std::string rg_pattern = "rg -j1 --hidden --no-messages" + excludes_rg + " '" + kNoMatchPattern + "' '" + root.string() + "' >/dev/null";
  quarrin::Json text_query = {{"query", kNoMatch}, {"limit", 1000}};
  quarrin::Json pattern_query = {{"query", kNoMatchPattern}, {"limit", 1000}};
  quarrin::Json files_query = {{"query", kNoMatch}, {"limit", 1000}};
  std::size_t found = 0;
  auto ours_text = [&] { found += (*quarrin::search_text_tool(root.string(), text_query))["matches"].size(); };
  auto ours_pattern = [&] { found += (*quarrin::search_text_tool(root.string(), pattern_query))["matches"].size(); };
  auto ours_files = [&] { found += (*quarrin::search_files_tool(root.string(), files_query))["matches"].size(); };
  // Warm the page cache once for everybody.
  ours_text();
  if (argc > 2 && std::string(argv[2]) == "--ours-only") {
    std::printf("search_text %.3f s, with a pattern %.3f s, search_files %.3f s\n", best_of(runs, ours_text),
                best_of(runs, ours_pattern), best_of(runs, ours_files));
    return 0;
  }
  std::printf("tree: %s\n\n", root.c_str());

  double text_seconds = best_of(runs, ours_text);
  double pattern_seconds = best_of(runs, ours_pattern);
  double files_seconds = best_of(runs, ours_files);
  std::printf("%-28s %9s %9s %7s  (target ratio <= 1.20)\n", "", "ours [s]", "ref [s]", "ratio");
  if (have("rg")) {
    double rg_seconds = best_of(runs, [&] { std::system(rg.c_str()); });
    std::printf("%-28s %9.3f %9.3f %7.2f\n", "search_text vs rg -j1", text_seconds, rg_seconds, text_seconds / rg_seconds);
    double rg_pattern_seconds = best_of(runs, [&] { std::system(rg_pattern.c_str()); });
    std::printf("%-28s %9.3f %9.3f %7.2f\n", "  (a regular expression)", pattern_seconds, rg_pattern_seconds,
                pattern_seconds / rg_pattern_seconds);
  } else {
    std::printf("%-28s %9.3f %9s\n", "search_text (rg missing)", text_seconds, "-");
  }
  if (have(fd_tool.c_str())) {
    double fd_seconds = best_of(runs, [&] { std::system(fd.c_str()); });
    std::printf("%-28s %9.3f %9.3f %7.2f\n", "search_files vs fd -j1", files_seconds, fd_seconds, files_seconds / fd_seconds);
  } else {
    std::printf("%-28s %9.3f %9s\n", "search_files (fd missing)", files_seconds, "-");
  }
  if (found != 0) std::printf("unexpected: %zu matches\n", found);
  return 0;
}
