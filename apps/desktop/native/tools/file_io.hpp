// File handles and whole-file reads for the file tools. Project files are opened by the path
// resolver (tool_rules.hpp) and read here; opening never blocks, so a named pipe, socket or device
// in the project is refused instead of waited on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <unistd.h>

#include "base/error.hpp"

namespace quarrin {

inline constexpr std::string_view kNotRegularFileError = "path is not a regular file";

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Reads the whole regular file behind the open handle `fd` into `out` (its old content is
// replaced; its capacity is reused and nothing is zero-filled first). A directory fails with the
// system's EISDIR text, any other non-regular file with kNotRegularFileError, a file longer than
// `max_bytes` with EFBIG before anything is read, other failures with the OS error.
Result<void> read_whole_file(int fd, std::size_t max_bytes, std::string& out);

// The whole content of the regular file behind `fd` (see read_whole_file).
Result<std::string> read_regular_file(int fd, std::size_t max_bytes = SIZE_MAX);

// The same by path, for files that lie outside any project (the ignore files of the root's parents,
// a repository's files in its git directory); links are followed there.
Result<std::string> read_regular_file(const char* path, std::size_t max_bytes);

}  // namespace quarrin
