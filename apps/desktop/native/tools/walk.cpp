// The project walk: depth first over the tree below a root, honouring ".ignore" files everywhere
// and, inside a git repository, ".gitignore" files, the repository's info/exclude and the user's
// global excludes file. Links are never followed; unreadable parts are skipped. The walk is a loop
// over a stack that keeps only names per level; every folder it lists and every file it reads is
// opened through the path resolver's guard, from the root (or, in deep trees, from a few kept
// folders on the way), so a folder moved out of the project while it is walked yields nothing
// from outside. A kept folder's place is known without a lookup per level of its path: every
// folder from the root down to it is watched for being moved (tools/folder_watch.hpp), so that a
// deep walk costs about the same per folder as a wide one; where no watch can be set, or one
// fires, the kept folder is found again from the root each time instead. Every folder listed is
// watched as well, to the walk's end, for folders moved into or out of it: a walk across which
// one moved fails rather than answer without what it carried.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/file_io.hpp"
#include "tools/folder_listing.hpp"
#include "tools/folder_watch.hpp"
#include "tools/gitignore.hpp"
#include "tools/global_excludes.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

constexpr std::size_t kMaxIgnoreFileBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxGitFileBytes = 65536;
// Below this many bytes of path from the nearest kept folder (the root first), every folder is
// opened from there; a folder further down is kept as the base for what lies below it. Of these,
// only the kMaxKeptFolders deepest stay open: one that gives up its handle is opened again from
// the nearest open one above it (or the root) when the walk needs it again. The spacing is what
// each folder's open costs in a deep tree (a lookup per folder of it); only trees deeper than it
// keep folders, and watch the folders down to them.
constexpr std::size_t kKeptFolderSpacing = 256;
constexpr std::size_t kMaxKeptFolders = 16;
constexpr std::size_t kListingBufferBytes = 32 * 1024;
// How often a folder that its parent listed, missing from its place, is looked for again.
constexpr int kMissingFolderAttempts = 64;
constexpr int kCheckInterval = 256;
// The longest time between two looks at the stop and the folder-move notices, a visit aside: the
// notices of files renamed at full speed in that time stay far below the queue's usual bound
// (16,384).
constexpr auto kCheckPeriod = std::chrono::milliseconds(10);

constexpr std::string_view kFoldersMovedError =
    "could not walk the project whole: folders were moved between folders while it was read";

// The ignore text that one walk reads at most, all its ignore files together: past it no further
// ignore file is read (the paths their rules would leave out are walked), and one line on
// standard error says from which file on.
constexpr std::size_t kWalkIgnoreBytes = 64 * 1024 * 1024;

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
  std::size_t top_length = 0;  // bytes of the working tree's top directory's path
  std::optional<IgnoreFile> exclude;
  std::optional<IgnoreFile> global;
};

// The ignore files of one directory on the way down (or one parent of the root). The directory's
// path is the first `dir_length` bytes of every path below it.
struct Level {
  std::size_t dir_length = 0;
  std::optional<IgnoreFile> dot_ignore;
  std::optional<IgnoreFile> gitignore;
  std::shared_ptr<const Repository> repository;  // the repository this directory lies in, if any
};

// The part of `path` below the directory whose path is its first `dir_length` bytes.
std::string_view below(std::string_view path, std::size_t dir_length) {
  return path.substr(dir_length == 1 ? 1 : dir_length + 1);
}

class Walker final : private WalkOpener {
 public:
  Walker(const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit)
      : options_(options), visit_(visit) {}

  // The walk; the error of a directory that could not be listed whole, which ends it.
  Result<void> run(const ProjectRoot& root) {
    walk(root);
    // Each listing is whole on its own; across them, a folder moved from one not yet listed into
    // one already left was seen nowhere, and one put at a name that a listing gave was seen
    // instead of the one listed there. Where every folder listed is watched, no such move
    // happened since its listing.
    if (!failure_ && moves_watched_ && !folder_moves_.quiet()) failure_ = Error{std::string(kFoldersMovedError), nullptr};
    if (failure_) return fail(std::move(*failure_));
    return {};
  }

