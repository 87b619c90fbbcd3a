// Whole-file reads through a non-blocking open and a check that the file is a regular one.
#include "tools/file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace quarrin {

Result<void> read_whole_file(int fd, std::size_t max_bytes, std::string& out) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegularFileError));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return fail(os_error(EFBIG));

  // Fill what fstat announced: that is the snapshot. A file that announces nothing (those of
  // /proc) is read on to its end. (The callback's own size argument is not used: g++ 12 passes
  // the grown capacity there.)
  int failure = 0;
  const auto size = static_cast<std::size_t>(info.st_size);
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    std::size_t filled = 0;
    while (filled < size) {
      ssize_t got = ::read(fd, data + filled, size - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  });
  if (failure != 0) return fail(os_error(failure));
  if (info.st_size != 0) return {};
  char probe[4096];
  for (;;) {
    ssize_t got = ::read(fd, probe, sizeof probe);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (got == 0) return {};
    if (out.size() + static_cast<std::size_t>(got) > max_bytes) return fail(os_error(EFBIG));
    out.append(probe, static_cast<std::size_t>(got));
  }
}

Result<std::string> read_regular_file(int fd, std::size_t max_bytes) {
  std::string content;
  if (auto read = read_whole_file(fd, max_bytes, content); !read) return fail(read.error());
  return content;
}

Result<std::string> read_regular_file(const char* path, std::size_t max_bytes) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(os_error(errno));
  UniqueFd owned(fd);
  return read_regular_file(fd, max_bytes);
}

}  // namespace quarrin
