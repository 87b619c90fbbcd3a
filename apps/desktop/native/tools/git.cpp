// The git runner: safe options, the work tree and git folder proven to lie in the project, every
// filter driver switched off, a capture that the caller's stop or deadline ends, cut output.
#include "tools/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/utf8.hpp"
#include "tools/confinement.hpp"
#include "tools/file_io.hpp"
#include "tools/git_folder.hpp"
#include "tools/tool_rules.hpp"

extern char** environ;

namespace quarrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kResultLimit = 65536;
// Raw bytes kept per stream: enough that the lossily decoded text still reaches past the limit,
// and that no character that the cut can see is split by the end of what was kept.
constexpr std::size_t kKeepBytes = kResultLimit + 16;
// The filter listing is read whole; one larger than this fails the run rather than being cut.
constexpr std::size_t kListingLimit = std::size_t{16} << 20;
// Two paths and their line ends.
constexpr std::size_t kWorkTreeLimit = 2 * 4096 + 2;

using ConfigEntries = std::vector<std::pair<std::string, std::string>>;
using Environment = std::vector<std::pair<std::string, std::string>>;

// The repository that a run reads, once it has been checked: the variables that name its folders
// to git, and the descriptors they name, which every run inherits (see find_work_tree); and the
// confinement that every run takes on (none where the kernel has none): git opens nothing but
// what lies in the places it names.
struct Repository {
  Environment env;
  std::vector<UniqueFd> held;
  UniqueFd confinement;
};

// Whether runs are confined (set_git_confinement).
std::atomic<bool> confining{true};

// A confinement for git runs that lets them read below `places` (the project root, the held
// folders), and what git itself needs to run: the system's files (/usr), its libraries and git's
// own helpers (the only programs it may run besides the git that was found, wherever that lies),
// the loader's cache, the time zone, /dev/null, and
// the user's and the system's git configuration where git would look for it, and the files that
// configuration names (`user_files`, from user_configuration_files). No place may be
// written but /dev/null, no program outside those run. Where the kernel offers no confinement, an
// empty handle (and one line on standard error, once): git then runs as it did without it.
Result<UniqueFd> git_confinement(const std::vector<int>& places, const std::vector<std::string>& user_files) {
  if (!confining.load()) return UniqueFd();
  if (confinement_version() == 0) {
    static std::once_flag said;
    std::call_once(said, [] {
      std::fprintf(stderr, "git runner: the kernel offers no confinement; git runs unconfined\n");
    });
    return UniqueFd();
  }
  std::vector<UniqueFd> opened;
  std::vector<AllowedPlace> allowed;
  for (int fd : places) allowed.push_back({fd, kMayRead});
  auto add = [&](const std::string& path, unsigned rights) {
    if (path.empty() || path.front() != '/') return;
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return;
    opened.emplace_back(fd);
    allowed.push_back({fd, rights});
  };
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
  };
  // Programs run only from the libraries' folders (the loader, git's own helpers) and git itself:
  // no shell, no program that a setting names.
  for (const char* system : {"/usr", "/bin"}) add(system, kMayRead);
  for (const char* system : {"/usr/lib", "/usr/libexec", "/lib", "/lib64"}) add(system, kMayRead | kMayRun);
  if (auto program = find_program("git")) add(*program, kMayRead | kMayRun);
  for (const char* system : {"/etc/ld.so.cache", "/etc/localtime"}) add(system, kMayRead);
  add("/dev/null", kMayRead | kMayWrite);
  // The configuration files as git finds them (git_config_system and git_global_config).
  const std::string nosystem = env("GIT_CONFIG_NOSYSTEM");
  if (nosystem.empty() || nosystem == "0" || nosystem == "false") {
    add(env("GIT_CONFIG_SYSTEM").empty() ? "/etc/gitconfig" : env("GIT_CONFIG_SYSTEM"), kMayRead);
  }
  if (!env("GIT_CONFIG_GLOBAL").empty()) {
    add(env("GIT_CONFIG_GLOBAL"), kMayRead);
  } else {
    add(env("HOME") + "/.gitconfig", kMayRead);
    add(env("XDG_CONFIG_HOME").empty() ? env("HOME") + "/.config/git" : env("XDG_CONFIG_HOME") + "/git", kMayRead);
  }
  for (const auto& file : user_files) add(file, kMayRead);
  return make_confinement(allowed);
}