 private:
  void walk(const ProjectRoot& root) {
    root_fd_ = root.fd.get();
    root_length_ = root.path.size();
    path_ = root.path;
    prepare_parents(root.path);
    if (options_.max_depth && *options_.max_depth == 0) return;
    listing_.resize(kListingBufferBytes);
    if (!enter(0)) return;
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.entries.size()) {
        leave();
        continue;
      }
      // The stop and the folder-move notices are looked at every so many entries (a lock taken
      // per entry would show in the searches' times), and wherever the visits took a while (a
      // search reading large files): so that a stop ends the walk after the visit under way, and
      // files renamed without pause in a listed folder do not fill the notices' queue (a lost
      // notice counts as a move).
      const auto now = std::chrono::steady_clock::now();
      if (++since_check_ == kCheckInterval || now >= next_check_) {
        since_check_ = 0;
        next_check_ = now + kCheckPeriod;
        if (options_.stop && options_.stop->is_cancelled()) {
          failure_ = Error{std::string(kToolCancelledError), nullptr};
          return;
        }
        if (moves_watched_ && !folder_moves_.quiet()) {
          failure_ = Error{std::string(kFoldersMovedError), nullptr};
          return;
        }
      }
      if (!frame.fd && !reopen(frame)) return;
      const std::size_t depth = stack_.size();  // of the entries of `frame`
      const Listed& listed = frame.entries[frame.next++];
      path_.resize(frame.path_length);
      if (path_.back() != '/') path_ += '/';
      path_ += listed.name;
      const bool is_directory = listed.kind == WalkEntryKind::directory;
      if (verdict(path_, is_directory) == IgnoreMatch::ignore) continue;
      WalkEntry entry{path_, root_length_ == 1 ? 0 : root_length_, listed.kind, depth, root_fd_, frame.dev, frame.ino, this};
      if (options_.filter && !options_.filter(entry)) continue;
      if (!visit_(entry)) return;
      if (!is_directory || (options_.max_depth && depth >= *options_.max_depth)) continue;
      // Only the folders kept as bases stay open while the walk is below them.
      if (!frame.kept) frame.fd.reset();
      if (!enter(depth)) return;
    }
  }

  struct Listed {
    std::string name;
    WalkEntryKind kind;
  };

  // One directory on the way down: the names it listed and what the walk holds for it.
  struct Frame {
    std::vector<Listed> entries;
    std::size_t next = 0;
    std::size_t path_length = 0;  // bytes of `path_` that name this directory
    dev_t dev = 0;
    ino_t ino = 0;
    UniqueFd fd;        // open while its entries are visited, and while below it when kept (and
                        // among the kMaxKeptFolders deepest of those)
    bool kept = false;  // a base for the opens below it
    int watch = -1;     // its watch, where it is watched
    bool pushed_level = false;
    std::shared_ptr<const Repository> saved_repository;
  };

  // An ignore file read by `read` within what is left of the walk's budget; none when it cannot
  // be read, holds no pattern, or the budget is spent.
  template <class Read>
  std::optional<IgnoreFile> ignore_file_within_budget(std::string_view where, Read read) {
    if (ignore_budget_spent_) return std::nullopt;
    Result<std::string> text = read();
    if (!text) return std::nullopt;
    if (text->size() > ignore_bytes_left_) {
      ignore_budget_spent_ = true;
      std::fprintf(stderr, "ignore files past %zu MiB in one walk are not applied, from %.*s on\n",
                   kWalkIgnoreBytes >> 20, static_cast<int>(where.size()), where.data());
      return std::nullopt;
    }
    ignore_bytes_left_ -= text->size();
    IgnoreFile file(std::move(*text));
    if (file.empty()) return std::nullopt;
    return file;
  }
  // An ignore file outside the walked tree (a parent of the root, the repository's exclude file).
  std::optional<IgnoreFile> load_ignore_file(const std::string& path) {
    return ignore_file_within_budget(path, [&] { return read_regular_file(path.c_str(), kMaxIgnoreFileBytes); });
  }
  // An ignore file below the directory at hand, through the guard.
  std::optional<IgnoreFile> read_ignore_file_in_tree(std::string_view name) {
    return ignore_file_within_budget(join(path_, name), [&] { return read_in_tree(name, kMaxIgnoreFileBytes); });
  }

  // The levels of the root's parents: their ".ignore" files, and inside a repository the
  // ".gitignore" files from the repository's top down. These lie outside the project and are
  // read by path; a repository whose top is the root itself is read through the guard.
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
    if (top_index < chain.size()) repository_ = open_repository(chain[top_index], top_index == 0);
    // Parents from the outermost inwards, so that deeper files take precedence.
    for (std::size_t i = chain.size(); i-- > 1;) {
      Level level;
      level.dir_length = chain[i].size();
      level.dot_ignore = load_ignore_file(join(chain[i], ".ignore"));
      if (repository_ && i <= top_index) {
        level.repository = repository_;
        level.gitignore = load_ignore_file(join(chain[i], ".gitignore"));
      }
      if (level.dot_ignore || level.gitignore) levels_.push_back(std::move(level));
    }
  }

  // The repository whose working tree's top is `top`. Its ".git" is a directory, or a file that
  // names the git directory ("gitdir: ..."), whose "commondir" may point further; where git finds
  // its directory by such a name it may lie anywhere, and is read by path. A ".git" inside the
  // walked tree (`in_tree`: `top` is the current path) is read through the guard, and a link
  // there leads nowhere.
  std::shared_ptr<const Repository> open_repository(const std::string& top, bool in_tree) {
    auto repository = std::make_shared<Repository>();
    repository->top_length = top.size();
    std::string git_dir = join(top, ".git");
    std::optional<IgnoreFile> exclude;
    bool by_path = true;
    if (in_tree) {
      struct stat info {};
      auto dot_git = open_in_tree(".git", O_PATH | O_NOFOLLOW);
      if (!dot_git || ::fstat(dot_git->get(), &info) != 0 || S_ISLNK(info.st_mode)) {
        by_path = false;
      } else if (S_ISDIR(info.st_mode)) {
        by_path = false;
        std::string common;
        if (auto text = read_in_tree(".git/commondir", kMaxGitFileBytes)) common = trim(*text);
        if (!common.empty()) {
          git_dir = common.front() == '/' ? common : join(git_dir, common);
          by_path = true;
        } else {
          exclude = read_ignore_file_in_tree(".git/info/exclude");
        }
      } else if (S_ISREG(info.st_mode)) {
        auto text = read_in_tree(".git", kMaxGitFileBytes);
        if (text && text->starts_with("gitdir:")) {
          std::string target = trim(std::string_view(*text).substr(7));
          git_dir = !target.empty() && target.front() == '/' ? target : join(top, target);
        } else {
          by_path = false;
        }
      }
    } else {
      struct stat info {};
      if (::lstat(git_dir.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        auto text = read_regular_file(git_dir.c_str(), kMaxGitFileBytes);
        if (text && text->starts_with("gitdir:")) {
          std::string target = trim(std::string_view(*text).substr(7));
          git_dir = !target.empty() && target.front() == '/' ? target : join(top, target);
        }
      }
    }
    if (by_path) {
      if (auto common = read_regular_file(join(git_dir, "commondir").c_str(), kMaxGitFileBytes)) {
        std::string target = trim(*common);
        if (!target.empty()) git_dir = target.front() == '/' ? target : join(git_dir, target);
      }
      exclude = load_ignore_file(join(git_dir, "info/exclude"));
    }
    repository->exclude = std::move(exclude);
    // Each repository's own configuration can name its excludes file, as it does for git there.
    // A question that could not be asked fails the walk: no guess at the file decides what it shows.
    auto global_path = global_excludes_path(top, config_deadline_);
    if (!global_path) {
      if (!failure_) failure_ = global_path.error();
    } else if (!global_path->empty()) {
      repository->global = load_ignore_file(global_path->front() == '/' ? *global_path : join(top, *global_path));
    }
    return repository;
  }

  IgnoreMatch verdict(std::string_view path, bool is_directory) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (!it->dot_ignore) continue;
      auto match = it->dot_ignore->match(below(path, it->dir_length), is_directory);
      if (match != IgnoreMatch::none) return match;
    }
    if (!repository_) return IgnoreMatch::none;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (it->repository != repository_) break;
      if (!it->gitignore) continue;
      auto match = it->gitignore->match(below(path, it->dir_length), is_directory);
      if (match != IgnoreMatch::none) return match;
    }
    auto relative = below(path, repository_->top_length);
    for (const auto* file : {&repository_->exclude, &repository_->global}) {
      if (!*file) continue;
      auto match = (*file)->match(relative, is_directory);
      if (match != IgnoreMatch::none) return match;
    }
    return IgnoreMatch::none;
  }

  static WalkEntryKind kind_of(unsigned char type) {
    switch (type) {
      case DT_REG: return WalkEntryKind::file;
      case DT_DIR: return WalkEntryKind::directory;
      case DT_LNK: return WalkEntryKind::symlink;
      default: return WalkEntryKind::other;
    }
  }

  std::size_t relative_start() const { return root_length_ == 1 ? 1 : root_length_ + 1; }

  // The path from the folder of stack_[above] (the root for none, as for 0) down to that of stack_[below].
  std::string_view path_between(std::optional<std::size_t> above, std::size_t below) const {
    const std::size_t start = above && *above > 0 ? stack_[*above].path_length + 1 : relative_start();
    const std::size_t end = stack_[below].path_length;
    return end > start ? std::string_view(path_).substr(start, end - start) : std::string_view();
  }

  // The deepest kept folder on the way to `path_`, the base of the opens below it, open (from the
  // nearest open one above it, or the root, when it gave up its handle); none when the opens are
  // made from the root: there is no kept folder, or the one there is no longer the one listed.
  Frame* kept_base() {
    if (kept_.empty()) return nullptr;
    std::size_t first_closed = kept_.size();
    while (first_closed > 0 && !stack_[kept_[first_closed - 1]].fd) --first_closed;
    for (std::size_t k = first_closed; k < kept_.size(); ++k) {
      Frame& frame = stack_[kept_[k]];
      std::optional<std::size_t> above;
      if (k > 0) above = kept_[k - 1];
      auto fd = open_beneath(above ? stack_[*above].fd.get() : root_fd_, path_between(above, kept_[k]), O_PATH | O_DIRECTORY);
      struct stat info {};
      if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_dev != frame.dev || info.st_ino != frame.ino) return nullptr;
      frame.fd = std::move(*fd);
      if (++open_kept_ > kMaxKeptFolders) close_shallowest_kept();
    }
    return &stack_[kept_.back()];
  }

  void close_shallowest_kept() {
    for (std::size_t index : kept_) {
      if (!stack_[index].fd) continue;
      stack_[index].fd.reset();
      --open_kept_;
      return;
    }
  }

  // Opens `name` below the current path (`path_`; "" for that folder itself) through the guard:
  // from the deepest kept folder on the way, else from the root.
  Result<UniqueFd> open_in_tree(std::string_view name, int flags) {
    const Frame* base = kept_base();
    std::size_t base_end = base ? base->path_length + 1 : relative_start();  // where the part below the base starts
    std::string relative = path_.size() > base_end ? path_.substr(base_end) : std::string();
    if (!name.empty()) {
      if (!relative.empty()) relative += '/';
      relative += name;
    }
    return open_beneath(base ? base->fd.get() : root_fd_, relative, flags);
  }

  // The guard holds an open beneath its base only: whether the kept folder that the opens below
  // it start from still stands where the guard finds it from the root. Asked after what was
  // opened from it has been read, so that a folder moved out of the project (with the walk below
  // it) gives nothing from outside. Where every folder down to it is watched, no watch firing says
  // so; otherwise it is found again from the root.
  bool base_in_place() {
    if (kept_.empty()) return true;
    const Frame* base = kept_base();
    if (base == nullptr) return false;
    if (base_watched()) return true;
    auto from_root = open_beneath(root_fd_, path_between(std::nullopt, kept_.back()), O_PATH | O_DIRECTORY);
    struct stat info {};
    return from_root && ::fstat(from_root->get(), &info) == 0 && info.st_dev == base->dev && info.st_ino == base->ino;
  }

  // Whether every folder down to the deepest kept one is watched and no watch has fired: then all
  // of them stand where they were found after their watches were set.
  bool base_watched() {
    if (!watching_ || kept_.empty() || kept_.back() > watched_) return false;
    if (watches_.quiet()) return true;
    watching_ = false;
    return false;
  }

  // Watches every folder from the root down to stack_[last] (the ones above the deepest watched
  // one are watched already), each found below the one above it, by device and inode, after its
  // watch was set. False when one cannot be watched or was moved meanwhile: the walk then finds
  // its kept folders from the root.
  bool watch_down_to(std::size_t last) {
    UniqueFd above_fd;
    int above = root_fd_;
    if (watched_ > 0) {
      // The deepest watched folder, found below the nearest open kept folder above it (it lies
      // within one spacing of it), else below the root.
      std::optional<std::size_t> from;
      for (std::size_t k = kept_.size(); k-- > 0;) {
        if (kept_[k] <= watched_ && stack_[kept_[k]].fd) {
          from = kept_[k];
          break;
        }
      }
      auto fd = open_beneath(from ? stack_[*from].fd.get() : root_fd_, path_between(from, watched_), O_PATH | O_DIRECTORY);
      struct stat info {};
      if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_dev != stack_[watched_].dev || info.st_ino != stack_[watched_].ino) {
        return false;
      }
      above_fd = std::move(*fd);
      above = above_fd.get();
    }
    for (std::size_t index = watched_ + 1; index <= last; ++index) {
      Frame& frame = stack_[index];
      const std::string name(path_between(index - 1, index));
      auto fd = open_beneath(above, name, O_PATH | O_DIRECTORY);
      struct stat info {}, again {};
      if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_dev != frame.dev || info.st_ino != frame.ino) return false;
      frame.watch = watches_.add(fd->get());
      if (frame.watch < 0) return false;
      // Found in its place below the one above after its watch was set.
      if (::fstatat(above, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != frame.dev ||
          again.st_ino != frame.ino) {
        return false;
      }
      watched_ = index;
      above_fd = std::move(*fd);
      above = above_fd.get();
    }
    return watches_.quiet();
  }

  // Opens `relative` (below the root) for a visitor: from the kept base when it lies below it
  // and the base's place is known from the watches after the open; else from the root, since a
  // look from the root after the open could find the base back in place after it was away.
  Result<UniqueFd> open(std::string_view relative, int flags) const override {
    auto* self = const_cast<Walker*>(this);
    if (watching_ && !kept_.empty()) {
      auto below_base = path_between(std::nullopt, kept_.back());
      const Frame* base = self->kept_base();
      if (base && relative.size() > below_base.size() && relative.starts_with(below_base) &&
          relative[below_base.size()] == '/') {
        auto fd = open_beneath(base->fd.get(), relative.substr(below_base.size() + 1), flags);
        if (self->base_watched()) return fd;
      }
    }
    return open_beneath(root_fd_, relative, flags);
  }

  Result<std::string> read_in_tree(std::string_view name, std::size_t max_bytes) {
    auto fd = open_in_tree(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (!fd) return fail(fd.error());
    auto text = read_regular_file(fd->get(), max_bytes);
    if (text && !base_in_place()) return fail(os_error(ENOENT));
    return text;
  }

  // The directory at `path_` as a walk reports it: "." for the root.
  std::string shown_directory() const {
    return path_.size() > relative_start() ? reported_path(std::string_view(path_).substr(relative_start())) : ".";
  }

  // The folder at `path_` as list_folder reaches it: through the guard from the deepest kept
  // folder on the way (or the root), that folder's place checked from the root.
  FolderAccess access() {
    return FolderAccess{[this](std::string_view name, int flags) { return open_in_tree(name, flags); },
                        [this] { return base_in_place(); },
                        [this] { return options_.stop && options_.stop->is_cancelled(); },
                        [this](int fd) {
                          if (moves_watched_ && !folder_moves_.add(fd)) moves_watched_ = false;
                        }};
  }

  // Whether a failed open of a folder says that it is not at its place (gone, or something else
  // there): a folder that the walk listed and then cannot find was removed, or moved away, and
  // perhaps back again with everything in it.
  static bool names_a_moved_folder(int errnum) { return errnum == ENOENT || errnum == ENOTDIR || errnum == ELOOP; }
  // Whether a failed open of a folder says that it is not ours to read.
  static bool for_want_of_rights(int errnum) { return errnum == EACCES || errnum == EPERM; }

  // Lists the directory at `path_` (the root's children are at depth 1 below it, so its own depth
  // is `depth`) and puts it on the stack. A directory that cannot be opened for want of rights is
  // passed over. False, with `failure_` set, when the directory cannot be listed whole: the walk
  // ends there. A folder that its parent's listing held and that is missing from its place now
  // (moved away and perhaps back, or removed) is looked for again a few times; where it stays
  // missing, the walk fails too: its files may still be in the project under another name.
  bool enter(std::size_t depth) {
    if (options_.stop && options_.stop->is_cancelled()) {
      failure_ = Error{std::string(kToolCancelledError), nullptr};
      return false;
    }
    Frame frame;
    frame.path_length = path_.size();
    bool has_git = false, has_gitignore = false, has_ignore = false;
    FolderListing listing;
    for (int attempt = 0;; ++attempt) {
      listing = list_folder(access(), false, listing_);
      // A wide folder that keeps changing takes a while to list: the stop ends the walk there too.
      if (listing.state == FolderListing::State::failed && listing.error.message == kListingStopped) {
        failure_ = Error{std::string(kToolCancelledError), nullptr};
        return false;
      }
      if (listing.state != FolderListing::State::absent || !names_a_moved_folder(listing.errnum) || depth == 0) break;
      if (attempt == kMissingFolderAttempts) {
        failure_ = Error{"could not list directory " + shown_directory() + ": it was moved or removed while it was read", nullptr};
        return false;
      }
      ::sched_yield();
    }
    if (listing.state == FolderListing::State::absent) {
      // Only a folder that is not ours to read, or a root that is gone, holds nothing to report;
      // one that could not be opened for any other reason (no descriptor left, no memory) may
      // hold files, and a search that passed over it would answer without them.
      if (for_want_of_rights(listing.errnum) || (depth == 0 && names_a_moved_folder(listing.errnum))) return true;
      failure_ = Error{"could not list directory " + shown_directory() + ": " + os_error(listing.errnum).message, nullptr};
      return false;
    }
    if (listing.state == FolderListing::State::failed) {
      failure_ = Error{"could not list directory " + shown_directory() + ": " + listing.error.message, listing.error.cause};
      return false;
    }
    frame.dev = listing.dev;
    frame.ino = listing.ino;
    frame.entries.reserve(listing.entries.size());
    for (auto& entry : listing.entries) frame.entries.push_back({std::move(entry.name), kind_of(entry.type)});
    UniqueFd fd = std::move(listing.fd);
    for (const Listed& listed : frame.entries) {
      if (listed.name == ".git") has_git = true;
      else if (listed.name == ".gitignore") has_gitignore = true;
      else if (listed.name == ".ignore") has_ignore = true;
    }

    // A directory with its own ".git" below the root starts another repository.
    frame.saved_repository = repository_;
    if (has_git && depth > 0) repository_ = open_repository(path_, true);
    Level level;
    level.dir_length = path_.size();
    level.repository = repository_;
    if (has_ignore) level.dot_ignore = read_ignore_file_in_tree(".ignore");
    if (has_gitignore && repository_) {
      level.gitignore = read_ignore_file_in_tree(".gitignore");
    }
    frame.pushed_level = level.dot_ignore || level.gitignore || repository_ != frame.saved_repository;
    if (frame.pushed_level) levels_.push_back(std::move(level));

    const std::size_t base_length = kept_.empty() ? root_length_ : stack_[kept_.back()].path_length;
    frame.kept = path_.size() - base_length > kKeptFolderSpacing;
    if (frame.kept && open_kept_ == kMaxKeptFolders) close_shallowest_kept();
    frame.fd = std::move(fd);
    stack_.push_back(std::move(frame));
    if (stack_.back().kept) {
      kept_.push_back(stack_.size() - 1);
      ++open_kept_;
      if (watching_ && !watch_down_to(stack_.size() - 1)) watching_ = false;
    }
    return true;
  }

  // What `path_` leads to through the guard when that is the directory of `frame` (the same one
  // by device and inode), opened into `reopened` when asked; none otherwise.
  std::optional<struct stat> stat_in_place(const Frame& frame, UniqueFd* reopened = nullptr) {
    auto fd = open_in_tree({}, reopened ? O_RDONLY | O_DIRECTORY : O_PATH | O_DIRECTORY);
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_dev != frame.dev || info.st_ino != frame.ino) {
      return std::nullopt;
    }
    if (reopened) *reopened = std::move(*fd);
    return info;
  }

  // Opens the directory of `frame` (the top of the stack) again after a walk below it; false when
  // it is no longer the directory that was listed (moved or replaced meanwhile).
  bool reopen(Frame& frame) {
    path_.resize(frame.path_length);
    for (int attempt = 0; attempt <= kMissingFolderAttempts; ++attempt) {
      if (stat_in_place(frame, &frame.fd)) return true;
      ::sched_yield();
    }
    failure_ = Error{"could not list directory " + shown_directory() + ": it was moved or removed while it was read", nullptr};
    return false;
  }

  void leave() {
    Frame& frame = stack_.back();
    if (frame.pushed_level) levels_.pop_back();
    repository_ = std::move(frame.saved_repository);
    if (frame.kept) {
      kept_.pop_back();
      if (frame.fd) --open_kept_;
    }
    if (frame.watch >= 0) watches_.remove(frame.watch);
    stack_.pop_back();
    if (watched_ >= stack_.size()) watched_ = stack_.empty() ? 0 : stack_.size() - 1;
  }

  const WalkOptions& options_;
  const std::function<bool(const WalkEntry&)>& visit_;
  int root_fd_ = -1;
  std::size_t root_length_ = 0;
  std::string path_;  // the absolute path of the entry or directory at hand
  std::vector<char> listing_;
  std::vector<Frame> stack_;
  std::vector<std::size_t> kept_;  // the indices in `stack_` of the kept folders, shallowest first
  std::size_t open_kept_ = 0;      // how many of them hold their handle
  FolderWatch watches_;
  bool watching_ = true;           // the kept folders' places are known from their watches
  std::size_t watched_ = 0;        // stack_[1 .. watched_] are watched
  // Every folder listed is watched for folders moved into or out of it, until the walk ends;
  // where one cannot be watched (the user's limit reached), the walk goes on without the check.
  FolderMoves folder_moves_;
  bool moves_watched_ = true;
  int since_check_ = 0;
  std::chrono::steady_clock::time_point next_check_ = std::chrono::steady_clock::now() + kCheckPeriod;
  std::shared_ptr<const Repository> repository_;
  std::vector<Level> levels_;
  std::optional<Error> failure_;  // a directory that could not be listed whole
  std::size_t ignore_bytes_left_ = kWalkIgnoreBytes;
  bool ignore_budget_spent_ = false;
  // One bound for all the configuration questions of the walk's repositories.
  const std::chrono::steady_clock::time_point config_deadline_ = std::chrono::steady_clock::now() + kConfigQuestionsLimit;
};

}  // namespace

Result<void> walk_project(const ProjectRoot& root, const WalkOptions& options,
                          const std::function<bool(const WalkEntry&)>& visit) {
  Walker walker(options, visit);
  return walker.run(root);
}

Result<void> walk_project(const std::filesystem::path& root, const WalkOptions& options,
                          const std::function<bool(const WalkEntry&)>& visit) {
  auto opened = open_project_root(root.native());
  if (!opened) return fail(opened.error());
  return walk_project(*opened, options, visit);
}

}  // namespace quarrin
