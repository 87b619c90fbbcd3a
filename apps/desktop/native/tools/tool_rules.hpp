// Rules that every local tool shares: reading arguments, cutting long texts, and the project walk
// with its entry filter. The path resolver that proves a project-relative path lies inside the
// project has its own header, project_path.hpp, included here for the tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "tools/file_io.hpp"
#include "tools/project_path.hpp"

namespace quarrin {

// ---- Arguments -------------------------------------------------------------------------------
// `arguments` may be any JSON value; when it is not an object every key counts as absent.

// The value of `key` when it is a JSON string (unchanged, may be empty); otherwise the error
// "missing string argument '{key}'".
Result<std::string> require_str_arg(const Json& arguments, std::string_view key);

// The value of `key` when it is a JSON string, else `fallback` (a non-text value is no error).
std::string optional_str_arg(const Json& arguments, std::string_view key, std::string_view fallback);

// The value of `key` when it is a non-negative JSON integer written without fraction or exponent
// that fits in 64 bits, capped at `maximum`; anything else gives `fallback`.
std::uint64_t unsigned_arg(const Json& arguments, std::string_view key, std::uint64_t fallback,
                           std::uint64_t maximum = UINT64_MAX);

// ---- Output ----------------------------------------------------------------------------------

inline constexpr std::string_view kTruncationNote = "\n...[truncated; full output is stored locally]";

// `text` unchanged when it is at most `limit` bytes; otherwise its longest prefix of at most
// `limit` bytes that ends before a UTF-8 continuation byte, followed by kTruncationNote.
std::string truncate_output(std::string_view text, std::size_t limit);

// ---- The project walk ------------------------------------------------------------------------

enum class WalkEntryKind { file, directory, symlink, other };

// How a walk opens what lies below its root while it visits an entry: through the guard, from a
// folder it keeps whose place it knows, so that an open deep in the tree costs a few lookups and
// not one per level; from the root where it knows no such folder.
class WalkOpener {
 public:
  // Opens `relative` (below the walk's root) as open_beneath from the root would: the OS error on
  // failure, and what it opened lay in the project at the moment of the open.
  virtual Result<UniqueFd> open(std::string_view relative, int flags) const = 0;

 protected:
  ~WalkOpener() = default;
};

// One entry met by the walk. `path` is absolute (and followed by a NUL, so `file_name()` can be
// handed to the system as it is); `relative()` is the part below the root.
struct WalkEntry {
  std::string_view path;
  std::size_t root_length = 0;  // bytes of the root's path, without a trailing separator
  WalkEntryKind kind = WalkEntryKind::other;
  std::size_t depth = 0;        // the root's children are at depth 1
  int root = -1;                // the walk's root handle, valid during the visit
  dev_t folder_dev = 0;         // the folder that listed the entry: its device and inode
  ino_t folder_ino = 0;
  const WalkOpener* opener = nullptr;  // the walk's, valid during the visit; none: from `root`

  std::string_view relative() const { return path.size() > root_length ? path.substr(root_length + 1) : std::string_view(); }
  std::string_view file_name() const {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
};

inline constexpr std::string_view kWalkedFolderMovedError = "its folder was moved while it was read";

// Opens the regular file that a walk entry names for reading, through the guard from the walk's
// root or a folder the walk knows in place (never through the handle of the folder it was listed
// in, which may have been moved out of the project since). The OS error on failure, ELOOP where
// a link stands in the way. A file counts as gone (ENOENT) only where the guard finds its folder,
// the one that listed it, in place both before and after an open that found no file there; a
// folder that stays away (moved with the file in it, perhaps to come back) gives
// kWalkedFolderMovedError, and a caller that must see every file fails then.
Result<UniqueFd> open_walked_file(const WalkEntry& entry);

// False for entries named exactly ".git", "dist", "build", ".venv", "target" or "node_modules"
// (files and directories alike): the entry, and everything below it, is skipped.
bool project_walk_filter(const WalkEntry& entry);

struct WalkOptions {
  // Entries deeper than this are not visited (the root is depth 0). None: no limit.
  std::optional<std::size_t> max_depth;
  // Offered every entry that the ignore rules keep; false drops it (and, for a directory, all
  // below it). The root itself is never offered.
  std::function<bool(const WalkEntry&)> filter = project_walk_filter;
  // The task's stop, when the walk serves a tool call: once it is given, the walk ends with
  // kToolCancelledError.
  const CancellationToken* stop = nullptr;
};

inline constexpr std::string_view kToolCancelledError = "command cancelled by user";

// Visits the tree below `root` (an absolute canonical directory) depth first, each directory's
// entries in the order the system lists them, right after the directory itself. Hidden entries are
// included; links are reported as links and never followed. Honoured: ".ignore" files everywhere,
// and inside a git repository ".gitignore" files, the repository's info/exclude and the user's
// global excludes file; ignore files of the root's parent directories (up to the repository's top)
// count too. A directory that cannot be opened for want of rights is skipped. One that cannot be
// listed whole (a read error, replaced or changed again and again while it is read, see
// list_folder) ends the walk with that error, and so does one that a listing held and that stays
// missing from its place (moved away, perhaps to come back, or removed), so that no caller takes
// what was visited for the whole tree. `visit` returns false to end the walk at once.
Result<void> walk_project(const ProjectRoot& root, const WalkOptions& options,
                          const std::function<bool(const WalkEntry&)>& visit);
// The same from a canonical root path, opened first (its error when it cannot be).
Result<void> walk_project(const std::filesystem::path& root, const WalkOptions& options,
                          const std::function<bool(const WalkEntry&)>& visit);

// Walks the project below its stored root and hands each regular file to `visit` (false ends the
// walk). The root's error when it cannot be opened, the walk's when a directory cannot be listed
// whole.
// `stop`, when given, ends the walk as WalkOptions::stop does.
Result<void> for_each_project_file(std::string_view project_root,
                                   const std::function<bool(const WalkEntry&)>& visit,
                                   const CancellationToken* stop = nullptr);

// A relative path as it is reported: lossy UTF-8, and "/" already between components here
// ("\" is a file-name character on this system and stays as it is).
std::string reported_path(std::string_view relative);

}  // namespace quarrin
