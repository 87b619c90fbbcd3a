// Whole-file reads through a non-blocking open and a check that the file is a regular one.
#include "tools/file_io.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrin {

Result<std::string> read_regular_file(const char* path, std::size_t max_bytes) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegularFileError));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return fail(os_error(EFBIG));
  std::string content;
  content.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  char probe[4096];
  for (;;) {
    // Fill what fstat announced; a file that announced nothing is read on through a small buffer.
    bool into_content = filled < content.size();
    char* destination = into_content ? content.data() + filled : probe;
    std::size_t room = into_content ? content.size() - filled : sizeof probe;
    ssize_t got = ::read(fd, destination, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (got == 0) break;
    if (into_content) {
      filled += static_cast<std::size_t>(got);
      // What fstat announced is read: that is the snapshot (files that report no size, like
      // those of /proc, are read to their end instead).
      if (filled == content.size()) break;
    } else {
      if (content.size() + static_cast<std::size_t>(got) > max_bytes) return fail(os_error(EFBIG));
      content.append(probe, static_cast<std::size_t>(got));
      filled = content.size();
    }
  }
  content.resize(filled);
  return content;
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  return read_regular_file(path.c_str(), SIZE_MAX);
}

}  // namespace quarrin
