// The project path resolver: kernel-guarded opens from the root's handle (openat2 with
// RESOLVE_BENEATH), links read and resolved again from the root, the parent of a missing target,
// and the re-check of a folder's place.
#include "tools/project_path.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarrin {
namespace {

// Splits on both "/" and "\": a path that would climb or name another place on Windows is
// refused here too, although "\" is an ordinary file-name character on this system.
bool is_relative_without_climbing(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/' || path.front() == '\\') return false;
  // A drive prefix ("C:" or "C:x").
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<void> check_relative(std::string_view path) {
  if (!is_relative_without_climbing(path)) return fail(std::string(kTraversalError));
  // The system's calls would stop at the NUL and name another file.
  if (path.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
  return {};
}

// The path's components split on "/", without empty and "." components.
std::vector<std::string_view> normal_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Whether the path's last component is empty or ".", as in "src/" or "src/.": it names a directory.
bool names_directory(std::string_view path) {
  return path.ends_with('/') || path == "." || path.ends_with("/.");
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The longest piece of a path that one openat2 takes, with room for the NUL.
constexpr std::size_t kMaxPathPiece = PATH_MAX - 1;

int openat2_beneath(int dir, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN is how the kernel reports a rename that raced the lookup, and EXDEV how it reports that
  // what the lookup reached was moved out from beneath `dir` before it ended (the paths given here
  // hold no ".." and never start at "/", so nothing else leads there): looked up again, the entry
  // is in its place or missing. The retries are bounded so that a tree renamed without pause
  // cannot hold the call.
  for (int attempt = 0;; ++attempt) {
    int fd = static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
    if (fd >= 0 || (errno != EAGAIN && errno != EXDEV) || attempt == 1000) return fd;
  }
}

// Opens a path longer than one call takes piece by piece, each piece ending at a "/" and opened
// beneath the directory before it: -1 with errno set on failure.
int open_in_pieces(int root, std::string path, int flags) {
  UniqueFd dir;
  std::size_t start = 0;
  while (path.size() - start > kMaxPathPiece) {
    std::size_t cut = path.rfind('/', start + kMaxPathPiece);
    if (cut == std::string::npos || cut <= start) {
      errno = ENAMETOOLONG;
      return -1;
    }
    path[cut] = '\0';
    int fd = openat2_beneath(dir ? dir.get() : root, path.c_str() + start, O_PATH | O_DIRECTORY);
    if (fd < 0) {
      int errnum = errno;
      dir.reset();
      errno = errnum;
      return -1;
    }
    dir.reset(fd);
    start = cut + 1;
  }
  int fd = openat2_beneath(dir ? dir.get() : root, path.c_str() + start, flags);
  int errnum = errno;
  dir.reset();
  errno = errnum;
  return fd;
}

// open_beneath as a bare descriptor: -1 with errno set on failure.
int open_beneath_fd(int root, std::string_view relative, int flags) {
  std::string path(relative);
  if (path.empty()) path = ".";
  if (path.size() <= kMaxPathPiece) return openat2_beneath(root, path.c_str(), flags);
  // Each piece is guarded only beneath the folder where the one before ended, which may have left
  // the project meanwhile: what was opened counts only where the path, opened again from the root
  // right after, leads to the same file (device and inode). The first open may be made when a
  // folder is away for a moment, and is made again a few times before the call gives up.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(open_in_pieces(root, path, flags));
    if (!fd) return -1;
    UniqueFd again(open_in_pieces(root, path, O_PATH | O_NOFOLLOW));
    struct stat opened {}, found {};
    if (again && ::fstat(fd.get(), &opened) == 0 && ::fstat(again.get(), &found) == 0 && opened.st_dev == found.st_dev &&
        opened.st_ino == found.st_ino) {
      return fd.release();
    }
  }
  errno = EAGAIN;
  return -1;
}

// The canonical path of the directory open at `fd`, found by realpath of `path` and accepted only
// when that names the very directory of the handle.
Result<std::string> canonical_path_of(int fd, const std::string& path) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return fail(os_error(errno));
  for (int attempt = 0; attempt < 3; ++attempt) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(os_error(errno));
    std::string canonical(resolved);
    std::free(resolved);
    struct stat named {};
    if (::stat(canonical.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return canonical;
    }
  }
  // The folder was moved or replaced while its name was being read.
  return fail(os_error(ENOENT));
}

// `missing`: the target's own name is not in its folder (or a link at the path's end names an
// entry missing from a folder that is there). `link_target_folder_missing`: the path ends in a
// link, and a folder on the way to its target is missing. `lookup_failed`: a lookup failed for
// another reason than an entry's absence (no search permission, no descriptor left, a folder
// replaced while it was looked through), which says nothing of what is there.
enum class Outcome { found, missing, parent_missing, link_target_folder_missing, lookup_failed, escapes };

struct Resolution {
  Outcome outcome = Outcome::found;
  std::string relative;  // found or missing: the target's components below the root
  mode_t mode = 0;       // found: the target's mode
  int errnum = 0;        // parent_missing, lookup_failed: what the lookup failed with
  bool link_at_end = false;  // missing: `relative` is a link at the path's end that leads nowhere
  bool through_link = false;  // found or missing: a link was followed on the way
};

// Whether a failed lookup of a path's component says that no such entry is there.
bool names_no_entry(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

// Components resolved below the root, held as their path with "/" between them.
class Components {
 public:
  bool empty() const { return starts_.empty(); }
  const std::string& text() const { return text_; }
  void push(std::string_view name) {
    starts_.push_back(text_.size());
    if (!text_.empty()) text_ += '/';
    text_ += name;
  }
  void pop() {
    text_.resize(starts_.back());
    starts_.pop_back();
  }
  void clear() {
    text_.clear();
    starts_.clear();
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;  // where each component (with its "/") begins in `text_`
};

// Whether `name` is missing from the folder at `folder` below the root while that folder stands
// there: looked up in the folder's handle, the guard finding the same folder afterwards. A lookup
// of the whole path fails the same way when a folder on it is away for a moment.
bool absent_from_folder(const ProjectRoot& root, const std::string& folder, const std::string& name) {
  UniqueFd held_fd(open_beneath_fd(root.fd.get(), folder, O_PATH | O_DIRECTORY));
  struct stat held {}, entry {}, now {};
  if (!held_fd || ::fstat(held_fd.get(), &held) != 0) return false;
  if (::fstatat(held_fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  UniqueFd again(open_beneath_fd(root.fd.get(), folder, O_PATH | O_DIRECTORY));
  return again && ::fstat(again.get(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

// The common case in one open: no link anywhere on the path, the target there.
std::optional<Resolution> resolve_fast(const ProjectRoot& root, const std::vector<std::string_view>& parts) {
  std::string relative;
  for (auto part : parts) relative = join_path(relative, part);
  UniqueFd fd(open_beneath_fd(root.fd.get(), relative, O_PATH | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
  return Resolution{Outcome::found, std::move(relative), info.st_mode, 0};
}

// Resolves the path one component at a time, each opened from the root through the guard as the
// components resolved so far plus its own name, without following it. A link is read and its
// target put in its place: a relative one below the link's directory, where ".." takes back one
// resolved component (never more than there are); an absolute one only when it names a place
// below the root's canonical path, from the root. Every resolved component is a real directory,
// so taking one back is what the system's ".." would do there.
Resolution resolve_by_components(const ProjectRoot& root, const std::vector<std::string_view>& parts) {
  constexpr int kMaxLinks = 40;
  const auto root_parts = normal_components(root.path);
  Components resolved;
  std::vector<std::string> pending(parts.rbegin(), parts.rend());  // a stack: the next one last
  int links = 0;
  // Where the path's own last component sits when it is a link: a missing target then takes the
  // link's place (the link is replaced, never written through).
  std::optional<std::string> final_link;

  // A lookup that failed: below a link at the path's end the link's own place counts as missing;
  // at the end the target is missing; before it, the parent.
  auto failed_at = [&](int errnum, bool last, const std::string& name) {
    Resolution result;
    result.through_link = links > 0;
    // Below a link at the path's end, only a target whose own name is missing in a folder that is
    // there makes the link's place count as missing: a folder missing on the way to the target
    // may be away for a moment, with the target in it.
    if (final_link && !(last && errnum == ENOENT && absent_from_folder(root, resolved.text(), name))) {
      result.outcome = names_no_entry(errnum) ? Outcome::link_target_folder_missing : Outcome::lookup_failed;
      result.errnum = errnum;
    } else if (final_link ? !names_no_entry(errnum) : last && errnum != ENOENT) {
      result.outcome = Outcome::lookup_failed;
      result.errnum = errnum;
    } else if (final_link) {
      result.outcome = Outcome::missing;
      result.relative = std::move(*final_link);
      result.link_at_end = true;
    } else if (last) {
      result.outcome = Outcome::missing;
      resolved.push(name);
      result.relative = resolved.text();
    } else {
      result.outcome = Outcome::parent_missing;
      result.errnum = errnum;
    }
    return result;
  };
  auto found = [&](mode_t mode) { return Resolution{Outcome::found, resolved.text(), mode, 0, false, links > 0}; };
  auto escapes = [] { return Resolution{Outcome::escapes, {}, 0, 0}; };

  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    bool last = pending.empty();
    if (name == "..") {
      if (resolved.empty()) return escapes();
      resolved.pop();
      if (last) return found(S_IFDIR);
      continue;
    }
    resolved.push(name);
    UniqueFd entry(open_beneath_fd(root.fd.get(), resolved.text(), O_PATH | O_NOFOLLOW));
    int errnum = errno;
    resolved.pop();
    struct stat info {};
    if (entry && ::fstat(entry.get(), &info) != 0) {
      errnum = errno;
      entry.reset();
    }
    if (!entry) return failed_at(errnum, last, name);

    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) return failed_at(ELOOP, last, name);
      char buffer[PATH_MAX];
      ssize_t length = ::readlinkat(entry.get(), "", buffer, sizeof buffer);
      if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return failed_at(length < 0 ? errno : ENAMETOOLONG, last, name);
      }
      std::string_view target(buffer, static_cast<std::size_t>(length));
      if (last && !final_link) {
        resolved.push(name);
        final_link = resolved.text();
        resolved.pop();
      }
      auto components = normal_components(target);
      std::size_t skip = 0;
      if (target.starts_with('/')) {
        // Only the root's own canonical components lead back in; anything else leads out.
        if (components.size() < root_parts.size() ||
            !std::equal(root_parts.begin(), root_parts.end(), components.begin())) {
          return escapes();
        }
        skip = root_parts.size();
        resolved.clear();
      }
      for (std::size_t i = components.size(); i-- > skip;) pending.emplace_back(components[i]);
      if (pending.empty()) return found(S_IFDIR);
      continue;
    }
    if (last) {
      resolved.push(name);
      return found(info.st_mode);
    }
    if (!S_ISDIR(info.st_mode)) return failed_at(ENOTDIR, false, name);
    resolved.push(name);
  }
  // Only "." components: the root itself.
  return found(S_IFDIR);
}

// open_project_path once the path is checked: resolves `path` below the open root.
Result<ProjectPath> open_resolved(ProjectRoot root, std::string_view path, bool allow_missing) {
  auto parts = normal_components(path);
  // The one-open path would keep ".." in the components it reports.
  std::optional<Resolution> resolved;
  if (std::find(parts.begin(), parts.end(), "..") == parts.end()) resolved = resolve_fast(root, parts);
  if (!resolved) resolved = resolve_by_components(root, parts);
  switch (resolved->outcome) {
    case Outcome::found:
      break;
    case Outcome::escapes:
      return fail(std::string(kEscapeError));
    case Outcome::lookup_failed:
      return fail(os_error(resolved->errnum));
    case Outcome::link_target_folder_missing:
      if (!allow_missing) return fail("path does not exist: " + std::string(path));
      return fail(os_error(resolved->errnum).wrap("the link's target lies in a folder that does not exist: " + std::string(path)));
    case Outcome::missing:
      if (!allow_missing) return fail("path does not exist: " + std::string(path));
      if (parts.empty()) return fail("target path has no parent");
      break;
    case Outcome::parent_missing: {
      if (!allow_missing) {
        if (!names_no_entry(resolved->errnum)) return fail(os_error(resolved->errnum));
        return fail("path does not exist: " + std::string(path));
      }
      std::string parent = root.path;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent = join_path(parent, parts[i]);
      return fail(os_error(resolved->errnum).wrap("parent directory does not exist: " + parent));
    }
  }
  ProjectPath target{std::move(root), std::move(resolved->relative), resolved->outcome == Outcome::found,
                     resolved->mode, resolved->link_at_end, resolved->through_link};
  if (names_directory(path) && !parts.empty() && !(target.exists && S_ISDIR(target.mode))) {
    if (target.exists || allow_missing) return fail(os_error(ENOTDIR));
  }
  return target;
}

}  // namespace

Result<UniqueFd> open_beneath(int root, std::string_view relative, int flags) {
  int fd = open_beneath_fd(root, relative, flags);
  if (fd < 0) return fail(os_error(errno));
  return UniqueFd(fd);
}

Result<ProjectRoot> open_project_root(std::string_view project_root) {
  std::string stored(project_root);
  int fd = ::open(stored.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  ProjectRoot root{UniqueFd(fd), {}};
  auto canonical = canonical_path_of(fd, stored);
  if (!canonical) return fail(canonical.error());
  root.path = std::move(*canonical);
  return root;
}

std::string ProjectPath::canonical() const {
  if (relative.empty()) return root.path;
  return join_path(root.path, relative);
}

std::string_view ProjectPath::name() const {
  if (relative.empty()) return ".";
  auto slash = relative.rfind('/');
  return slash == std::string::npos ? std::string_view(relative) : std::string_view(relative).substr(slash + 1);
}

Result<UniqueFd> ProjectPath::open(int flags) const { return open_beneath(root.fd.get(), relative, flags | O_NOFOLLOW); }

Result<UniqueFd> ProjectPath::open_parent() const {
  auto slash = relative.rfind('/');
  std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
  return open_beneath(root.fd.get(), parent, O_PATH | O_DIRECTORY);
}

Result<void> ProjectPath::parent_in_place(int folder) const {
  struct stat held {}, now {};
  auto again = open_parent();
  if (::fstat(folder, &held) != 0 || !again || ::fstat(again->get(), &now) != 0 || now.st_dev != held.st_dev ||
      now.st_ino != held.st_ino) {
    return fail(std::string(kFolderMovedError));
  }
  return {};
}

bool ProjectPath::absent_in_its_folder() const {
  if (exists || relative.empty()) return false;
  auto folder = open_parent();
  struct stat held {};
  if (!folder || ::fstat(folder->get(), &held) != 0) return false;
  struct stat entry {};
  const std::string own_name(name());
  if (::fstatat(folder->get(), own_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  // The folder looked in is the project's one only if the guard still finds it there.
  auto again = open_parent();
  struct stat now {};
  return again && ::fstat(again->get(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

Result<std::string> read_project_file(const ProjectPath& target, std::size_t max_bytes) {
  auto fd = target.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail(fd.error());
  return read_regular_file(fd->get(), max_bytes);
}

Result<ProjectPath> open_project_path(std::string_view project_root, std::string_view path, bool allow_missing) {
  if (auto checked = check_relative(path); !checked) return fail(checked.error());
  auto root = with_context(open_project_root(project_root), std::string(kRootUnavailableError));
  if (!root) return fail(root.error());
  return open_project_path(std::move(*root), path, allow_missing);
}

Result<ProjectPath> open_project_path(ProjectRoot root, std::string_view path, bool allow_missing) {
  if (auto checked = check_relative(path); !checked) return fail(checked.error());
  return open_resolved(std::move(root), path, allow_missing);
}

Result<ProjectPath> open_project_path_with_parents(ProjectRoot root, std::string_view path) {
  if (path.starts_with('/')) return fail(std::string(kTraversalError));
  if (path.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
  return open_resolved(std::move(root), path, false);
}

}  // namespace quarrin