// The files that the user's and the system's configuration read besides their own (included
// files, the global excludes and attributes files), as git lists them outside any repository,
// with `run` (a start of git with no repository). Nothing of the project's repository names
// any of them. A listing git cannot give adds none.
std::vector<std::string> user_configuration_files(
    const std::function<Result<CapturedOutput>(std::vector<std::string>)>& run) {
  std::vector<std::string> files;
  if (!confining.load() || confinement_version() == 0) return files;
  auto listed = run({"config", "-z", "--show-origin", "--list"});
  if (!listed || listed->exit_code != 0 || listed->stdout_cut) return files;
  const char* home = std::getenv("HOME");
  // "file:<path>\0<key>\n<value>\0" per entry.
  std::string_view rest = listed->stdout_bytes;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    if (end == std::string_view::npos) break;
    std::string_view origin = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (origin.starts_with("file:")) files.emplace_back(origin.substr(5));
    auto newline = entry.find('\n');
    if (newline == std::string_view::npos) continue;
    std::string key(entry.substr(0, newline));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "core.excludesfile" && key != "core.attributesfile") continue;
    std::string value(entry.substr(newline + 1));
    if (value.starts_with("~/") && home) value = home + value.substr(1);
    files.push_back(std::move(value));
  }
  return files;
}

// Another handle on the same confinement (empty where `confinement` is).
Result<UniqueFd> same_confinement(const UniqueFd& confinement) {
  if (!confinement) return UniqueFd();
  int copy = ::fcntl(confinement.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error(errno));
  return UniqueFd(copy);
}

// Settings that stop a repository's configuration from starting programs during a read-only run:
// no fsmonitor, no hooks (status may write the index, which calls post-index-change), and
// submodules shown as a short commit line rather than through `git diff` inside them. No transport
// is allowed either: GIT_ALLOW_PROTOCOL below (a partial clone would fetch missing objects through
// core.sshCommand, an ext:: URL or remote.*.uploadpack).
const ConfigEntries& fixed_settings() {
  static const ConfigEntries settings = {{"core.fsmonitor", "false"},
                                         {"core.hooksPath", "/dev/null"},
                                         {"diff.submodule", "short"}};
  return settings;
}

// The settings as configuration from the environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n,
// GIT_CONFIG_VALUE_n), which holds names with "=" that `-c` cannot, and is given to every git
// that the run starts. GIT_ALLOW_PROTOCOL empty allows no transport at all: it takes the place of
// every `protocol.*.allow`, which a repository could otherwise set to "always" for one of them.
Environment git_environment(const ConfigEntries& settings) {
  Environment env;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), settings[i].first);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), settings[i].second);
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(settings.size()));
  env.emplace_back("GIT_ALLOW_PROTOCOL", "");
  return env;
}

// The variables by which the application's environment would point git at another repository, or
// change what it reads there or which settings hold: those that git itself clears for the
// programs it runs (`git rev-parse --local-env-vars`), and the others of their kind. The user's
// own configuration files (GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM, GIT_CONFIG_NOSYSTEM) and the
// bounds of the repository search (GIT_CEILING_DIRECTORIES) stay the user's.
std::vector<std::string> redirecting_variables() {
  static constexpr std::string_view kNames[] = {
      "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_CONFIG", "GIT_CONFIG_COUNT",
      "GIT_CONFIG_PARAMETERS", "GIT_DIR", "GIT_GRAFT_FILE", "GIT_IMPLICIT_WORK_TREE", "GIT_INDEX_FILE",
      "GIT_INTERNAL_SUPER_PREFIX", "GIT_NAMESPACE", "GIT_NO_REPLACE_OBJECTS", "GIT_OBJECT_DIRECTORY",
      "GIT_PREFIX", "GIT_QUARANTINE_PATH", "GIT_REPLACE_REF_BASE", "GIT_SHALLOW_FILE", "GIT_WORK_TREE",
      "GIT_ATTR_SOURCE"};
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  // Settings given through the environment, at any index.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    if (name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_")) names.emplace_back(name);
  }
  return names;
}

