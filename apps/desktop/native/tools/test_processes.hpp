// Test support for the tests of the process layer and its callers: what /proc says of the
// processes a test started, and calls that share the test's namespaces. Used only by *_test.cpp
// files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/process.hpp"

namespace quarrin::testing {

// While alive, calls share the application's namespaces, as where the system allows none of
// their own: for the cases of a command that reaches its supervisor, which it can only there,
// and for those that look from here at the pids a command wrote after its call has ended.
struct SharedNamespaces {
  SharedNamespaces() { set_own_namespaces(false); }
  ~SharedNamespaces() { set_own_namespaces(true); }
  SharedNamespaces(const SharedNamespaces&) = delete;
  SharedNamespaces& operator=(const SharedNamespaces&) = delete;
};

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

// The pid by which this process sees a process in `dir` (by its working directory) that knows
// itself as `inner`: a call's tree may live in a process namespace of its own, where the pids it
// writes are that namespace's. -1 when no such process runs (any more).
inline pid_t seen_from_here(const std::filesystem::path& dir, pid_t inner) {
  for (pid_t pid : processes_in(dir)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      auto last = line.find_last_of(" \t");
      if (last != std::string::npos && line.substr(last + 1) == std::to_string(inner)) return pid;
    }
  }
  return -1;
}

// The pid that a command wrote to `file` in `dir`, as this process sees it (seen_from_here); -1
// when the file holds none or that process has gone.
inline pid_t pid_written_to(const std::filesystem::path& dir, const std::string& file) {
  pid_t inner = 0;
  std::ifstream(dir / file) >> inner;
  return inner > 0 ? seen_from_here(dir, inner) : -1;
}

// Polls until no process working in `dir` knows itself as `inner` (a pid that a command wrote,
// which is that of its own namespace), for at most `patience`: whether none does by then.
inline bool ends_within_in(const std::filesystem::path& dir, pid_t inner,
                           std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  for (auto until = std::chrono::steady_clock::now() + patience; seen_from_here(dir, inner) > 0;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}

}  // namespace quarrin::testing
