// The git folder check: a walk of the git folder and its common folder from the root's handle,
// each link resolved by the project path resolver, then the alternates chain of the object store,
// each borrowed store walked the same way.
#include "tools/git_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace quarrin {
namespace {

constexpr std::string_view kOutside = "the repository's git folder is outside the project: ";
// git follows alternates of alternates this deep and no deeper.
constexpr int kAlternatesDepth = 5;
constexpr std::size_t kAlternatesLimit = std::size_t{1} << 20;

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !name.empty()) out += '/';
  out += name;
  return out;
}

Result<ProjectRoot> same_root(const ProjectRoot& root) {
  int fd = ::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  return ProjectRoot{UniqueFd(fd), root.path};
}

// `path`'s components, without empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    auto part = path.substr(start, end - start);
    start = end + 1;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

class GitFolderWalk {
 public:
  explicit GitFolderWalk(const ProjectRoot& root) : root_(root) {}

  // Adds a folder below the root (resolved components) to look through; `top` for a git folder
  // itself, where the hooks and the git-lfs store are passed over.
  void add(std::string relative, bool top) { pending_.emplace_back(std::move(relative), top); }

  // Looks through every folder added, and every folder in the project that a link met leads to.
  Result<void> run() {
    while (!pending_.empty()) {
      auto [relative, top] = std::move(pending_.back());
      pending_.pop_back();
      auto looked = look_through(relative, top);
      if (!looked) return looked;
    }
    return {};
  }

  // Adds to the walk the object stores that the object store of the common folder `common_dir`
  // borrows (see add_alternates).
  Result<void> add_borrowed_stores(std::string_view common_dir) {
    const std::string objects = join(common_dir, "objects");
    auto store = resolve(objects, objects);
    if (!store) return fail(store.error());
    if (!*store || !S_ISDIR((*store)->mode)) return {};
    return add_alternates((*store)->relative, 1);
  }

 private:
  // Checks the object stores that the object store `objects` (a folder below the root, resolved)
  // borrows through info/alternates, `depth` stores deep, and adds each to the walk. git takes
  // each path named there as the system resolves it (its real path), a relative one from the
  // real path of `objects`; so does this check.
  Result<void> add_alternates(const std::string& objects, int depth) {
    if (depth > kAlternatesDepth) return {};
    const std::string listing = join(objects, "info/alternates");
    auto file = resolve(listing, listing);
    if (!file) return fail(file.error());
    if (!*file) return {};
    auto text = read_project_file(**file, kAlternatesLimit);
    if (!text) return fail(text.error());
    const auto root_parts = components(root_.path);
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (line.empty() || line.front() == '#') continue;
      // A quoted path is refused rather than decoded: no store in the project needs one.
      if (line.front() == '"') return outside(listing);
      std::string relative;
      if (line.front() == '/') {
        // Only the root's own canonical path leads in.
        auto parts = components(line);
        if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
          return outside(listing);
        }
        for (std::size_t i = root_parts.size(); i < parts.size(); ++i) relative = join(relative, parts[i]);
      } else {
        relative = join(objects, line);
      }
      auto store = resolve(relative, listing, true);
      if (!store) return fail(store.error());
      // git passes over an alternate that is missing or no folder.
      if (!*store || !S_ISDIR((*store)->mode)) continue;
      add((*store)->relative, false);
      auto deeper = add_alternates((*store)->relative, depth + 1);
      if (!deeper) return deeper;
    }
    return {};
  }

  std::unexpected<Error> outside(std::string_view relative) const {
    return fail(std::string(kOutside) + to_utf8_lossy(join(root_.path, relative)));
  }

  // `relative` resolved below the root; none when nothing is there (also where a link leads to
  // nothing): git finds nothing there either. A place out of the project is refused as
  // `named_as`.
  // With `with_parents`, ".." components are taken as the system takes them.
  Result<std::optional<ProjectPath>> resolve(std::string_view relative, std::string_view named_as,
                                             bool with_parents = false) const {
    auto root = same_root(root_);
    if (!root) return fail(root.error());
    auto found = with_parents ? open_project_path_with_parents(std::move(*root), relative)
                              : open_project_path(std::move(*root), relative, false);
    if (found) return std::optional<ProjectPath>(std::move(*found));
    if (found.error().message == kEscapeError) return outside(named_as);
    if (found.error().message.starts_with("path does not exist: ")) return std::optional<ProjectPath>();
    return fail(found.error());
  }

  Result<void> look_through(const std::string& relative, bool top) {
    auto folder = open_beneath(root_.fd.get(), relative, O_RDONLY | O_DIRECTORY);
    if (!folder) return fail(folder.error());
    struct stat held {};
    if (::fstat(folder->get(), &held) != 0) return fail(os_error(errno));
    if (!seen_.emplace(held.st_dev, held.st_ino).second) return {};
    auto names = list(folder->get());
    if (!names) return fail(names.error());
    for (const auto& [name, type] : *names) {
      if (top && (name == "hooks" || name == "lfs")) continue;
      // A plain file needs no look (most entries are loose objects); the type is asked only
      // where the listing does not tell it.
      if (type == DT_REG) continue;
      const std::string entry = join(relative, name);
      struct stat info {};
      if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile: nothing there for git either
        return fail(os_error(errno));
      }
      if (S_ISDIR(info.st_mode)) {
        add(entry, false);
        continue;
      }
      if (!S_ISLNK(info.st_mode)) continue;
      auto target = resolve(entry, entry);
      if (!target) return fail(target.error());
      if (*target && S_ISDIR((*target)->mode)) add((*target)->relative, false);
    }
    return {};
  }

  // The names in the folder open at `fd` with their types as the listing gives them (DT_UNKNOWN
  // where it gives none), in byte order of the names.
  static Result<std::vector<std::pair<std::string, unsigned char>>> list(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(os_error(errno));
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      int errnum = errno;
      ::close(copy);
      return fail(os_error(errnum));
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name, entry->d_type);
      errno = 0;
    }
    int errnum = errno;
    ::closedir(dir);
    if (errnum != 0) return fail(os_error(errnum));
    std::sort(names.begin(), names.end());
    return names;
  }

  const ProjectRoot& root_;
  std::vector<std::pair<std::string, bool>> pending_;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

Result<void> check_git_folder(const ProjectRoot& root, std::string_view git_dir, std::string_view common_dir) {
  GitFolderWalk walk(root);
  walk.add(std::string(common_dir), true);
  walk.add(std::string(git_dir), true);
  if (auto walked = walk.run(); !walked) return walked;
  if (auto borrowed = walk.add_borrowed_stores(common_dir); !borrowed) return borrowed;
  return walk.run();
}

}  // namespace quarrin
