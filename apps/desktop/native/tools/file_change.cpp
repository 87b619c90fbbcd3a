// Writing a project file through a temporary file, recording its snapshot and undoing it again.
#include "tools/file_change.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include <fcntl.h>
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

// One change or restore of a project file at a time in this program, each from its read of the
// file to its rename: a restore never takes a row whose file is still being replaced for one whose
// change never happened, and nobody's write lands between another's check of the file and its
// rename.
std::mutex& file_change_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

namespace detail {

Result<void> write_file_atomic_with(int dir, const std::string& name, std::string_view content,
                                    const std::function<Result<void>(const std::string&)>& before_rename) {
  if (content.size() > kMaxWriteBytes) return fail("file exceeds the 2 MiB MVP write limit");
  if (name.empty() || name == "." || name == "..") return fail("target file has no parent");
  const std::string temporary = ".quarrin-" + new_uuid_v4() + ".tmp";

  // The new file keeps the old one's permission bits (a new file gets the usual 0666 & ~umask).
  struct stat old_info {};
  bool had_target = ::fstatat(dir, name.c_str(), &old_info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old_info.st_mode);

  int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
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
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return discard(os_error(errno));
  return {};
}

}  // namespace detail

Result<void> write_file_atomic(int dir, const std::string& name, std::string_view content) {
  return detail::write_file_atomic_with(dir, name, content, nullptr);
}

Result<Json> apply_file_change(const std::shared_ptr<Database>& db, const AppHandle& app,
                               std::string_view project_root, std::string_view task_id,
                               std::string_view path, std::string_view content) {
  auto target = open_project_path(project_root, path, true);
  if (!target) return fail(target.error());

  std::unique_lock one_at_a_time(file_change_mutex());

  std::string old_text;
  bool before_existed = false;
  if (target->exists) {
    // Decided from the file's size before anything is read: a file whose row the store would
    // refuse is never read, hashed or diffed.
    auto read = read_project_file(*target, longest_storable_old_text(db.get()));
    if (!read && read.error().message == os_error(EFBIG).message) return fail(std::string(kRowTooBigError));
    if (!read || !is_valid_utf8(*read)) return fail("only UTF-8 text files can be edited");
    old_text = std::move(*read);
    before_existed = true;
  }
  // Before the hashes and the diff, which would otherwise be built for a text never written.
  if (content.size() > kMaxWriteBytes) return fail("file exceeds the 2 MiB MVP write limit");

  std::string before_hash = sha256_hex(old_text);
  std::string after_hash = sha256_hex(content);
  std::string diff = unified_diff(old_text, content, "a/" + std::string(path), "b/" + std::string(path));

  if (!db) return fail("local database is unavailable");
  // The old text is stored before the file is replaced: when its row cannot be stored, the file
  // stays as it was. A rename that fails after that takes the row back.
  std::string snapshot_id;
  auto dir = target->open_parent();
  if (!dir) return fail(dir.error());
  auto written = detail::write_file_atomic_with(
      dir->get(), std::string(target->name()), content, [&](const std::string&) -> Result<void> {
        auto id = db->insert_snapshot(task_id, path, old_text, content, before_hash, after_hash, diff, before_existed);
        if (!id) return fail(id.error());
        snapshot_id = std::move(*id);
        return {};
      });
  if (!written) {
    if (!snapshot_id.empty()) (void)db->delete_snapshot(snapshot_id);
    return fail(written.error());
  }
  one_at_a_time.unlock();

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

Result<void> restore_snapshot(const std::shared_ptr<Database>& db, std::string_view project_root,
                              std::string_view snapshot_id) {
  if (!db) return fail("local database is unavailable");
  std::lock_guard one_at_a_time(file_change_mutex());
  auto snapshot = db->get_snapshot_for_restore(snapshot_id);
  if (!snapshot) return fail(snapshot.error());
  if (!*snapshot) return fail("snapshot is missing or already restored");
  const RestorableSnapshot& row = **snapshot;

  // A file already in the state that the undo gives (the old text, or no file where the change
  // created one) needs no write: the change never reached it (the process ended between storing
  // the row and the rename), or an earlier restore put it back and could not mark the row.
  auto target = open_project_path(project_root, row.relative_path, false);
  if (!target) {
    if (!row.before_existed && target.error().message == "path does not exist: " + row.relative_path) {
      return db->mark_snapshot_restored(snapshot_id);
    }
    return fail(target.error());
  }

  // A file longer than both texts that it could match (the new text is at most kMaxWriteBytes) has
  // changed since, whatever it holds: it is not read.
  auto current = read_project_file(*target, std::max(kMaxWriteBytes, row.before_content.size()));
  if (!current && current.error().message == os_error(EFBIG).message) return fail(std::string(kChangedSinceError));
  if (!current) return fail(current.error());
  if (!is_valid_utf8(*current)) return fail("stream did not contain valid UTF-8");
  if (sha256_hex(*current) != row.after_hash) {
    if (row.before_existed && *current == row.before_content) return db->mark_snapshot_restored(snapshot_id);
    return fail(std::string(kChangedSinceError));
  }

  auto dir = target->open_parent();
  if (!dir) return fail(dir.error());
  if (row.before_existed) {
    if (auto written = write_file_atomic(dir->get(), std::string(target->name()), row.before_content); !written) {
      return fail(written.error());
    }
  } else if (::unlinkat(dir->get(), std::string(target->name()).c_str(), 0) != 0) {
    return fail(os_error(errno));
  }
  return db->mark_snapshot_restored(snapshot_id);
}

}  // namespace quarrin
