// Test support for the tool tests: a temporary folder that is removed afterwards, and small file
// helpers. Used only by the *_test.cpp files of this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarrin::testing {

class TempDir {
 public:
  // Below `base`, the system's temporary folder by default.
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "quarrin-tools-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    // Canonical, so that expected paths compare equal to resolved ones.
    path_ = std::filesystem::canonical(made);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The standard output of a shell command line (test fixtures only: the line is the test's own).
inline std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

// Folders made one inside the other by handle, so that their paths may be longer than the system
// takes; the deepest one's handle is returned.
inline int make_folder_chain(const std::filesystem::path& root, std::string_view relative) {
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 0;
  while (dir >= 0 && start < relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string name(relative.substr(start, end - start));
    ::mkdirat(dir, name.c_str(), 0755);
    int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    start = end + 1;
  }
  return dir;
}

// A step run again and again without pause in a second process until the test stops it. Each
// finished round is counted in memory shared with the test, so that the test can wait until the
// other process has been at work. The step runs in a forked child: it may make system calls and
// touch its own copies of the test's values, nothing that needs the test's threads.
class LoopInChild {
 public:
  explicit LoopInChild(const std::function<void()>& step) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) std::abort();
    rounds_ = new (shared) std::atomic<long>(0);
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      for (;;) {
        step();
        rounds_->fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  ~LoopInChild() {
    stop();
    ::munmap(rounds_, sizeof(std::atomic<long>));
  }
  LoopInChild(const LoopInChild&) = delete;

  long rounds() const { return rounds_->load(std::memory_order_relaxed); }
  // Waits until the child has finished `count` rounds, at most `bound`; whether it has.
  bool wait_for_rounds(long count, std::chrono::seconds bound = std::chrono::seconds(30)) const {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (rounds() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::usleep(1000);
    }
    return true;
  }
  // Ends the child (wherever it is in its step) and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::atomic<long>* rounds_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace quarrin::testing
