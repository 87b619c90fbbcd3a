// Reading a project folder's entries whole: getdents64 over a handle opened through the guard,
// each reading checked against the folder's change time and its place afterwards, and read
// again while it changes.
#include "tools/folder_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrin {
namespace {

constexpr int kListingAttempts = 4;
// How often an entry that a changing folder listed is looked for before it counts as gone.
constexpr int kGoneLooks = 16;
// How many entries are read or looked for between two questions whether the listing is stopped: a
// folder of a million entries that keeps changing takes seconds to list.
constexpr std::size_t kStopCheckEntries = 1024;

// The folders among `entries`, by name and inode.
std::set<std::pair<std::string, ino_t>> folders_of(const std::vector<FolderEntry>& entries) {
  std::set<std::pair<std::string, ino_t>> folders;
  for (const auto& entry : entries) {
    if (entry.type == DT_DIR) folders.emplace(entry.name, entry.ino);
  }
  return folders;
}

// The folder that `access` opens now, when it is the one with `held`'s device and inode.
std::optional<struct stat> in_place(const FolderAccess& access, const struct stat& held) {
  auto fd = access.open({}, O_PATH | O_DIRECTORY);
  struct stat now {};
  if (!fd || ::fstat(fd->get(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) return std::nullopt;
  return now;
}

FolderListing absent(int errnum) {
  FolderListing listing;
  listing.errnum = errnum;
  return listing;
}

FolderListing failed(Error error) {
  FolderListing listing;
  listing.state = FolderListing::State::failed;
  listing.error = std::move(error);
  return listing;
}

}  // namespace

FolderListing list_folder(const FolderAccess& access, bool with_metadata, std::vector<char>& buffer) {
  if (buffer.size() < 32 * 1024) buffer.resize(32 * 1024);
  const Error kept_changing{"it kept changing while it was read", nullptr};
  const Error kept_replaced{"it kept being replaced while it was read", nullptr};
  std::size_t until_stop_check = kStopCheckEntries;
  auto stop_now = [&] {
    if (!access.stopped || --until_stop_check != 0) return false;
    until_stop_check = kStopCheckEntries;
    return access.stopped();
  };
  const Error stopped{std::string(kListingStopped), nullptr};
  std::vector<FolderEntry> entries, previous;
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt + 1 == kListingAttempts;
    if (access.stopped && access.stopped()) return failed(stopped);
    auto opened = access.open({}, O_RDONLY | O_DIRECTORY);
    if (!opened) return absent(errno != 0 ? errno : ENOENT);  // errno still the open's
    const int fd = opened->get();
    if (access.opened) access.opened(fd);
    struct stat before {};
    if (::fstat(fd, &before) != 0) return failed(os_error(errno));
    previous = std::exchange(entries, {});
    bool entry_vanished = false;
    int read_error = 0;
    for (;;) {
      long got = ::getdents64(fd, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        read_error = errno;
        break;
      }
      for (long offset = 0; offset < got;) {
        auto* record = reinterpret_cast<const dirent64*>(buffer.data() + offset);
        offset += record->d_reclen;
        const char* name = record->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        if (stop_now()) return failed(stopped);
        FolderEntry entry{name, record->d_type, record->d_ino, 0};
        if (with_metadata || entry.type == DT_UNKNOWN) {
          struct stat info {};
          if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            entry_vanished = true;  // removed since it was listed: the folder changed
            continue;
          }
          entry.type = static_cast<unsigned char>(IFTODT(info.st_mode));
          entry.size = static_cast<std::uint64_t>(info.st_size);
        }
        entries.push_back(std::move(entry));
      }
    }
    if (read_error != 0) {
      if (!last) continue;
      return failed(os_error(read_error));
    }
    // The reading holds only for the folder that stands in the project now: found again below
    // the kept folder, and that one in its place right before and right after.
    if (access.base_in_place && !access.base_in_place()) return absent(ENOENT);
    auto after = in_place(access, before);
    if (after && access.base_in_place && !access.base_in_place()) return absent(ENOENT);
    if (!after) {
      if (!access.open({}, O_PATH | O_DIRECTORY)) return absent(errno != 0 ? errno : ENOENT);
      if (!last) continue;
      return failed(kept_replaced);
    }
    FolderListing listing;
    listing.state = FolderListing::State::whole;
    listing.dev = before.st_dev;
    listing.ino = before.st_ino;
    listing.fd = std::move(*opened);
    if (!entry_vanished && after->st_ctim.tv_sec == before.st_ctim.tv_sec &&
        after->st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
      listing.entries = std::move(entries);
      return listing;
    }
    if (!last) continue;
    // It kept changing. Files made or removed meanwhile are transient either way; a folder that
    // came, went or changed its name between the last two readings may have been missed by both.
    if (folders_of(previous) != folders_of(entries)) return failed(kept_changing);
    // An entry counts as gone only where its name was missing while the folder stood in place
    // and unchanged (a rename of the folder, away and back, changes its change time too).
    auto in_place_now = [&]() -> std::optional<struct stat> {
      if (access.base_in_place && !access.base_in_place()) return std::nullopt;
      auto now = in_place(access, before);
      if (now && access.base_in_place && !access.base_in_place()) return std::nullopt;
      return now;
    };
    auto same_time = [](const struct stat& a, const struct stat& b) {
      return a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    };
    bool unsure = false, was_stopped = false;
    std::erase_if(entries, [&](const FolderEntry& entry) {
      if (entry.type == DT_DIR || unsure || was_stopped) return false;
      if (stop_now()) {
        was_stopped = true;
        return false;
      }
      for (int look = 0; look < kGoneLooks; ++look) {
        auto first = in_place_now();
        if (access.open(entry.name, O_PATH | O_NOFOLLOW)) return false;
        auto then = in_place_now();
        if (first && then && same_time(*first, *then)) return true;
      }
      unsure = true;
      return false;
    });
    if (was_stopped) return failed(stopped);
    if (unsure) return failed(kept_changing);
    if (!in_place_now()) return failed(kept_replaced);
    listing.entries = std::move(entries);
    return listing;
  }
}

}  // namespace quarrin
