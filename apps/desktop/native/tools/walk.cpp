// The project walk: depth first over the tree below a root, honouring ".ignore" files everywhere
// and, inside a git repository, ".gitignore" files, the repository's info/exclude and the user's
// global excludes file. Links are never followed; unreadable parts are skipped.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/file_io.hpp"
#include "tools/global_excludes.hpp"
#include "tools/gitignore.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

constexpr std::size_t kMaxIgnoreFileBytes = 16 * 1024 * 1024;

std::optional<IgnoreFile> parse_ignore_file(const Result<std::string>& text) {
  if (!text) return std::nullopt;
  IgnoreFile file(*text);
  if (file.empty()) return std::nullopt;
  return file;
}

// An ignore file outside the walked tree (a parent of the root, the repository's exclude file).
std::optional<IgnoreFile> load_ignore_file(const std::string& path) {
  return parse_ignore_file(read_regular_file(path.c_str(), kMaxIgnoreFileBytes));
}

// An ignore file inside the walked tree, opened in its directory's handle; a link is not
// followed there (as git does for the ignore files of a working tree).
std::optional<IgnoreFile> load_ignore_file_at(int dir, const char* name) {
  return parse_ignore_file(read_regular_file_at(dir, name, kMaxIgnoreFileBytes));
}

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// The ignore sources that belong to one git repository.
struct Repository {
  std::string top;  // the working tree's top directory
  std::optional<IgnoreFile> exclude;
  std::optional<IgnoreFile> global;
};

