// Folder watches through inotify: a watch per folder for being moved or removed, or for folders
// moved into or out of it, set through the folder's own handle (its /proc/self/fd entry names
// exactly that folder), and a queue that is read without waiting whenever the walk asks whether
// anything moved.
#include "tools/folder_watch.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/inotify.h>
#include <unistd.h>

namespace quarrin {

namespace {
// Moved, removed, or (a change of its link count) replaced by a folder renamed over it.
constexpr std::uint32_t kMoved = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;

// Reads the notices queued at `notices` without waiting: false as soon as `moved` says so of
// one, a notice was lost, or the queue cannot be read; true once it is empty.
template <class Moved>
bool read_queued(int notices, Moved moved) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t got = ::read(notices, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    bool any = false;
    for (ssize_t offset = 0; offset < got;) {
      const auto* notice = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
      if ((notice->mask & IN_Q_OVERFLOW) || moved(*notice)) any = true;
    }
    if (any) return false;
  }
}
}  // namespace

int FolderWatch::add(int fd) {
  if (moved_) return -1;
  if (!notices_) {
    notices_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notices_) return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int id = ::inotify_add_watch(notices_.get(), self.c_str(), kMoved | IN_ONLYDIR);
  if (id < 0) return -1;
  // The same folder twice (a bind mount, or a folder met again) shares one id: the first
  // remove would end both, so such a watch is not taken.
  if (!active_.insert(id).second) return -1;
  return id;
}

void FolderWatch::remove(int id) {
  if (id < 0 || active_.erase(id) == 0) return;
  ::inotify_rm_watch(notices_.get(), id);
}

bool FolderWatch::quiet() {
  if (moved_) return false;
  if (!notices_) return true;
  // A watch that ends by itself (its folder removed, its file system unmounted) says so too;
  // notices of watches already ended (the IN_IGNORED of each remove) say nothing.
  moved_ = !read_queued(notices_.get(), [this](const inotify_event& notice) {
    return active_.count(notice.wd) != 0 && (notice.mask & (kMoved | IN_IGNORED | IN_UNMOUNT));
  });
  return !moved_;
}

bool FolderMoves::add(int fd) {
  if (!notices_) {
    notices_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notices_) return false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // A folder met twice shares its watch; nothing is ever removed, so that costs nothing.
  return ::inotify_add_watch(notices_.get(), self.c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) >= 0;
}

bool FolderMoves::quiet() {
  if (moved_) return false;
  if (!notices_) return true;
  // A watch that ends by itself (its folder removed or unmounted) leaves nothing to miss.
  moved_ = !read_queued(notices_.get(), [](const inotify_event& notice) {
    return (notice.mask & IN_ISDIR) && (notice.mask & (IN_MOVED_FROM | IN_MOVED_TO));
  });
  return !moved_;
}

}  // namespace quarrin
