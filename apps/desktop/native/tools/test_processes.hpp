// Test support for the tests of the process layer and its callers: what /proc says of the
// processes a test started. Used only by *_test.cpp files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quarrin::testing {

// Gone, or a zombie that nobody has reaped yet.
inline bool process_is_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto paren = text.rfind(')');
  return paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z';
}

// A call that keeps its bound (its time limit or stop, the grace, a second) returns long before
// this on any machine; only a call that its tree holds (a sleep of 300 s) reaches it. The bound's
// own figure is process_bench's to measure, not a test's.
inline constexpr std::chrono::seconds kHeldCall{30};

// Polls until `pid` is gone, for at most `patience`: a call returns at its bound, and on a busy
// machine what it ended may still be on its way out.
inline bool ends_within(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  for (auto until = std::chrono::steady_clock::now() + patience; !process_is_gone(pid);
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}

// The processes that still run (zombies aside) with their working directory in `dir` or below.
inline std::vector<pid_t> processes_in(const std::filesystem::path& dir) {
  std::vector<pid_t> found;
  std::string prefix = std::filesystem::canonical(dir).string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec).string();
    if (!ec && (cwd == prefix || cwd.starts_with(prefix + "/")) && !process_is_gone(std::stoi(name))) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Polls until no process runs with its working directory in `dir`, for at most `patience`; what
// is still there then.
inline std::vector<pid_t> processes_left_in(const std::filesystem::path& dir,
                                            std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + patience;
  auto left = processes_in(dir);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = processes_in(dir);
  }
  return left;
}

}  // namespace quarrin::testing
