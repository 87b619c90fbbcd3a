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

// `path` with "." and empty components dropped and each ".." taking back the component before
// it, as git normalises an alternate's path; none when ".." would climb above the start.
std::optional<std::vector<std::string_view>> normalized(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    auto part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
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

  // Checks the object stores that `objects` (a folder below the root, as git names it, links
  // possibly on the way) borrows through info/alternates, `depth` stores deep, and adds each to
  // the walk.
  Result<void> add_alternates(const std::string& objects, int depth) {
    if (depth > kAlternatesDepth) return {};
    const std::string listing = join(objects, "info/alternates");
    auto root = same_root(root_);
    if (!root) return fail(root.error());
    auto file = open_project_path(std::move(*root), listing, true);
    if (!file) return escaped_or(file.error(), listing);
    if (!file->exists) return {};
    auto text = read_project_file(*file, kAlternatesLimit);
    if (!text) return fail(text.error());
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (line.empty() || line.front() == '#') continue;
      // A quoted path is refused rather than decoded: no store in the project needs one.
      if (line.front() == '"') return outside(listing);
      const std::string named = line.front() == '/' ? std::string(line) : join(objects, line);
      auto parts = normalized(named);
      if (!parts) return outside(listing);
      std::string relative;
      if (line.front() == '/') {
        auto root_parts = normalized(root_.path);
        if (!root_parts || parts->size() < root_parts->size() ||
            !std::equal(root_parts->begin(), root_parts->end(), parts->begin())) {
          return outside(listing);
        }
        parts->erase(parts->begin(), parts->begin() + static_cast<std::ptrdiff_t>(root_parts->size()));
      }
      for (auto part : *parts) relative = join(relative, part);
      auto root_again = same_root(root_);
      if (!root_again) return fail(root_again.error());
      auto store = open_project_path(std::move(*root_again), relative, true);
      if (!store) return escaped_or(store.error(), listing);
      // git passes over an alternate that is no folder.
      if (!store->exists || !S_ISDIR(store->mode)) continue;
      add(store->relative, false);
      auto deeper = add_alternates(store->relative, depth + 1);
      if (!deeper) return deeper;
    }
    return {};
  }

 private:
  std::unexpected<Error> outside(std::string_view relative) const {
    return fail(std::string(kOutside) + to_utf8_lossy(join(root_.path, relative)));
  }

  // A resolver's failure: a link that leads out of the project is refused as `relative`.
  std::unexpected<Error> escaped_or(const Error& error, std::string_view relative) const {
    if (error.message == kEscapeError) return outside(relative);
    return fail(error);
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
      auto root = same_root(root_);
      if (!root) return fail(root.error());
      auto target = open_project_path(std::move(*root), entry, true);
      if (!target) return escaped_or(target.error(), entry);
      if (target->exists && S_ISDIR(target->mode)) add(target->relative, false);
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
  if (auto borrowed = walk.add_alternates(join(common_dir, "objects"), 1); !borrowed) return borrowed;
  return walk.run();
}

}  // namespace quarrin