// `dot_git` is the ".git" entry at the top of a working tree: a directory, or a file that names
// the git directory ("gitdir: ..."), whose "commondir" may point further.
std::shared_ptr<const Repository> open_repository(const std::string& top, const std::string& global_path) {
  auto repository = std::make_shared<Repository>();
  repository->top = top;
  std::string git_dir = join(top, ".git");
  struct stat info {};
  if (::lstat(git_dir.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    auto text = read_regular_file(git_dir.c_str(), 65536);
    if (text && text->rfind("gitdir:", 0) == 0) {
      std::string target = trim(std::string_view(*text).substr(7));
      git_dir = !target.empty() && target.front() == '/' ? target : join(top, target);
    }
  }
  if (auto common = read_regular_file(join(git_dir, "commondir").c_str(), 65536)) {
    std::string target = trim(*common);
    if (!target.empty()) git_dir = target.front() == '/' ? target : join(git_dir, target);
  }
  repository->exclude = load_ignore_file(join(git_dir, "info/exclude"));
  if (!global_path.empty()) {
    repository->global = load_ignore_file(global_path.front() == '/' ? global_path : join(top, global_path));
  }
  return repository;
}

// The ignore files of one directory on the way down (or one parent of the root).
struct Level {
  std::string dir;
  std::optional<IgnoreFile> dot_ignore;
  std::optional<IgnoreFile> gitignore;
  std::shared_ptr<const Repository> repository;  // the repository this directory lies in, if any
};

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit)
      : options_(options), visit_(visit) {}

  void run(const ProjectRoot& root) {
    root_ = root.path;
    prepare_parents(root_);
    if (options_.max_depth && *options_.max_depth == 0) return;
    int fd = ::openat(root.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk_directory(fd, root_, 0);
  }

 private:
  // The levels of the root's parents: their ".ignore" files, and inside a repository the
  // ".gitignore" files from the repository's top down.
  void prepare_parents(const std::string& root) {
    std::vector<std::string> chain;  // root first, then each parent up to "/"
    for (std::string dir = root;; dir = parent_of(dir)) {
      chain.push_back(dir);
      if (dir == "/") break;
    }
    std::size_t top_index = chain.size();
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (path_exists(join(chain[i], ".git"))) {
        top_index = i;
        break;
      }
    }
    if (top_index < chain.size()) repository_ = open_repository(chain[top_index], global_path());
    // Parents from the outermost inwards, so that deeper files take precedence.
    for (std::size_t i = chain.size(); i-- > 1;) {
      Level level;
      level.dir = chain[i];
      level.dot_ignore = load_ignore_file(join(chain[i], ".ignore"));
      if (repository_ && i <= top_index) {
        level.repository = repository_;
        level.gitignore = load_ignore_file(join(chain[i], ".gitignore"));
      }
      if (level.dot_ignore || level.gitignore) levels_.push_back(std::move(level));
    }
  }

  IgnoreMatch verdict(const std::string& path, bool is_directory) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (!it->dot_ignore) continue;
      auto relative = std::string_view(path).substr(it->dir == "/" ? 1 : it->dir.size() + 1);
      auto match = it->dot_ignore->match(relative, is_directory);
      if (match != IgnoreMatch::none) return match;
    }
    if (!repository_) return IgnoreMatch::none;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (it->repository != repository_) break;
      if (!it->gitignore) continue;
      auto relative = std::string_view(path).substr(it->dir == "/" ? 1 : it->dir.size() + 1);
      auto match = it->gitignore->match(relative, is_directory);
      if (match != IgnoreMatch::none) return match;
    }
    auto relative = std::string_view(path).substr(repository_->top == "/" ? 1 : repository_->top.size() + 1);
    for (const auto* file : {&repository_->exclude, &repository_->global}) {
      if (!*file) continue;
      auto match = (*file)->match(relative, is_directory);
      if (match != IgnoreMatch::none) return match;
    }
    return IgnoreMatch::none;
  }

  struct Listed {
    std::string name;
    WalkEntryKind kind;
  };

  static WalkEntryKind kind_of(int dirfd, const char* name, unsigned char type) {
    switch (type) {
      case DT_REG: return WalkEntryKind::file;
      case DT_DIR: return WalkEntryKind::directory;
      case DT_LNK: return WalkEntryKind::symlink;
      case DT_UNKNOWN: break;
      default: return WalkEntryKind::other;
    }
    struct stat info {};
    if (::fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return WalkEntryKind::other;
    if (S_ISREG(info.st_mode)) return WalkEntryKind::file;
    if (S_ISDIR(info.st_mode)) return WalkEntryKind::directory;
    if (S_ISLNK(info.st_mode)) return WalkEntryKind::symlink;
    return WalkEntryKind::other;
  }

  // Walks the directory open at `fd` (taken over and closed here), whose path is `dir`. Every
  // entry below is opened relative to its directory's handle and never through a link, so a
  // folder swapped for a link while the walk runs is not entered. Returns false when the visitor
  // asked to stop.
  bool walk_directory(int fd, const std::string& dir, std::size_t depth) {
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      ::close(fd);
      return true;
    }
    struct Closer {
      DIR* stream;
      ~Closer() { ::closedir(stream); }
    } closer{stream};
    std::vector<Listed> entries;
    bool has_git = false, has_gitignore = false, has_ignore = false;
    while (dirent* entry = ::readdir(stream)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      std::string_view view(name);
      if (view == ".git") has_git = true;
      else if (view == ".gitignore") has_gitignore = true;
      else if (view == ".ignore") has_ignore = true;
      entries.push_back({std::string(view), kind_of(fd, name, entry->d_type)});
    }

    // A directory with its own ".git" below the root starts another repository.
    auto saved_repository = repository_;
    if (has_git && depth > 0) repository_ = open_repository(dir, global_path());
    Level level;
    level.dir = dir;
    level.repository = repository_;
    if (has_ignore) level.dot_ignore = load_ignore_file_at(fd, ".ignore");
    if (has_gitignore && repository_) level.gitignore = load_ignore_file_at(fd, ".gitignore");
    bool pushed = level.dot_ignore || level.gitignore || repository_ != saved_repository;
    if (pushed) levels_.push_back(std::move(level));

    bool keep_going = true;
    std::string path;
    for (const auto& listed : entries) {
      path = join(dir, listed.name);
      bool is_directory = listed.kind == WalkEntryKind::directory;
      if (verdict(path, is_directory) == IgnoreMatch::ignore) continue;
      WalkEntry entry{path, root_.size() == 1 ? 0 : root_.size(), listed.kind, depth + 1, fd};
      if (options_.filter && !options_.filter(entry)) continue;
      if (!visit_(entry)) {
        keep_going = false;
        break;
      }
      if (!is_directory || (options_.max_depth && depth + 1 >= *options_.max_depth)) continue;
      int child = ::openat(fd, listed.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0 && !walk_directory(child, path, depth + 1)) {
        keep_going = false;
        break;
      }
    }
    if (pushed) levels_.pop_back();
    repository_ = saved_repository;
    return keep_going;
  }

  // Asked of git once per walk, when the first repository turns up.
  const std::string& global_path() {
    if (!global_path_) global_path_ = global_excludes_path(root_);
    return *global_path_;
  }

  const WalkOptions& options_;
  const std::function<bool(const WalkEntry&)>& visit_;
  std::string root_;
  std::optional<std::string> global_path_;
  std::shared_ptr<const Repository> repository_;
  std::vector<Level> levels_;
};

}  // namespace

void walk_project(const ProjectRoot& root, const WalkOptions& options,
                  const std::function<bool(const WalkEntry&)>& visit) {
  Walker walker(options, visit);
  walker.run(root);
}

void walk_project(const std::filesystem::path& root, const WalkOptions& options,
                  const std::function<bool(const WalkEntry&)>& visit) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  walk_project(ProjectRoot{UniqueFd(fd), root.native()}, options, visit);
}

}  // namespace quarrin
