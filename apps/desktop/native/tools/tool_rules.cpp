// Argument reading, project path resolution, output truncation and the walk's entry filter.
#include "tools/tool_rules.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/utf8.hpp"

namespace quarrin {
namespace {

const Json* find_arg(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(std::string(key));
  return it == arguments.end() ? nullptr : &*it;
}

Result<std::filesystem::path> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(os_error(errno));
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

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

bool lies_inside(const std::string& candidate, const std::string& root) {
  if (root == "/") return true;
  if (candidate.size() < root.size() || candidate.compare(0, root.size(), root) != 0) return false;
  return candidate.size() == root.size() || candidate[root.size()] == '/';
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parent_path_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The path that the system gives for an open handle; empty when /proc cannot tell.
std::string path_of_handle(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(link, buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer || buffer[0] != '/') return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

enum class Outcome { found, missing, parent_missing };

struct Resolution {
  ProjectPath target;
  Outcome outcome = Outcome::found;
  int errnum = 0;        // what the lookup of a missing parent failed with
  bool beneath = false;  // the kernel has proven the target to lie beneath the root
};

Resolution found_in(UniqueFd dir, std::string dir_path, std::string name, mode_t mode) {
  Resolution result;
  result.target.dir = std::move(dir);
  result.target.dir_path = std::move(dir_path);
  result.target.name = std::move(name);
  result.target.exists = true;
  result.target.mode = mode;
  return result;
}

int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The common case in one step: the kernel resolves the parent beneath the root (following links
// only while they stay beneath it), and the last component is no link. None when that does not
// settle it (a link at the end, a link that the kernel refuses, a missing part): the caller then
// resolves component by component, which also gives the exact outcome.
std::optional<Resolution> resolve_fast(const ProjectRoot& root, const std::vector<std::string_view>& parts) {
  if (parts.empty()) {
    struct stat info {};
    if (::fstat(root.fd.get(), &info) != 0) return std::nullopt;
    UniqueFd dir(duplicate(root.fd.get()));
    if (!dir) return std::nullopt;
    auto result = found_in(std::move(dir), root.path, ".", info.st_mode);
    result.beneath = true;
    return result;
  }
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parent.empty()) parent += '/';
    parent += parts[i];
  }
  if (parent.empty()) parent = ".";
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root.fd.get(), parent.c_str(), &how, sizeof how));
  if (fd < 0) return std::nullopt;
  UniqueFd dir(fd);
  std::string name(parts.back());
  struct stat info {};
  if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::nullopt;
    Resolution result;
    result.target.dir = std::move(dir);
    result.target.name = std::move(name);
    result.outcome = Outcome::missing;
    result.beneath = true;
    return result;
  }
  if (S_ISLNK(info.st_mode)) return std::nullopt;
  auto result = found_in(std::move(dir), parent == "." ? root.path : std::string(), std::move(name), info.st_mode);
  result.beneath = true;
  return result;
}

// Resolves the path one component at a time from the root, each looked up without following
// links; a link is read and its target resolved in its place (an absolute one from "/"). The
// canonical path of the directory reached is tracked on the way, so the caller can tell whether
// the target lies inside the project, as a canonicalisation would, while every step holds the
// handle of what it found.
Resolution resolve_by_components(const ProjectRoot& root, const std::vector<std::string_view>& parts) {
  constexpr int kMaxLinks = 40;
  UniqueFd dir(duplicate(root.fd.get()));
  std::string dir_path = root.path;
  std::vector<std::string> pending(parts.rbegin(), parts.rend());  // a stack: the next one last
  int links = 0;
  // Where the path's own last component sits, for a link there whose target is missing: the new
  // file then takes the link's place (the link is replaced, never written through).
  std::optional<std::pair<std::string, std::string>> final_link;
  UniqueFd final_link_dir;

  // A lookup that failed: below a link at the path's end the link's own place counts as missing;
  // at the end the target is missing; before it, the parent.
  auto failed_at = [&](int errnum, bool last, std::string& name) {
    Resolution result;
    if (final_link) {
      result.outcome = Outcome::missing;
      result.target.dir = std::move(final_link_dir);
      result.target.dir_path = std::move(final_link->first);
      result.target.name = std::move(final_link->second);
    } else if (last) {
      result.outcome = Outcome::missing;
      result.target.dir = std::move(dir);
      result.target.dir_path = std::move(dir_path);
      result.target.name = std::move(name);
    } else {
      result.outcome = Outcome::parent_missing;
      result.errnum = errnum;
    }
    return result;
  };
  auto push_components = [&](std::string_view text) {
    auto components = normal_components(text);
    for (auto it = components.rbegin(); it != components.rend(); ++it) pending.emplace_back(*it);
  };

  std::string none;
  if (!dir) return failed_at(errno, false, none);
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    bool last = pending.empty();
    if (name == "..") {
      int fd = ::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return failed_at(errno, last, name);
      dir.reset(fd);
      dir_path = parent_path_of(dir_path);
      if (last) return found_in(std::move(dir), std::move(dir_path), ".", S_IFDIR);
      continue;
    }
    int fd = ::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) != 0) {
      int errnum = errno;
      ::close(fd);
      fd = -1;
      errno = errnum;
    }
    if (fd < 0) return failed_at(errno, last, name);
    UniqueFd entry(fd);
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) return failed_at(ELOOP, last, name);
      char buffer[PATH_MAX];
      ssize_t length = ::readlinkat(entry.get(), "", buffer, sizeof buffer);
      if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return failed_at(length < 0 ? errno : ENAMETOOLONG, last, name);
      }
      std::string_view target(buffer, static_cast<std::size_t>(length));
      if (last && !final_link) {
        final_link.emplace(dir_path, name);
        final_link_dir.reset(duplicate(dir.get()));
      }
      if (target.starts_with('/')) {
        int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) return failed_at(errno, last, name);
        dir.reset(top);
        dir_path = "/";
      }
      push_components(target);
      if (pending.empty()) return found_in(std::move(dir), std::move(dir_path), ".", S_IFDIR);
      continue;
    }
    if (last) return found_in(std::move(dir), std::move(dir_path), std::move(name), info.st_mode);
    if (!S_ISDIR(info.st_mode)) return failed_at(ENOTDIR, false, name);
    dir = std::move(entry);
    dir_path = join_path(dir_path, name);
  }
  // Only "." components: the root itself.
  return found_in(std::move(dir), std::move(dir_path), ".", S_IFDIR);
}

}  // namespace

