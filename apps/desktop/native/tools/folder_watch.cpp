// Folder watches through inotify: a watch per folder for being moved or removed, set through
// the folder's own handle (its /proc/self/fd entry names exactly that folder), and a queue that
// is read without waiting whenever the walk asks whether anything moved.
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
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t got = ::read(notices_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      moved_ = true;
      return false;
    }
    for (ssize_t offset = 0; offset < got;) {
      const auto* notice = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
      if (notice->mask & IN_Q_OVERFLOW) {
        moved_ = true;
      } else if (active_.count(notice->wd) != 0 && (notice->mask & (kMoved | IN_IGNORED | IN_UNMOUNT))) {
        // A watch that ends by itself (its folder removed, its file system unmounted) says so too.
        moved_ = true;
      }
      // Notices of watches already ended (the IN_IGNORED of each remove) say nothing.
    }
    if (moved_) return false;
  }
}

}  // namespace quarrin
