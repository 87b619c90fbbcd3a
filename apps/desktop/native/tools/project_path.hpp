// The project path: the one resolver that proves a project-relative path lies inside the project.
// It opens the root, resolves a path below it one guarded open at a time, opens what it found
// beneath the root, and finds a folder again from the root to re-check it. Every file tool, the
// walk and the restore go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"
#include "tools/file_io.hpp"

namespace quarrin {

// One resolver serves every tool. The project root is opened once per call; every later open, of
// a target or of the folder that a write, rename or removal works in, is made from the root's
// handle by openat2 with RESOLVE_BENEATH, so the kernel proves at the moment of each open that what
// it found lies beneath the root, whatever moves meanwhile. The kernel follows no link there: the
// resolver reads each link itself, turns its target into components below the root (an absolute
// link only when it names a place below the root's canonical path) and opens the result again from
// the root. Canonical paths are the root's canonical path followed by the components resolved.

inline constexpr std::string_view kTraversalError = "path must be relative and cannot contain parent traversal";
inline constexpr std::string_view kEscapeError = "path escapes the current project";
inline constexpr std::string_view kRootUnavailableError = "project root is unavailable";
inline constexpr std::string_view kFolderMovedError =
    "the file's folder was moved while the file was being changed; nothing was changed";

// The project root, opened for one call.
struct ProjectRoot {
  UniqueFd fd;       // a handle on the root directory
  std::string path;  // its canonical path
};

// Opens the project's stored root and learns its canonical path; the OS error on failure.
Result<ProjectRoot> open_project_root(std::string_view project_root);

// Opens `relative` below the directory `root`: components separated by "/" (empty ones and "."
// are passed over), none "..", none a link (a link as the last component is opened itself when
// `flags` hold O_PATH | O_NOFOLLOW); empty names `root` itself. Made by openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (which holds RESOLVE_NO_MAGICLINKS), retried on EAGAIN; a
// path longer than one call takes is opened piece by piece, each beneath the one before. O_CLOEXEC
// is added. The OS error on failure (ELOOP where a link stands in the way).
Result<UniqueFd> open_beneath(int root, std::string_view relative, int flags);

// A project-relative path resolved below an open root.
struct ProjectPath {
  ProjectRoot root;
  std::string relative;  // the target's resolved components, "/" between them; empty for the root
  bool exists = false;
  mode_t mode = 0;       // the target's type and permission bits when it exists; never a link then
  // Missing, and `relative` is a link at the path's end whose target is missing: a write replaces
  // the link. A missing target without it has no entry at all, and a write only creates one.
  bool link_at_end = false;
  // A link on the path was followed: what the path names depends on where its links point now.
  bool through_link = false;

  // The target's canonical absolute path.
  std::string canonical() const;
  // The target's name in its directory; "." for the root itself.
  std::string_view name() const;
  // Opens the target itself from the root through the guard, never through a link.
  Result<UniqueFd> open(int flags) const;
  // Opens the directory that holds the target (O_PATH) from the root through the guard: the
  // folder to write, rename or remove `name()` in.
  Result<UniqueFd> open_parent() const;
  // Whether `folder` (a handle from open_parent) is still the folder that holds the target: the
  // guard finds the same directory (device and inode) from the root now. kFolderMovedError when
  // it does not. A handle proves its place only at its open: a write, rename or removal through
  // it asks this right before it acts, and again right after.
  Result<void> parent_in_place(int folder) const;
  // For a target resolved as missing: whether its own name is absent from its folder now, looked
  // up in the folder's handle, with the guard finding the same folder from the root afterwards.
  // False for anything else: an entry there (a link included), a folder that cannot be opened, or
  // one moved meanwhile.
  bool absent_in_its_folder() const;
};

// The whole content of the regular file that `target` names, opened through the guard (see
// read_whole_file for the refusals).
Result<std::string> read_project_file(const ProjectPath& target, std::size_t max_bytes = SIZE_MAX);

// Resolves `path` (relative to the project's stored root) and proves it lies inside the project.
// The checks in order: the traversal check before the root is touched, then "project root is
// unavailable" over the root's OS error, then the target. A link that leads out of the project
// fails with kEscapeError (whether or not its target exists: telling would take a look outside).
// With `allow_missing` a missing target is accepted when its parent exists; a link at the end
// whose target is missing from a folder that is there is then replaced, never written through.
// A link at the end whose target's folder is missing fails with that lookup's OS error: the
// folder may be away for a moment, and the link is never taken for a dangling one then. A target counts as missing
// only where its lookup found no entry: any other failure of a lookup (no permission, no
// descriptor left) is that OS error, with or without `allow_missing`. A path that ends in "/" names
// a directory: an existing target that is none fails with the system's ENOTDIR text, and so does
// a missing one that was to be created.
Result<ProjectPath> open_project_path(std::string_view project_root, std::string_view path, bool allow_missing);

// The same below a root that is already open, which the result takes over (the root's own
// failure cannot occur then).
Result<ProjectPath> open_project_path(ProjectRoot root, std::string_view path, bool allow_missing);

// Resolves `path`, relative to an open root, as the system would from there: a ".." component
// takes back the component resolved before it (a link's target, where a link stood), and one
// that would climb above the root leads out of the project (kEscapeError). For paths that a
// program builds for itself (git's alternates), never for a path that a request gives. A missing
// target fails as in open_project_path without `allow_missing`.
Result<ProjectPath> open_project_path_with_parents(ProjectRoot root, std::string_view path);

}  // namespace quarrin