Result<std::string> require_str_arg(const Json& arguments, std::string_view key) {
  const Json* value = find_arg(arguments, key);
  if (value == nullptr || !value->is_string()) {
    return fail("missing string argument '" + std::string(key) + "'");
  }
  return value->get<std::string>();
}

std::string optional_str_arg(const Json& arguments, std::string_view key, std::string_view fallback) {
  const Json* value = find_arg(arguments, key);
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return value->get<std::string>();
}

std::uint64_t unsigned_arg(const Json& arguments, std::string_view key, std::uint64_t fallback,
                           std::uint64_t maximum) {
  const Json* value = find_arg(arguments, key);
  if (value == nullptr) return fallback;
  std::uint64_t number = 0;
  if (value->is_number_unsigned()) {
    number = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    auto signed_number = value->get<std::int64_t>();
    if (signed_number < 0) return fallback;
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return fallback;
  }
  return number > maximum ? maximum : number;
}

Result<std::filesystem::path> canonical_project_root(std::string_view project_root) {
  return canonicalize(std::string(project_root));
}

Result<ProjectRoot> open_project_root(std::string_view project_root) {
  std::string stored(project_root);
  int fd = ::open(stored.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  ProjectRoot root{UniqueFd(fd), {}};
  root.path = path_of_handle(fd);
  if (root.path.empty()) {
    auto canonical = canonicalize(stored);
    if (!canonical) return fail(canonical.error());
    root.path = canonical->native();
  }
  return root;
}

std::string ProjectPath::canonical() const {
  std::string base = dir_path.empty() ? path_of_handle(dir.get()) : dir_path;
  return name == "." ? base : join_path(base, name);
}

Result<ProjectPath> open_project_path(std::string_view project_root, std::string_view path, bool allow_missing) {
  if (auto checked = check_relative(path); !checked) return fail(checked.error());
  auto root = with_context(open_project_root(project_root), std::string(kRootUnavailableError));
  if (!root) return fail(root.error());
  return resolve_beneath(*root, path, allow_missing);
}

Result<ProjectPath> resolve_beneath(const ProjectRoot& root, std::string_view path, bool allow_missing) {
  if (auto checked = check_relative(path); !checked) return fail(checked.error());
  auto parts = normal_components(path);
  auto resolved = resolve_fast(root, parts);
  if (!resolved) resolved = resolve_by_components(root, parts);

  ProjectPath& target = resolved->target;
  switch (resolved->outcome) {
    case Outcome::found:
      break;
    case Outcome::missing:
      if (!allow_missing) return fail("path does not exist: " + std::string(path));
      if (parts.empty()) return fail("target path has no parent");
      break;
    case Outcome::parent_missing: {
      if (!allow_missing) return fail("path does not exist: " + std::string(path));
      std::string parent = root.path;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent = join_path(parent, parts[i]);
      return fail(os_error(resolved->errnum).wrap("parent directory does not exist: " + parent));
    }
  }
  if (!resolved->beneath && !lies_inside(target.canonical(), root.path)) return fail(std::string(kEscapeError));
  if (names_directory(path) && !parts.empty() && !(target.exists && S_ISDIR(target.mode))) {
    if (target.exists || allow_missing) return fail(os_error(ENOTDIR));
  }
  return std::move(target);
}

Result<std::filesystem::path> resolve_project_path(std::string_view project_root, std::string_view path,
                                                   bool allow_missing) {
  auto target = open_project_path(project_root, path, allow_missing);
  if (!target) return fail(target.error());
  return std::filesystem::path(target->canonical());
}

std::string truncate_output(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out;
  out.reserve(cut + kTruncationNote.size());
  out.append(text.substr(0, cut));
  out.append(kTruncationNote);
  return out;
}

bool project_walk_filter(const WalkEntry& entry) {
  // Compared on the raw bytes: a name with invalid UTF-8 can never equal one of these anyway.
  auto name = entry.file_name();
  return !(name == ".git" || name == "dist" || name == "build" || name == ".venv" || name == "target" ||
           name == "node_modules");
}

Result<void> for_each_project_file(std::string_view project_root,
                                   const std::function<bool(const WalkEntry&)>& visit) {
  auto root = open_project_root(project_root);
  if (!root) return fail(root.error());
  walk_project(*root, WalkOptions{}, [&](const WalkEntry& entry) {
    if (entry.kind != WalkEntryKind::file) return true;
    return visit(entry);
  });
  return {};
}

std::string reported_path(std::string_view relative) {
  return is_valid_utf8(relative) ? std::string(relative) : to_utf8_lossy(relative);
}

}  // namespace quarrin
