// Writing a project file through a temporary file, recording its snapshot and undoing it again.
#include "tools/file_change.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "db/database.hpp"
#include "tools/file_io.hpp"
#include "tools/tool_rules.hpp"
#include "tools/unified_diff.hpp"

namespace quarrin {

namespace {

// The store's own text for a row over its length limit.
constexpr std::string_view kRowTooBigError = "string or blob too big";
constexpr std::string_view kChangedSinceError = "file changed after the agent edit; refusing to overwrite newer work";

// The longest old text whose snapshot row the store could still take. The row holds the old text,
// the new text and their diff; the diff repeats every old line that the new text does not keep,
// and the kept lines are at most the new text's bytes, so the row is at least twice the old text.
// Without a store there is no row to fit (the change fails later for want of one).
std::size_t longest_storable_old_text(Database* db) { return db ? db->snapshot_row_limit() / 2 : SIZE_MAX; }

constexpr std::string_view kOtherProjectError = "snapshot belongs to another project";

// One change or restore of a file at a time in this program, each from its look at the file
// (whether it exists, its old text) to its rename: a restore never takes a row whose file is still
// being replaced for one whose change never happened, and nobody's write lands between another's
// look at the file and its rename. Changes of other files go on meanwhile, however long one
// change waits for the store. Keyed by the file's canonical path, so projects nested in one
// another share the lock of a file they share.
class FileLock {
 public:
  explicit FileLock(std::string key) : key_(std::move(key)) {
    {
      std::lock_guard table(table_mutex());
      auto& slot = entries()[key_];
      if (!slot) slot = std::make_unique<Entry>();
      entry_ = slot.get();
      ++entry_->users;
    }
    entry_->mutex.lock();
  }
  ~FileLock() {
    entry_->mutex.unlock();
    std::lock_guard table(table_mutex());
    if (--entry_->users == 0) entries().erase(key_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;  // holders and waiters; the entry goes with the last of them
  };
  static std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<std::string, std::unique_ptr<Entry>>& entries() {
    static std::map<std::string, std::unique_ptr<Entry>> table;
    return table;
  }

  std::string key_;
  Entry* entry_ = nullptr;
};

// A project file resolved (a missing one allowed) with its lock held: the resolution that counts
// is the one made under the lock. A path whose target moves to another file between the two
// resolutions (a link changed) is resolved and locked again.
struct LockedTarget {
  ProjectPath target;
  std::unique_ptr<FileLock> lock;
};

Result<LockedTarget> lock_project_file(std::string_view project_root, std::string_view path) {
  auto target = open_project_path(project_root, path, true);
  for (int attempt = 0; target; ++attempt) {
    auto key = target->canonical();
    auto lock = std::make_unique<FileLock>(key);
    target = open_project_path(project_root, path, true);
    if (!target) break;
    if (target->canonical() == key) return LockedTarget{std::move(*target), std::move(lock)};
    if (attempt == 100) return fail("the file's path changed while it was being locked");
  }
  return fail(target.error());
}

// Whether `name` has the form of a write's temporary file: ".quarrin-", a hyphenated lower-case
// UUID, ".tmp".
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view prefix = ".quarrin-", suffix = ".tmp";
  if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  auto id = name.substr(prefix.size(), 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether `name` in `dir` is still the file open at `fd`.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat named {}, held {};
  return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Removes the temporary files in `dir` that no running write holds: those left by a write whose
// process ended before its rename. A running write holds a lock on its temporary file from its
// creation until it is renamed or removed; the lock goes with the process, so a file whose lock
// can be taken belongs to no write. Only regular files of exactly the temporary name's form are
// touched, and nothing fails the write that asks for it.
void remove_stale_temporaries(int dir, const std::string& own) {
  int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_temporary_name(entry->d_name) && own != entry->d_name) candidates.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& name : candidates) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (still_named(dir, name, fd.get())) ::unlinkat(dir, name.c_str(), 0);
  }
}

// The text of a change whose folder was found moved right after its rename or removal: the change
// may have been made outside the project, and it is not reported as done.
constexpr std::string_view kMovedAfterError =
    "the file's folder was moved while the file was being changed; the change may have missed its place";

}  // namespace

