// Every change that the file tools make to a project file: the atomic write, the snapshot row with
// its unified diff, the "file-changed" event, and the restore of one snapshot.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "tools/tool_rules.hpp"

#include <sys/types.h>

namespace quarrin {

class Database;

inline constexpr std::size_t kMaxWriteBytes = 2097152;

// Writes `content` (the whole new text) to the project file that `path` (project-relative, as the
// tool call gave it) names, stores a snapshot row for task `task_id`, emits "file-changed" and
// returns {"diff", "path", "snapshotId"}. The file is replaced through a temporary file in its own
// folder and a rename; missing folders are never created. The row is stored before the rename.
// An old file too long for its row to fit the store fails with "string or blob too big" before it
// is read.
Result<Json> apply_file_change(const std::shared_ptr<Database>& db, const AppHandle& app,
                               std::string_view project_root, std::string_view task_id,
                               std::string_view path, std::string_view content);

// Replaces the file `name` in the open directory `dir` by `content` through ".quarrin-{uuid}.tmp"
// in that directory, renamed into place relative to the same handle (a link at `name` is
// replaced, never written through). The target's permission bits are kept; the temporary file
// is removed on any failure. No limit of its own: apply_file_change holds the agent's writes to
// kMaxWriteBytes, and a restore writes back the whole old text that its row stores.
Result<void> write_file_atomic(int dir, const std::string& name, std::string_view content);

// Puts back the old state of snapshot `snapshot_id` (writes the old text, or removes a file that
// the change created) while the file still holds exactly the text that the change wrote, then
// marks the row restored. Acts only for the project of the row's own task: `project_id` and
// `project_root` (its stored folder) must be that project's, else "snapshot belongs to another
// project". A file already in that old state (the old text; no entry in its folder, found from the
// root, where the change created one) is left as it is and the row marked restored; a lookup that
// fails for any other reason fails the restore and keeps the row. Refuses with "file changed after
// the agent edit; refusing to overwrite newer work" for a file in neither state, and with
// "snapshot is missing or already restored" for a row that is gone or restored. Synchronous and
// blocking.
Result<void> restore_snapshot(const std::shared_ptr<Database>& db, std::string_view project_id,
                              std::string_view project_root, std::string_view snapshot_id);

namespace detail {
// What the rename of a write may find at the target's name: any entry, which it replaces, or
// none, where the write was to create the file (an entry that appeared meanwhile is kept, and the
// write fails with kTargetAppearedError).
enum class AtTarget { replace, create_only };
inline constexpr std::string_view kTargetAppearedError =
    "the file appeared while it was being written; nothing was changed";

// Where the rename of a write names the temporary file: by its path below the directory `dir`,
// with `folder` ("" for `dir` itself) the path of the folder it was made in.
// With `displaced` the rename exchanges the two entries instead, and keeps the exchange only
// where the entry it took away from the target's name is that file (device and inode); any other
// is put back at once, and the write fails with kFolderMovedError.
struct RenameTarget {
  int dir = -1;
  std::string folder;
  std::optional<std::pair<dev_t, ino_t>> displaced;
};

// write_file_atomic with a step that runs between writing the temporary file and renaming it into
// place, given the temporary file's name in `dir`; an error from it is handled like a failed
// rename. Lets tests interrupt a write there, and lets the snapshot be stored before the rename.
// `rename_to`, when given, names the temporary file for the rename by its path below it instead of
// by its name in `dir` (where it is made all the same, and where the target is named).
Result<void> write_file_atomic_with(int dir, const std::string& name, std::string_view content,
                                    const std::function<Result<void>(const std::string& temporary)>& before_rename,
                                    AtTarget at_target = AtTarget::replace, const RenameTarget* rename_to = nullptr);
}  // namespace detail

}  // namespace quarrin