// One git run in the project root (started in the directory that the root's handle holds) with the
// safe options and `env` on top of the settings' environment, started unless the caller's stop came.
Result<ChildProcess> start_git(const ProjectRoot& root, std::vector<std::string> args, const ConfigEntries& settings,
                               const Repository& repo, const WatchLimits& limits) {
  std::vector<std::string> argv = {"--no-pager", "--no-optional-locks"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  ProcessOptions options{"git", std::move(argv), root.path};
  options.cwd_fd = root.fd.get();
  options.env = git_environment(settings);
  options.env_unset = redirecting_variables();
  options.env.insert(options.env.end(), repo.env.begin(), repo.env.end());
  for (const auto& fd : repo.held) options.handed_fds.push_back(fd.get());
  options.confine_fd = repo.confinement.get();
  if (limits.cancel && limits.cancel->is_cancelled()) return fail(std::string(kGitCancelled));
  return spawn_process(options);
}

// A git run (see start_git) with both streams captured.
Result<CapturedOutput> run_captured(const ProjectRoot& root, std::vector<std::string> args,
                                    const ConfigEntries& settings, const Repository& repo, std::size_t keep_bytes,
                                    const WatchLimits& limits) {
  auto child = start_git(root, std::move(args), settings, repo, limits);
  if (!child) return fail(child.error());
  auto captured = capture_output(*child, keep_bytes, limits);
  if (!captured) return fail(captured.error());
  if (captured->end == WatchEnd::cancelled) return fail(std::string(kGitCancelled));
  if (captured->end == WatchEnd::timed_out) return fail(std::string(kGitTimedOut));
  return captured;
}

CommandOutput command_output(const CapturedOutput& captured) {
  return CommandOutput{captured.exit_code, truncate_output(to_utf8_lossy(captured.stdout_bytes), kResultLimit),
                       truncate_output(to_utf8_lossy(captured.stderr_bytes), kResultLimit)};
}

// Whether `path` (relative paths taken from `base`) names the same file as `target`, opened below
// the root through the resolver's guard (never through a link).
bool same_file(const std::string& base, std::string path, const ProjectRoot& root, std::string_view target) {
  if (path.empty()) return false;
  if (path.front() != '/') path = base + "/" + path;
  auto opened = open_beneath(root.fd.get(), target, O_PATH | O_NOFOLLOW);
  struct stat found {}, named {};
  return opened && ::fstat(opened->get(), &found) == 0 && ::stat(path.c_str(), &named) == 0 &&
         found.st_dev == named.st_dev && found.st_ino == named.st_ino;
}

// Where `path` (absolute and canonical, as git names it) lies below the root (empty for the root
// itself), when it is the project root or lies below it: the place below the root that its text
// names is, opened from the root's handle, the same file. None otherwise.
std::optional<std::string> below_root(const ProjectRoot& root, const std::string& path) {
  if (path == root.path) return same_file({}, path, root, {}) ? std::optional<std::string>("") : std::nullopt;
  std::string prefix = root.path.ends_with('/') ? root.path : root.path + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string relative = path.substr(prefix.size());
  if (!same_file({}, path, root, relative)) return std::nullopt;
  return relative;
}

// Whether `git_dir`, a git folder outside the project, is that of a linked worktree or a
// submodule whose own record names `top` (the work tree, below the root at `relative_top`) as its
// work tree: a worktree's back-link (its `gitdir` file names the work tree's `.git` file) or a
// submodule's core.worktree. Nothing in the project can write either record.
Result<bool> names_this_work_tree(const ProjectRoot& root, const std::string& git_dir, std::string_view relative_top,
                                  const Repository& discovery, const WatchLimits& limits) {
  std::string dot_git = relative_top.empty() ? std::string(".git") : std::string(relative_top) + "/.git";
  if (auto back_link = read_regular_file((git_dir + "/gitdir").c_str(), kWorkTreeLimit)) {
    while (!back_link->empty() && (back_link->back() == '\n' || back_link->back() == '\r')) back_link->pop_back();
    if (same_file(git_dir, *back_link, root, dot_git)) return true;
  }
  auto configured = run_captured(root, {"config", "--file", git_dir + "/config", "--get", "core.worktree"},
                                 fixed_settings(), discovery, kWorkTreeLimit, limits);
  if (!configured) return fail(configured.error());
  if (configured->exit_code != 0 || configured->stdout_cut) return false;
  std::string work_tree = configured->stdout_bytes;
  if (work_tree.ends_with('\n')) work_tree.pop_back();
  return same_file(git_dir, work_tree, root, relative_top);
}

// Where the run may look at files: git's work tree, directory and common directory as git itself
// finds them (a repository's core.worktree may name any folder, a `.git` file any git folder, a
// git folder's `commondir` any repository). The work tree must be the project folder or lie inside
// it; the git folder and its common directory too, and then nothing in them may lead out of the
// project (check_git_folder: links, borrowed object stores), unless the git folder is that of a
// linked worktree or a submodule whose own record names this work tree (a repository outside,
// which nothing in the project can write). All three are then given to the
// runs that follow, so a configuration changed in the meantime cannot move them; the git folder,
// the common folder, its object store and the index as handles (see hold_repository). Outside any
// work tree, git's own failure is the result.
struct WorkTree {
  Repository repo;                       // the folders that the runs that follow read
  std::optional<CommandOutput> failure;  // git's own answer when there is no work tree here
};

constexpr std::string_view kChanged = "the repository's git folder changed while it was read: ";

// One place of the repository that the runs read: what names it to git, its absolute path as
// git named it, its place below the root where it lies in the project, and the place it lies in
// (an index into the list of places; -1: none) under the name `name`.
struct Place {
  const char* variable;
  std::string path;
  std::optional<std::string> relative;
  bool folder;  // else a regular file, which may be missing (a repository without an index yet)
  int parent = -1;
  const char* name = nullptr;
};

// Opens `place` by its path: below the root through the path resolver (a link in the project is
// followed, one out of it refused) where it lies in the project, else as the system resolves it.
// None where nothing is there.
Result<std::optional<UniqueFd>> open_place(const ProjectRoot& root, const Place& place) {
  const int flags = place.folder ? O_PATH | O_DIRECTORY : O_RDONLY | O_NOCTTY | O_NONBLOCK;
  if (!place.relative) {
    int fd = ::open(place.path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Result<std::optional<UniqueFd>>(std::nullopt) : fail(os_error(errno));
    return std::optional<UniqueFd>(UniqueFd(fd));
  }
  int copy = ::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error(errno));
  auto found = open_project_path(ProjectRoot{UniqueFd(copy), root.path}, *place.relative, false);
  if (!found) {
    if (found.error().message.starts_with("path does not exist: ")) return std::optional<UniqueFd>();
    if (found.error().message == kEscapeError) {
      return fail("the repository's git folder is outside the project: " + to_utf8_lossy(place.path));
    }
    return fail(found.error());
  }
  if (!place.folder && !S_ISREG(found->mode)) return fail(std::string(kChanged) + to_utf8_lossy(place.path));
  auto fd = found->open(flags);
  if (!fd) return fail(fd.error());
  return std::optional<UniqueFd>(std::move(*fd));
}

bool same_identity(int a, int b) {
  struct stat first {}, second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The places held for a run, and those among them that were found by their path (the others
// were opened in the held folder that holds them), which must still be there afterwards.
struct HeldPlaces {
  Repository repo;
  std::vector<std::pair<const Place*, int>> by_path;  // the place and its held descriptor
};

// Holds the repository's places open, before they are checked: every run that follows is given
// these handles as /proc/self/fd/<n> of descriptors it inherits, so that every open git makes
// in them goes through the very folder that was checked, whatever stands at its path by then
// (another process may swap `.git` for a link out of the project, or rename another repository's
// folder into its place). A place in a held folder (the object store, the index) is opened in
// that folder's handle, unless it is a link. The git folder, the common folder and the object
// store must be there; the index may be missing.
Result<HeldPlaces> hold_repository(const ProjectRoot& root, const std::vector<Place>& places, const std::string& top,
                                   const std::vector<std::string>& user_files) {
  HeldPlaces held;
  std::vector<int> fd_of(places.size(), -1);
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Place& place = places[i];
    std::optional<UniqueFd> opened;
    bool by_path = true;
    if (place.parent >= 0 && fd_of[place.parent] >= 0) {
      struct stat entry {};
      const int parent = fd_of[place.parent];
      const int looked = ::fstatat(parent, place.name, &entry, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      if (looked == 0 && !S_ISLNK(entry.st_mode)) {
        const int flags = place.folder ? O_PATH | O_DIRECTORY : O_RDONLY | O_NOCTTY | O_NONBLOCK;
        int fd = ::openat(parent, place.name, flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail(std::string(kChanged) + to_utf8_lossy(place.path));
        if (!place.folder && !S_ISREG(entry.st_mode)) {
          ::close(fd);
          return fail(std::string(kChanged) + to_utf8_lossy(place.path));
        }
        opened.emplace(fd);
        by_path = false;
      } else if (looked == ENOENT) {
        by_path = false;
      }
    }
    if (by_path) {
      auto found = open_place(root, place);
      if (!found) return fail(found.error());
      opened = std::move(*found);
    }
    if (!opened) {
      if (place.folder) return fail(std::string(kChanged) + to_utf8_lossy(place.path));
      continue;
    }
    fd_of[i] = opened->get();
    held.repo.env.emplace_back(place.variable, "/proc/self/fd/" + std::to_string(handed_fd(held.repo.held.size())));
    if (by_path) held.by_path.emplace_back(&place, opened->get());
    held.repo.held.push_back(std::move(*opened));
  }
  held.repo.env.emplace_back("GIT_WORK_TREE", top);
  std::vector<int> readable = {root.fd.get()};
  for (const auto& fd : held.repo.held) readable.push_back(fd.get());
  auto confinement = git_confinement(readable, user_files);
  if (!confinement) return fail(confinement.error());
  held.repo.confinement = std::move(*confinement);
  return held;
}

// Proves that the held places are those that the check looked at: each found by its path is
// found there again and is the same (device and inode), and git, given the held git folder alone,
// takes `top` for its work tree and the held common folder for its common folder (a git folder
// renamed into the place of the project's own names its own work tree, or none). git reads
// core.worktree only where it is not told the common folder.
Result<void> check_held(const ProjectRoot& root, const HeldPlaces& held, const std::string& top,
                        const WatchLimits& limits) {
  for (const auto& [place, fd] : held.by_path) {
    auto again = open_place(root, *place);
    if (!again) return fail(again.error());
    if (!*again || !same_identity((*again)->get(), fd)) return fail(std::string(kChanged) + to_utf8_lossy(place->path));
  }
  const Repository& repo = held.repo;
  Repository git_folder;
  int copy = ::fcntl(repo.held.front().get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error(errno));
  git_folder.held.emplace_back(copy);
  git_folder.env.push_back(repo.env.front());
  auto confinement = same_confinement(repo.confinement);
  if (!confinement) return fail(confinement.error());
  git_folder.confinement = std::move(*confinement);
  auto named = run_captured(root, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-common-dir"},
                            fixed_settings(), git_folder, kWorkTreeLimit, limits);
  if (!named) return fail(named.error());
  const std::string& said = named->stdout_bytes;
  const std::string common = said.starts_with(top + "\n") && said.ends_with('\n')
                                 ? said.substr(top.size() + 1, said.size() - top.size() - 2)
                                 : std::string();
  struct stat found {}, held_common {};
  if (named->exit_code != 0 || named->stdout_cut || common.empty() || common.find('\n') != std::string::npos ||
      ::stat(common.c_str(), &found) != 0 || ::fstat(repo.held[1].get(), &held_common) != 0 ||
      found.st_dev != held_common.st_dev || found.st_ino != held_common.st_ino) {
    return fail(std::string(kChanged) + to_utf8_lossy(held.by_path.front().first->path));
  }
  return {};
}

// The folder that a record in a git folder names (`gitdir: <path>` in a `.git` file, a path in
// `commondir`), opened by its path (relative paths from `base`); none where there is none.
std::optional<UniqueFd> named_folder(int at, const char* record, std::string_view prefix, const std::string& base) {
  int fd = ::openat(at, record, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_regular_file(fd, kWorkTreeLimit);
  ::close(fd);
  if (!text || !text->starts_with(prefix)) return std::nullopt;
  std::string path = text->substr(prefix.size());
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::nullopt;
  if (path.front() != '/') path = base + "/" + path;
  int folder = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::nullopt;
  return UniqueFd(folder);
}

// What the search for the repository may read, where the project root holds a `.git` of its own:
// the project, and where `.git` is a file, the git folder it names and the common folder that
// one's `commondir` names (outside the project for a linked worktree or a submodule; which of
// them git may go on reading is decided after).
// Where the root holds no `.git`, git looks in the folders above, and what it finds there is
// refused once it has named it: that search runs unconfined.
Result<Repository> discovery_repository(const ProjectRoot& root, const std::vector<std::string>& user_files) {
  Repository discovery;
  struct stat entry {};
  if (::fstatat(root.fd.get(), ".git", &entry, AT_SYMLINK_NOFOLLOW) != 0) return discovery;
  std::vector<int> readable = {root.fd.get()};
  std::vector<UniqueFd> named;
  std::optional<UniqueFd> git_dir;
  // A git folder in the project is read through the root's rule; one that a `.git` file names may
  // lie outside, and so may the common folder it borrows from (a linked worktree's).
  if (S_ISREG(entry.st_mode)) git_dir = named_folder(root.fd.get(), ".git", "gitdir: ", root.path);
  if (git_dir) {
    std::string base = "/proc/self/fd/" + std::to_string(git_dir->get());
    if (auto common = named_folder(git_dir->get(), "commondir", "", base)) named.push_back(std::move(*common));
    named.push_back(std::move(*git_dir));
  }
  for (const auto& fd : named) readable.push_back(fd.get());
  auto confinement = git_confinement(readable, user_files);
  if (!confinement) return fail(confinement.error());
  discovery.confinement = std::move(*confinement);
  return discovery;
}

Result<WorkTree> find_work_tree(const ProjectRoot& root, const WatchLimits& limits) {
  // Asked in the file system's root, where no repository is.
  auto system_root = open_project_root("/");
  if (!system_root) return fail(system_root.error());
  const auto user_files = user_configuration_files([&](std::vector<std::string> args) {
    return run_captured(*system_root, std::move(args), fixed_settings(), {}, kListingLimit, limits);
  });
  auto discovery = discovery_repository(root, user_files);
  if (!discovery) return fail(discovery.error());
  auto found = run_captured(
      root, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"},
      fixed_settings(), *discovery, kWorkTreeLimit, limits);
  if (!found) return fail(found.error());
  if (found->exit_code != 0) {
    // A confined git fails on an entry of its folder that leads out of the project: the check
    // names that entry.
    struct stat entry {};
    if (discovery->confinement && ::fstatat(root.fd.get(), ".git", &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(entry.st_mode)) {
      if (auto contained = check_git_folder(root, ".git", ".git"); !contained) return fail(contained.error());
    }
    return WorkTree{Repository{}, command_output(*found)};
  }
  // Three lines; a path that holds a line end cannot be told apart and is refused.
  std::vector<std::string> paths;
  std::string_view text = found->stdout_bytes;
  while (!text.empty() && paths.size() < 4) {
    auto newline = text.find('\n');
    if (newline == std::string_view::npos) break;
    paths.emplace_back(text.substr(0, newline));
    text.remove_prefix(newline + 1);
  }
  if (found->stdout_cut || paths.size() != 3 || !text.empty()) return fail("git did not name the repository's work tree");
  const std::string& top = paths[0];
  const std::string& git_dir = paths[1];
  const std::string& common_dir = paths[2];
  if (!below_root(root, top)) return fail("the repository's work tree is outside the project: " + to_utf8_lossy(top));
  auto outside = [](const std::string& folder) {
    return fail("the repository's git folder is outside the project: " + to_utf8_lossy(folder));
  };
  auto inside = below_root(root, git_dir);
  auto common = below_root(root, common_dir);
  if (inside && !common) return outside(common_dir);
  auto below = [](const std::optional<std::string>& folder, std::string_view name) -> std::optional<std::string> {
    if (!folder) return std::nullopt;
    return folder->empty() ? std::string(name) : *folder + "/" + std::string(name);
  };
  const std::vector<Place> places = {
      {"GIT_DIR", git_dir, inside, true},
      {"GIT_COMMON_DIR", common_dir, common, true},
      {"GIT_OBJECT_DIRECTORY", common_dir + "/objects", below(common, "objects"), true, 1, "objects"},
      {"GIT_INDEX_FILE", git_dir + "/index", below(inside, "index"), false, 0, "index"},
  };
  // A place that cannot be held (one that leads out of the project) fails the run, after the
  // check has had its say: it names the first entry that leads out.
  auto repo = hold_repository(root, places, top, user_files);
  if (inside) {
    // git follows links in its folder and borrows the object stores that alternates name.
    if (auto contained = check_git_folder(root, *inside, *common); !contained) return fail(contained.error());
  } else {
    std::string_view relative_top = top.size() > root.path.size() ? std::string_view(top).substr(
                                                                        root.path.size() + !root.path.ends_with('/'))
                                                                  : std::string_view();
    auto named = names_this_work_tree(root, git_dir, relative_top, *discovery, limits);
    if (!named) return fail(named.error());
    if (!*named) return outside(git_dir);
  }
  if (!repo) return fail(repo.error());
  if (auto held = check_held(root, *repo, top, limits); !held) return fail(held.error());
  return WorkTree{std::move(repo->repo), std::nullopt};
}

// Filter drivers run while git compares work-tree files. Every driver that any configuration
// names (the system's, the user's, the repository's, and what these include) is switched off: its
// clean, smudge and process commands emptied and it is not required. A driver of the user's own
// configuration is no exception: one such as git-lfs obeys settings of the repository
// (`lfs.extension.*` names programs to run).
// The listing is read whole: one that cannot be read (git fails, it is larger than the limit, it is
// not in git's form) fails the run, which then starts nothing more.
Result<ConfigEntries> filter_overrides(const ProjectRoot& root, const Repository& repo,
                                       const WatchLimits& limits) {
  auto listed = run_captured(root, {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}, fixed_settings(),
                             repo, kListingLimit, limits);
  if (!listed) return fail(listed.error());
  auto unreadable = [](std::string why) {
    return fail("could not read the repository's filter settings: " + std::move(why));
  };
  if (listed->stdout_cut) return unreadable("more than " + std::to_string(kListingLimit >> 20) + " MiB");
  // Exit code 1 with nothing listed: no filter is configured anywhere.
  if (listed->exit_code == 1 && listed->stdout_bytes.empty()) return ConfigEntries();
  if (listed->exit_code != 0) {
    std::string said = to_utf8_lossy(listed->stderr_bytes);
    said = said.substr(0, said.find('\n'));
    return unreadable(said.empty() ? "git config exited with " + std::to_string(listed->exit_code) : said);
  }
  // "filter.<name>.<variable>\0" for each entry; the name may itself hold dots and "=".
  std::set<std::string> drivers;
  std::string_view rest = listed->stdout_bytes;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    if (end == std::string_view::npos) return unreadable("an entry is not in git's form");
    std::string_view key = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto last_dot = key.rfind('.');
    if (!key.starts_with("filter.") || last_dot == std::string_view::npos || last_dot <= 7) continue;
    drivers.emplace(key.substr(7, last_dot - 7));
  }
  ConfigEntries overrides;
  for (const auto& name : drivers) {
    for (const char* variable : {"clean", "smudge", "process"}) overrides.emplace_back("filter." + name + "." + variable, "");
    overrides.emplace_back("filter." + name + ".required", "false");
  }
  return overrides;
}

// Whether `name`, a path as `git ls-files` writes it (in C quotes when it holds a special byte;
// quoting never changes a '/' or a '.'), leads out of the work tree: absolute, or with a ".."
// component. git takes an index entry's name as it is, so such an entry makes it read and show a
// file anywhere.
bool leads_out_of_work_tree(std::string_view name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  if (name.starts_with('/')) return true;
  while (!name.empty()) {
    auto slash = std::min(name.find('/'), name.size());
    if (name.substr(0, slash) == "..") return true;
    name.remove_prefix(std::min(slash + 1, name.size()));
  }
  return false;
}

// The bytes of a name that git wrote in C quotes (core.quotePath); a name without quotes is
// itself.
std::string unquoted(std::string_view name) {
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
  name = name.substr(1, name.size() - 2);
  static constexpr std::string_view kEscapes = "a\ab\bt\tn\nv\vf\fr\r\"\"\\\\";
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\' || i + 1 == name.size()) {
      out += name[i];
      continue;
    }
    const char c = name[++i];
    if (c >= '0' && c <= '7') {
      // Three octal digits: one byte.
      int value = 0;
      for (int digits = 0; digits < 3 && i < name.size() && name[i] >= '0' && name[i] <= '7'; ++digits, ++i) {
        value = value * 8 + (name[i] - '0');
      }
      --i;
      out += static_cast<char>(value);
      continue;
    }
    bool known = false;
    for (std::size_t k = 0; k + 1 < kEscapes.size(); k += 2) {
      if (kEscapes[k] == c) {
        out += kEscapes[k + 1];
        known = true;
        break;
      }
    }
    if (!known) out += c;
  }
  return out;
}

// Proves that no entry of the index that the run compares with the work tree names a path out of
// it (the index is a file in the project, which may come from anywhere), and gives the names of
// its gitlinks (submodules' commits). The entries are read a line at a time, their names quoted
// (core.quotePath), so that every byte is seen whatever their size in all.
Result<std::vector<std::string>> check_index_names(const ProjectRoot& root, const ConfigEntries& settings,
                                                   const Repository& repo, const WatchLimits& limits) {
  // A name longer than this cannot be opened (the system's path limit is far below it).
  constexpr std::size_t kNameLimit = 65536;
  // The gitlinks' names go on the command line of the run; their sum stays well below its limit.
  constexpr std::size_t kGitlinkBytes = std::size_t{256} << 10;
  auto child = start_git(root, {"-c", "core.quotePath=true", "ls-files", "--cached", "--full-name", "--stage"}, settings,
                         repo, limits);
  if (!child) return fail(child.error());
  std::optional<std::string> outside;
  std::set<std::string> gitlinks;
  std::size_t gitlink_bytes = 0;
  bool malformed = false;
  std::string said;
  auto watched = watch_lines(
      *child,
      [&](OutputStream stream, std::string&& line) {
        if (stream == OutputStream::stderr_stream) {
          if (said.empty()) said = std::move(line);
          return true;
        }
        // "<mode> <object> <stage>\t<name>"
        auto tab = line.find('\t');
        if (tab == std::string::npos) {
          malformed = true;
          return false;
        }
        std::string_view name = std::string_view(line).substr(tab + 1);
        if (line.size() >= kNameLimit || leads_out_of_work_tree(name)) {
          outside = std::string(name);
          return false;
        }
        if (line.starts_with("160000 ") && gitlinks.insert(unquoted(name)).second) gitlink_bytes += line.size();
        return gitlink_bytes <= kGitlinkBytes;
      },
      limits);
  if (!watched) return fail(watched.error());
  if (outside) {
    return fail("the repository's index names a path outside its work tree: " +
                std::string(cut_at_char_boundary(*outside, 4096)));
  }
  if (malformed) return fail("could not read the repository's index: an entry is not in git's form");
  if (gitlink_bytes > kGitlinkBytes) return fail("could not read the repository's index: too many submodules");
  if (watched->end == WatchEnd::cancelled) return fail(std::string(kGitCancelled));
  if (watched->end == WatchEnd::timed_out) return fail(std::string(kGitTimedOut));
  if (watched->exit_code != 0) {
    return fail("could not read the repository's index: " +
                (said.empty() ? "git ls-files exited with " + std::to_string(watched->exit_code) : said));
  }
  return std::vector<std::string>(gitlinks.begin(), gitlinks.end());
}

}  // namespace

void set_git_confinement(bool on) { confining = on; }

Json command_result_json(const CommandOutput& output) {
  return Json{{"exitCode", output.exit_code}, {"stderr", output.stderr_text}, {"stdout", output.stdout_text}};
}

Result<CommandOutput> run_git(std::string_view project_root, const std::vector<std::string>& args,
                              const WatchLimits& limits) {
  if (!find_program("git")) return fail(std::string(kProgramNotFound));
  auto root = open_project_root(project_root);
  if (!root) return fail(root.error());
  ConfigEntries settings = fixed_settings();
  Repository repo;
  std::vector<std::string> gitlinks;
  // `branch` reads the repository's HEAD: it runs only where the repository is the project's own.
  static const std::set<std::string_view> kReadsNoFiles = {"config", "rev-parse"};
  if (args.empty() || !kReadsNoFiles.contains(args[0])) {
    auto work_tree = find_work_tree(*root, limits);
    if (!work_tree) return fail(work_tree.error());
    if (work_tree->failure) return *work_tree->failure;
    repo = std::move(work_tree->repo);
    auto overrides = filter_overrides(*root, repo, limits);
    if (!overrides) return fail(overrides.error());
    for (auto& entry : *overrides) settings.push_back(std::move(entry));
    if (!args.empty() && (args[0] == "diff" || args[0] == "status")) {
      auto named = check_index_names(*root, settings, repo, limits);
      if (!named) return fail(named.error());
      gitlinks = std::move(*named);
    }
  }
  std::vector<std::string> argv;
  const bool diff = !args.empty() && args[0] == "diff";
  const bool has_no_ext_diff = std::find(args.begin(), args.end(), "--no-ext-diff") != args.end();
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i]);
    if (i != 0) continue;
    // No external diff program and no textconv driver; the caller's own --no-ext-diff is not repeated.
    if (diff && !has_no_ext_diff) argv.emplace_back("--no-ext-diff");
    if (diff) argv.emplace_back("--no-textconv");
    // Submodules are not looked at: looking into one's work tree would run git there, under its
    // own configuration, and even comparing its commit reads the repository that its `.git`
    // names, which may be any repository (the gitlink and the `.git` file are the project's).
    if (args[i] == "diff" || args[i] == "status") argv.emplace_back("--ignore-submodules=all");
  }
  // Nor are their folders: even with that, git reads the HEAD (and refs and configuration) of the
  // repository that a gitlink's `.git` names to compare its commit, so the gitlinks are left out
  // of the paths looked at (their commits are not shown either way).
  if (!gitlinks.empty() && std::find(argv.begin(), argv.end(), "--") == argv.end()) argv.emplace_back("--");
  for (const auto& name : gitlinks) argv.push_back(":(exclude,literal)" + name);
  auto captured = run_captured(*root, std::move(argv), settings, repo, kKeepBytes, limits);
  if (!captured) return fail(captured.error());
  return command_output(*captured);
}

}  // namespace quarrin
