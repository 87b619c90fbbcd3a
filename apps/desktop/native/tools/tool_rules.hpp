// Rules that every local tool shares: reading arguments, proving that a project-relative path lies
// inside the project, cutting long texts, and the project walk with its entry filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "tools/file_io.hpp"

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

// ---- Paths -----------------------------------------------------------------------------------
// Every path is resolved on handles: the project root is opened once per call, each component
// below it is looked up relative to the handle of the directory before it, and links are followed
// only while they stay inside the project. What a tool then opens, writes, renames or removes is
// named relative to the handle of the directory that holds it and never through a link, so a
// folder or file swapped for a link to the outside after the check leads nowhere outside.

inline constexpr std::string_view kTraversalError = "path must be relative and cannot contain parent traversal";
inline constexpr std::string_view kEscapeError = "path escapes the current project";
inline constexpr std::string_view kRootUnavailableError = "project root is unavailable";

// The project root, opened for one call.
struct ProjectRoot {
  UniqueFd fd;       // a handle on the root directory
  std::string path;  // its canonical path
};

// Opens the project's stored root and learns its canonical path; the OS error on failure.
Result<ProjectRoot> open_project_root(std::string_view project_root);

// A project-relative path resolved below an open root.
struct ProjectPath {
  UniqueFd dir;      // the directory that holds the target
  std::string name;  // the target's name in `dir`; "." when the target is that directory itself
  bool exists = false;
  mode_t mode = 0;   // the target's type and permission bits when it exists; never a link then
  std::string dir_path;  // the canonical path of `dir` when known, else empty

  // The target's canonical absolute path.
  std::string canonical() const;
};

// Resolves `path` (relative to the project's stored root) on handles, with the texts and the
// order of checks of resolve_project_path: the traversal check before the root is touched, then
// "project root is unavailable" over the root's OS error, then the target. With `allow_missing`
// a missing target is accepted when its parent exists. A path that ends in "/" names a directory:
// an existing target that is none fails with the system's ENOTDIR text, and so does a missing one
// that was to be created.
Result<ProjectPath> open_project_path(std::string_view project_root, std::string_view path, bool allow_missing);

// The same below a root that the caller has opened already.
Result<ProjectPath> resolve_beneath(const ProjectRoot& root, std::string_view path, bool allow_missing);

// The canonical absolute path that `path` (relative to `project_root`, the project's stored path)
// names, proven to lie inside the canonical project root (compared component by component, so a
// link that leads out of the project is refused). Refuses absolute paths, "..", and forms that
// would name another place on Windows (a drive prefix, "\" roots, "..\"). An empty path or "."
// names the root. With `allow_missing`, a missing target is accepted when its parent exists; the
// result is then the canonical parent joined with the file name. For callers that hand a path on
// to another program; the file tools work on open_project_path's handles.
Result<std::filesystem::path> resolve_project_path(std::string_view project_root, std::string_view path,
                                                   bool allow_missing);

// The canonical form of the project root itself; the operating system's error on failure.
Result<std::filesystem::path> canonical_project_root(std::string_view project_root);

// ---- Output ----------------------------------------------------------------------------------

inline constexpr std::string_view kTruncationNote = "\n...[truncated; full output is stored locally]";

// `text` unchanged when it is at most `limit` bytes; otherwise its longest prefix of at most
// `limit` bytes that ends before a UTF-8 continuation byte, followed by kTruncationNote.
std::string truncate_output(std::string_view text, std::size_t limit);

// ---- The project walk ------------------------------------------------------------------------

enum class WalkEntryKind { file, directory, symlink, other };

// One entry met by the walk. `path` is absolute (and followed by a NUL, so `file_name()` can be
// handed to the system as it is); `relative()` is the part below the root.
struct WalkEntry {
  std::string_view path;
  std::size_t root_length = 0;  // bytes of the root's path, without a trailing separator
  WalkEntryKind kind = WalkEntryKind::other;
  std::size_t depth = 0;        // the root's children are at depth 1
  int dir = -1;                 // the open directory that holds the entry, valid during the visit

  std::string_view relative() const { return path.size() > root_length ? path.substr(root_length + 1) : std::string_view(); }
  std::string_view file_name() const {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
};

// False for entries named exactly ".git", "dist", "build", ".venv", "target" or "node_modules"
// (files and directories alike): the entry, and everything below it, is skipped.
bool project_walk_filter(const WalkEntry& entry);

struct WalkOptions {
  // Entries deeper than this are not visited (the root is depth 0). None: no limit.
  std::optional<std::size_t> max_depth;
  // Offered every entry that the ignore rules keep; false drops it (and, for a directory, all
  // below it). The root itself is never offered.
  std::function<bool(const WalkEntry&)> filter = project_walk_filter;
};

// Visits the tree below `root` (an absolute canonical directory) depth first, each directory's
// entries in the order the system lists them, right after the directory itself. Hidden entries are
// included; links are reported as links and never followed. Honoured: ".ignore" files everywhere,
// and inside a git repository ".gitignore" files, the repository's info/exclude and the user's
// global excludes file; ignore files of the root's parent directories (up to the repository's top)
// count too. Unreadable directories and other walk errors are skipped. `visit` returns false to end
// the walk at once.
void walk_project(const ProjectRoot& root, const WalkOptions& options,
                  const std::function<bool(const WalkEntry&)>& visit);
// The same from a canonical root path, opened first.
void walk_project(const std::filesystem::path& root, const WalkOptions& options,
                  const std::function<bool(const WalkEntry&)>& visit);

// Walks the project below its stored root and hands each regular file to `visit` (false ends the
// walk). The root's error when it cannot be opened.
Result<void> for_each_project_file(std::string_view project_root,
                                   const std::function<bool(const WalkEntry&)>& visit);

// A relative path as it is reported: lossy UTF-8, and "/" already between components here
// ("\" is a file-name character on this system and stays as it is).
std::string reported_path(std::string_view relative);

}  // namespace quarrin
