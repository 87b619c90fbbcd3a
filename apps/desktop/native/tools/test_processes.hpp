// Test support for the tests of the process layer and its callers: what /proc says of the
// processes a test started. Used only by *_test.cpp files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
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

}  // namespace quarrin::testing