namespace detail {

Result<void> write_file_atomic_with(int dir, const std::string& name, std::string_view content,
                                    const std::function<Result<void>(const std::string&)>& before_rename,
                                    AtTarget at_target, const RenameTarget* rename_to) {
  if (name.empty() || name == "." || name == "..") return fail("target file has no parent");
  // The new file keeps the old one's permission bits (a new file gets the usual 0666 & ~umask).
  struct stat old_info {};
  bool had_target = ::fstatat(dir, name.c_str(), &old_info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old_info.st_mode);

  // The temporary file is locked for as long as this write may still rename it (see
  // remove_stale_temporaries). Another write's clean-up can take the new name before the lock
  // does; the name is then checked and, when it is gone, a new one made.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    temporary = ".quarrin-" + new_uuid_v4() + ".tmp";
    fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error(errno));
    if (::flock(fd, LOCK_EX) != 0) {
      int errnum = errno;
      ::close(fd);
      ::unlinkat(dir, temporary.c_str(), 0);
      return fail(os_error(errnum));
    }
    if (still_named(dir, temporary, fd)) break;
    ::close(fd);
    if (attempt == 3) return fail(os_error(ENOENT));
  }
  // A second handle on the same open file keeps the lock after `fd` is closed (its close is where
  // a deferred write error shows) and until the rename is done.
  UniqueFd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!lock) {
    int errnum = errno;
    ::close(fd);
    ::unlinkat(dir, temporary.c_str(), 0);
    return fail(os_error(errnum));
  }
  remove_stale_temporaries(dir, temporary);
  auto discard = [&](Error error) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return fail(std::move(error));
  };
  if (had_target && ::fchmod(fd, old_info.st_mode & 0777) != 0) {
    int errnum = errno;
    ::close(fd);
    return discard(os_error(errnum));
  }
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int errnum = errno;
      ::close(fd);
      return discard(os_error(errnum));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return discard(os_error(errno));
  if (before_rename) {
    if (auto step = before_rename(temporary); !step) return discard(step.error());
  }
  // The temporary file as the rename names it (`rename_to`'s path, or its name in `dir`); the
  // target is always named in `dir`.
  const int from_dir = rename_to ? rename_to->dir : dir;
  const std::string from = !rename_to ? temporary : rename_to->folder.empty() ? temporary : rename_to->folder + "/" + temporary;
  if (at_target == AtTarget::create_only) {
    if (::renameat2(from_dir, from.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return discard(Error{std::string(kTargetAppearedError), nullptr});
    if (errno != EINVAL) return discard(os_error(errno));
    // A file system without the flag: a hard link fails on an existing name just the same.
    if (::linkat(from_dir, from.c_str(), dir, name.c_str(), 0) != 0) {
      return discard(errno == EEXIST ? Error{std::string(kTargetAppearedError), nullptr} : os_error(errno));
    }
    ::unlinkat(dir, temporary.c_str(), 0);
    return {};
  }
  if (rename_to && rename_to->displaced) {
    if (::renameat2(from_dir, from.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat taken {};
      const bool expected = ::fstatat(dir, temporary.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
                            taken.st_dev == rename_to->displaced->first && taken.st_ino == rename_to->displaced->second;
      if (expected) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return {};
      }
      // Not the file the caller found at the name: its folder moved meanwhile. It goes back.
      if (::renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0 && still_named(dir, temporary, lock.get())) {
        ::unlinkat(dir, temporary.c_str(), 0);
      }
      return fail(std::string(kFolderMovedError));
    }
    if (errno != EINVAL) return discard(os_error(errno));
    // A file system without the exchange: a plain rename, checked only before.
  }
  if (::renameat(from_dir, from.c_str(), dir, name.c_str()) != 0) return discard(os_error(errno));
  return {};
}

}  // namespace detail

Result<void> write_file_atomic(int dir, const std::string& name, std::string_view content) {
  return detail::write_file_atomic_with(dir, name, content, nullptr);
}

namespace {

// Where the rename of a write of `target` names its temporary file: by its path from the root,
// whose components were real folders below the root when they resolved; the target itself is
// named in the folder's handle `dir`. A folder moved out of the project since, or swapped for a
// link, then holds no temporary file at that path, and the rename fails instead of reaching
// outside; a folder swapped back and forth meanwhile is still the handle's, inside. By its name
// in the handle too where the path is longer than one call takes.
detail::RenameTarget rename_place(const ProjectPath& target, int dir) {
  if (target.relative.size() + 64 >= PATH_MAX) return {dir, {}, std::nullopt};
  auto slash = target.relative.rfind('/');
  return {target.root.fd.get(), slash == std::string::npos ? std::string() : target.relative.substr(0, slash), std::nullopt};
}

// Replaces (or creates) the file that `target` names, through a temporary file made in `dir`,
// its folder's handle from open_parent. The handle is proof of the folder's place only at its
// open: the guard finds the folder again from the root right before the rename (after
// `before_rename`, which may take a while) and right after it; the rename names the temporary
// file from the root (rename_place); and where the target's name held an entry (`displaced`, the
// file read or the link replaced), the rename is an exchange kept only where it took that very
// entry away. Refused before the rename: nothing changed. Found moved after it: kMovedAfterError,
// the rename done.
Result<void> write_in_folder(const ProjectPath& target, int dir, std::string_view content,
                             const std::function<Result<void>()>& before_rename, detail::AtTarget at_target,
                             std::optional<std::pair<dev_t, ino_t>> displaced) {
  auto place = rename_place(target, dir);
  place.displaced = displaced;
  auto written = detail::write_file_atomic_with(
      dir, std::string(target.name()), content,
      [&](const std::string&) -> Result<void> {
        if (before_rename) {
          if (auto step = before_rename(); !step) return step;
        }
        return target.parent_in_place(dir);
      },
      at_target, &place);
  if (!written) {
    // A rename that missed its name because the folder moved away meanwhile says so.
    if (written.error().message == os_error(ENOENT).message && !target.parent_in_place(dir)) {
      return fail(std::string(kFolderMovedError));
    }
    return written;
  }
  if (!target.parent_in_place(dir)) return fail(std::string(kMovedAfterError));
  return {};
}

// Removes the file that `target` names through `dir`, its folder's handle from open_parent, when
// the entry there is still the file `expected` (device and inode, the one that the caller read
// through the guard) and the guard finds the folder in place right before; the folder is checked
// again right after, as for write_in_folder. The entry is first moved aside to a name of its own
// in one step, and only what was moved is looked at: a file that takes the name between a look and
// a removal (the user's newer version, saved by rename) would otherwise be the one removed. Anything
// but `expected` goes back to its name at once.
Result<void> remove_in_folder(const ProjectPath& target, int dir, const struct stat& expected) {
  if (auto placed = target.parent_in_place(dir); !placed) return placed;
  const std::string name(target.name());
  auto is_expected = [&](const std::string& entry) {
    struct stat now {};
    return ::fstatat(dir, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == expected.st_dev &&
           now.st_ino == expected.st_ino;
  };
  const std::string aside = ".quarrin-undo-" + new_uuid_v4();
  if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return fail(std::string(kChangedSinceError));
    if (errno != EINVAL) return fail(os_error(errno));
    // A file system without the flag: looked at, then removed by its name.
    if (!is_expected(name)) return fail(std::string(kChangedSinceError));
    if (::unlinkat(dir, name.c_str(), 0) != 0) return fail(os_error(errno));
  } else if (!is_expected(aside)) {
    if (::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
      // Yet another file took the name meanwhile: both stay, the one moved aside under its new name.
      return fail(std::string(kChangedSinceError) + "; the file found at its name is kept as " + aside);
    }
    return fail(std::string(kChangedSinceError));
  } else if (::unlinkat(dir, aside.c_str(), 0) != 0) {
    int errnum = errno;
    (void)::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    return fail(os_error(errnum));
  }
  if (!target.parent_in_place(dir)) return fail(std::string(kMovedAfterError));
  return {};
}

}  // namespace

Result<Json> apply_file_change(const std::shared_ptr<Database>& db, const AppHandle& app,
                               std::string_view project_root, std::string_view task_id,
                               std::string_view path, std::string_view content) {
  // Whether the file exists, and its old text, are decided under the file's lock: a change of the
  // same file by another task comes wholly before or wholly after this one.
  auto locked = lock_project_file(project_root, path);
  if (!locked) return fail(locked.error());
  const ProjectPath* target = &locked->target;

  std::string old_text;
  bool before_existed = false;
  // The entry that the rename takes away from the target's name: the file read, or the link that
  // a missing target replaces. The rename proves that it took exactly that one.
  std::optional<std::pair<dev_t, ino_t>> displaced;
  if (target->exists) {
    // Decided from the file's size before anything is read: a file whose row the store would
    // refuse is never read, hashed or diffed.
    auto opened = target->open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    if (opened && ::fstat(opened->get(), &info) == 0) displaced.emplace(info.st_dev, info.st_ino);
    auto read = opened ? read_regular_file(opened->get(), longest_storable_old_text(db.get()))
                       : Result<std::string>(std::unexpected(opened.error()));
    if (!read && read.error().message == os_error(EFBIG).message) return fail(std::string(kRowTooBigError));
    if (!read || !is_valid_utf8(*read)) return fail("only UTF-8 text files can be edited");
    old_text = std::move(*read);
    before_existed = true;
  }
  // The agent's limit, before the hashes and the diff, which would otherwise be built for a text
  // never written. A restore writes back whatever its row holds.
  if (content.size() > kMaxWriteBytes) return fail("file exceeds the 2 MiB MVP write limit");

  std::string before_hash = sha256_hex(old_text);
  std::string after_hash = sha256_hex(content);
  std::string diff = unified_diff(old_text, content, "a/" + std::string(path), "b/" + std::string(path));

  if (!db) return fail("local database is unavailable");
  if (!target->exists && target->link_at_end) {
    auto link = target->open(O_PATH);
    struct stat info {};
    if (!link || ::fstat(link->get(), &info) != 0) return fail(link ? os_error(errno) : link.error());
    displaced.emplace(info.st_dev, info.st_ino);
  }
  // The old text is stored before the file is replaced: when its row cannot be stored, the file
  // stays as it was. A rename that fails after that takes the row back.
  std::string snapshot_id;
  auto dir = target->open_parent();
  if (!dir) return fail(dir.error());
  auto written = write_in_folder(
      *target, dir->get(), content, [&]() -> Result<void> {
        auto id = db->insert_snapshot(task_id, path, old_text, content, before_hash, after_hash, diff, before_existed);
        if (!id) return fail(id.error());
        snapshot_id = std::move(*id);
        // A link taken for one whose target is missing is replaced only while it still is one:
        // its target found now (its folder was away for a moment) is written through instead.
        if (target->link_at_end) {
          auto again = open_project_path(project_root, path, true);
          if (!again || again->exists || !again->link_at_end || again->relative != target->relative) {
            return fail(std::string(detail::kTargetAppearedError));
          }
        }
        return {};
      },
      // A file that was found missing is only created: an entry at its name now (a link that the
      // lookup missed while its folder moved) is never replaced.
      target->exists || target->link_at_end ? detail::AtTarget::replace : detail::AtTarget::create_only, displaced);
  if (!written) {
    // A rename made in a folder that moved meanwhile keeps its row: the undo checks the file itself.
    if (!snapshot_id.empty() && written.error().message != kMovedAfterError) (void)db->delete_snapshot(snapshot_id);
    return fail(written.error());
  }
  locked->lock.reset();

  if (!app.emit) return fail("application handle cannot emit events");
  // The payload's text is written once, the diff escaped straight into it.
  std::string payload;
  ObjectWriter(payload)
      .text("diff", diff)
      .text("path", path)
      .text("snapshotId", snapshot_id)
      .text("taskId", task_id)
      .finish();
  if (auto emitted = app.emit("file-changed", std::move(payload)); !emitted) return fail(emitted.error());

  return Json{{"diff", std::move(diff)}, {"path", std::string(path)}, {"snapshotId", std::move(snapshot_id)}};
}

Result<void> restore_snapshot(const std::shared_ptr<Database>& db, std::string_view project_id,
                              std::string_view project_root, std::string_view snapshot_id) {
  if (!db) return fail("local database is unavailable");
  auto snapshot = db->get_snapshot_for_restore(snapshot_id);
  if (!snapshot) return fail(snapshot.error());
  if (!*snapshot) return fail("snapshot is missing or already restored");
  const RestorableSnapshot row = std::move(**snapshot);
  // The stored path means something only below the folder of the task's own project: another
  // checkout may hold the same old text, or lack the same new file.
  if (row.project_id != project_id) return fail(std::string(kOtherProjectError));

  auto locked = lock_project_file(project_root, row.relative_path);
  if (!locked) {
    // The lookup's error as a restore reports it: a missing folder is a missing file here.
    auto strict = open_project_path(project_root, row.relative_path, false);
    return fail(strict ? locked.error() : strict.error());
  }
  // Under the lock the row is read again: another restore may have taken it meanwhile.
  if (auto again = db->get_snapshot_for_restore(snapshot_id); !again || !*again) {
    return again ? fail("snapshot is missing or already restored") : fail(again.error());
  }
  const ProjectPath& target = locked->target;

  // A file already in the state that the undo gives (the old text, or no file where the change
  // created one) needs no write: the change never reached it (the process ended between storing
  // the row and the rename), or an earlier restore put it back and could not mark the row. No
  // file counts only where its folder was found and the name is not in it.
  // Through a link the path may name another file than the change wrote: never "already undone" then.
  if (!target.exists) {
    if (!row.before_existed && !target.through_link && target.absent_in_its_folder()) {
      return db->mark_snapshot_restored(snapshot_id);
    }
    return fail("path does not exist: " + row.relative_path);
  }

  // A file longer than both texts that it could match (the new text is at most kMaxWriteBytes) has
  // changed since, whatever it holds: it is not read.
  auto opened = target.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return fail(opened.error());
  struct stat current_file {};
  if (::fstat(opened->get(), &current_file) != 0) return fail(os_error(errno));
  auto current = read_regular_file(opened->get(), std::max(kMaxWriteBytes, row.before_content.size()));
  if (!current && current.error().message == os_error(EFBIG).message) return fail(std::string(kChangedSinceError));
  if (!current) return fail(current.error());
  if (!is_valid_utf8(*current)) return fail("stream did not contain valid UTF-8");
  if (sha256_hex(*current) != row.after_hash) {
    if (row.before_existed && !target.through_link && *current == row.before_content) {
      return db->mark_snapshot_restored(snapshot_id);
    }
    return fail(std::string(kChangedSinceError));
  }

  auto dir = target.open_parent();
  if (!dir) return fail(dir.error());
  auto undone = row.before_existed
                    ? write_in_folder(target, dir->get(), row.before_content, nullptr, detail::AtTarget::replace,
                                      std::pair{current_file.st_dev, current_file.st_ino})
                    : remove_in_folder(target, dir->get(), current_file);
  if (!undone) return fail(undone.error());
  return db->mark_snapshot_restored(snapshot_id);
}

}  // namespace quarrin
