// Child processes: a supervisor per child (a small program of our own that ends the whole tree
// beneath it), exit reports through a socket, and the line-by-line reading of piped output.
//
// How a child starts: the application starts the supervisor with posix_spawn (no copy of the
// application's memory), in the child's working directory, with the child's environment and
// standard streams; the supervisor makes itself a child subreaper and starts the program (see
// supervisor/supervisor.cpp for its channels). The application is a child subreaper too: when a
// supervisor vanishes (killed from inside its own tree), what it leaves comes here, and the
// handle ends that tree itself (its session, and what lies beneath it) and reaps only those.
// No wait on a tree is unbounded: a tree that does not end within kKillWait is left to its
// supervisor only when what is left refuses our signals (the supervisor waits for it, and a
// thread of ours reaps the supervisor when it is done); a supervisor that still holds anything
// else by then is killed, and the tree it leaves is ended here. A quit ends every live tree. Where
// the system allows it, each tree lives in namespaces of its own (see the supervisor): nothing in
// it can reach its supervisor, the tree ends whole with it, and what is ended here finds nothing
// left; the pids the handle gives are this process's all the same.
#include "tools/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/own_environment.hpp"
#include "base/utf8.hpp"
#include "tools/call_threads.hpp"
#include "tools/supervisor/process_tree.hpp"

extern char** environ;

namespace quarrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
// The supervisor's file name, beside the application's executable.
constexpr std::string_view kSupervisorName = "proc-warden";
// How long ending a tree may take before the call goes on without it.
constexpr std::chrono::milliseconds kKillWait{1000};
// How long what a lost supervisor left is still ended after the call has gone on without it.
constexpr std::chrono::milliseconds kLeftoverWait{60000};
// While a tree is ended, how often its supervisor is looked at (it may have been stopped again).
constexpr int kSupervisorCheckMs = 10;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Milliseconds until `deadline` for poll(), capped at `cap` (-1: no cap and no deadline).
int poll_timeout(std::optional<Clock::time_point> deadline, int cap) {
  if (!deadline) return cap;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  long long ms = left + 1;
  if (cap >= 0 && ms > cap) ms = cap;
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Reads exactly `size` bytes unless the pipe ends first; the number of bytes read.
std::size_t read_full(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, bytes + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return got;
}

// Blocks SIGPIPE on this thread while alive; a SIGPIPE raised meanwhile is taken and dropped.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      timespec zero{0, 0};
      sigset_t pending;
      sigpending(&pending);
      while (sigismember(&pending, SIGPIPE) == 1) {
        if (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno != EINTR) break;
        sigpending(&pending);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// ---- The supervisor ------------------------------------------------------------------------------

// Where the supervisor is: beside the running executable; a program run from the build folder
// also finds it where the build put it. Empty when it is nowhere.
const std::string& supervisor_path() {
  static const std::string path = [] {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    std::string beside = (self.parent_path() / kSupervisorName).string();
    if (is_executable_file(beside)) return beside;
#if defined(QUARRIN_BUILD_DIR) && defined(QUARRIN_BUILD_SUPERVISOR)
    if (self.string().starts_with(QUARRIN_BUILD_DIR "/") && is_executable_file(QUARRIN_BUILD_SUPERVISOR)) {
      return std::string(QUARRIN_BUILD_SUPERVISOR);
    }
#endif
    return std::string();
  }();
  return path;
}

// The start of a process that is ours to reap (a zombie is still there); 0 when unknown.
unsigned long long start_of(pid_t pid) {
  ProcessEntry entry;
  return read_process(pid, entry) ? entry.start : 0;
}

// The supervisors that are still ours: started and not yet reaped. Another call's supervisor is a
// child of ours in a session of its own, like what a dead supervisor left here, and must never be
// taken for it. A start holds the lock from the spawn to the record, and a reap from the moment
// the supervisor is reaped to the moment its record goes, so no scan that asks under the lock sees
// a supervisor unrecorded, nor a number that has since passed to another process.
std::mutex& supervisors_lock() {
  static std::mutex lock;
  return lock;
}
// What a quit needs of a live call: the application's end of its control socket (-1 once the
// handle has closed it; closed only under the lock, so that the number is never another file's
// while recorded here), its child (the session of the tree; -1 until named) and its start.
struct LiveCall {
  int control_fd = -1;
  pid_t child = -1;
  unsigned long long start = 0;
};
std::unordered_map<pid_t, LiveCall>& live_supervisors() {
  static std::unordered_map<pid_t, LiveCall> calls;
  return calls;
}
// Set by end_all_processes: from then on no call starts.
bool quitting = false;

// Closes the handle's end of the control socket of `supervisor`, which tells it to end the tree.
void close_control(pid_t supervisor, int& fd) {
  if (fd < 0) return;
  std::lock_guard lock(supervisors_lock());
  auto call = live_supervisors().find(supervisor);
  if (call != live_supervisors().end() && call->second.control_fd == fd) call->second.control_fd = -1;
  close_fd(fd);
}

// Waits for supervisor `pid` to end, then reaps it and drops its record together; its status.
int reap_supervisor(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(supervisors_lock());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  live_supervisors().erase(pid);
  return status;
}

// Whether a child of ours is stopped (or held by a tracer) right now.
bool is_stopped(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  const char* paren = std::strrchr(text, ')');
  return paren && paren[1] == ' ' && (paren[2] == 'T' || paren[2] == 't');
}

// Reads one of the reports that the supervisor gives at the start into `value`; the bytes read
// (fewer than an int: the socket ended). The program runs as the supervisor's child before the
// second report is written, and may stop its parent: a supervisor found stopped is continued,
// and one that is still found stopped kKillWait after the first time is killed, so that no
// command can hold the start.
std::size_t read_start_report(int fd, pid_t supervisor, int& value) {
  std::optional<Clock::time_point> give_up;
  while (true) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, kSupervisorCheckMs);
    if (ready < 0 && errno != EINTR) return 0;
    if (ready > 0) return read_full(fd, &value, sizeof value);
    if (ready == 0 && is_stopped(supervisor)) {
      if (!give_up) give_up = Clock::now() + kKillWait;
      ::kill(supervisor, Clock::now() < *give_up ? SIGCONT : SIGKILL);
    }
  }
}

// Ends a tree whose supervisor (started at `supervisor_start`) is gone, round by round as the
// supervisor would: every process of the child's session, every process that re-parented here
// from the supervisor (a child of ours in another session than ours, started after the
// supervisor: the application's own children stay in its session), and every process beneath one
// of them. Reaps those of them that are children of ours, and nothing else. Returns by `deadline`;
// what is found is signalled at least once however late that is, and what still runs at the
// deadline (a busy machine, a tree that keeps growing) is ended on a thread of its own, so that
// the call keeps its bound and the tree still ends. Members are known by number and start: a
// member that ended and was reaped elsewhere leaves its number free for another process.
void end_orphaned_tree(pid_t session, unsigned long long supervisor_start, Clock::time_point deadline,
                       std::unordered_map<pid_t, unsigned long long> members = {}, bool in_background = false) {
  pid_t self = ::getpid();
  pid_t own_session = ::getsid(0);
  int pause_ms = 1;
  bool last_look = false;
  while (true) {
    auto table = scan_processes();
    std::unique_lock lock(supervisors_lock());
    auto is_member = [&](const ProcessEntry& entry) {
      if (live_supervisors().contains(entry.pid)) return false;  // another call's
      auto member = members.find(entry.pid);
      return entry.sid == session || (member != members.end() && member->second == entry.start) ||
             (entry.ppid == self && entry.sid != own_session && supervisor_start > 0 &&
              entry.start >= supervisor_start);
    };
    for (const auto& entry : table) {
      if (entry.zombie && entry.ppid == self && is_member(entry) && ::waitpid(entry.pid, nullptr, WNOHANG) > 0) {
        members.erase(entry.pid);  // its number may be another process's from now on
      }
    }
    auto tree = tree_of(table, is_member);
    lock.unlock();
    if (tree.empty()) {
      // Once more after a moment, for the ended members that were still on their way here.
      if (last_look || Clock::now() >= deadline) return;
      last_look = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    last_look = false;
    for (pid_t pid : tree) {
      auto entry = std::find_if(table.begin(), table.end(), [pid](const ProcessEntry& e) { return e.pid == pid; });
      if (entry != table.end()) members[pid] = entry->start;
    }
    KillRound round = stop_then_kill(tree);
    // What is left refuses our signals: nothing here can end it.
    if (in_background && round.killed == 0) return;
    if (Clock::now() >= deadline) {
      if (in_background || round.killed == 0) return;
      if (start_call_thread([=] { end_orphaned_tree(session, supervisor_start, Clock::now() + kLeftoverWait, members, true); })) {
        return;
      }
      // No thread to be had: the rest is ended here, within the longer bound.
      deadline = Clock::now() + kLeftoverWait;
      in_background = true;
    }
    pause_ms = round.killed > 0 ? 1 : std::min(pause_ms * 2, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

// Waits for a supervisor that is still ending its tree, on a thread of its own, and reaps it. With
// no thread to be had, the supervisor is killed and what it leaves is ended here.
void reap_later(pid_t supervisor, pid_t session) {
  unsigned long long started = start_of(supervisor);
  auto reap = [supervisor, session, started] {
    int status = reap_supervisor(supervisor);
    if (WIFSIGNALED(status)) end_orphaned_tree(session, started, Clock::now() + kKillWait);
  };
  if (start_call_thread(reap)) return;
  ::kill(supervisor, SIGKILL);
  reap();
}

// What the supervisor is started with: its own argument vector (its name alone), the child's
// environment, and the program's path and argument vector as NUL-ended texts for its arguments
// descriptor (so that no pattern in a command's text matches the supervisor's command line).
struct ExecImage {
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string arguments;
};

// Whether children get namespaces of their own where the system allows them (set_own_namespaces).
std::atomic<bool> own_namespaces{true};

ExecImage make_image(const ProcessOptions& options, std::string program) {
  ExecImage image;
  // A confined child runs only the programs its confinement lets it (git and its own helpers), so
  // nothing in it can hold its supervisor; and a new mount namespace would leave the handed folders
  // unreachable from its root, so that git, which may not climb out of them, cannot name its work
  // tree. It keeps the application's namespaces.
  image.arguments = own_namespaces && options.confine_fd < 0 ? "1" : "0";
  image.arguments += '\0';
  // A confinement goes after the handed descriptors, marked by a "c" after their count.
  image.arguments += std::to_string(options.handed_fds.size() + (options.confine_fd >= 0));
  if (options.confine_fd >= 0) image.arguments += 'c';
  image.arguments += '\0';
  image.arguments += std::move(program);
  image.arguments += '\0';
  image.arguments += options.program;
  image.arguments += '\0';
  for (const auto& arg : options.args) {
    image.arguments += arg;
    image.arguments += '\0';
  }
  std::vector<std::string> env_strings;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const auto& pair) { return pair.first == name; });
    bool unset = std::find(options.env_unset.begin(), options.env_unset.end(), name) != options.env_unset.end();
    if (!replaced && !unset && !kept_from_children(name)) env_strings.emplace_back(text);
  }
  for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
  image.strings.reserve(1 + env_strings.size());
  image.strings.emplace_back(kSupervisorName);
  std::size_t argc = image.strings.size();
  for (auto& entry : env_strings) image.strings.push_back(std::move(entry));
  for (std::size_t i = 0; i < image.strings.size(); ++i) {
    (i < argc ? image.argv : image.envp).push_back(image.strings[i].data());
  }
  image.argv.push_back(nullptr);
  image.envp.push_back(nullptr);
  return image;
}

constexpr int kSupervisorFds = 6;  // 0-2 the child's streams, 3 control, 4 report, 5 arguments

// Moves `fd` above the supervisor's fixed descriptors, so that placing one descriptor there never
// overwrites another that is still to be placed.
bool raise_fd(int& fd) {
  if (fd >= kSupervisorFds) return true;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kSupervisorFds);
  int saved = errno;
  ::close(fd);
  fd = high;
  errno = saved;
  return high >= 0;
}

bool make_pipe(std::array<int, 2>& ends) {
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return false;
  return raise_fd(ends[0]) && raise_fd(ends[1]);
}

// The supervisor's channels are sockets: unlike a pipe, a socket cannot be opened again through
// /proc/<pid>/fd, so no process of the tree can hold a second end of one.
bool make_channel(std::array<int, 2>& ends) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) return false;
  return raise_fd(ends[0]) && raise_fd(ends[1]);
}

// Whether a process beneath `supervisor` still runs that it could have ended: one that we may
// signal (what refuses our signals refuses the supervisor's too, and is its to wait for).
bool holds_what_it_could_end(pid_t supervisor) {
  auto tree = tree_of(scan_processes(), [supervisor](const ProcessEntry& entry) { return entry.ppid == supervisor; });
  return std::any_of(tree.begin(), tree.end(), [](pid_t pid) { return ::kill(pid, 0) == 0; });
}

// An unlinked memory file that holds `bytes`, read from its start; -1 with errno on failure.
int memory_file(const std::string& bytes) {
  int fd = ::memfd_create("arguments", MFD_CLOEXEC);
  if (fd < 0 || !raise_fd(fd)) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// The supervisor's descriptors and directory, set between its start and its exec.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

  // `fd` at `target`, or /dev/null opened with `null_flags` when `fd` is -1.
  int place(int fd, int target, int null_flags) {
    if (fd < 0) return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", null_flags, 0);
    return posix_spawn_file_actions_adddup2(&actions_, fd, target);
  }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

// ---- Finding and starting ------------------------------------------------------------------------

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

void become_child_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void become_non_dumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void set_own_namespaces(bool on) { own_namespaces = on; }

void end_all_processes() {
  struct Ending {
    pid_t supervisor;
    LiveCall call;
    bool killed = false;
  };
  std::vector<Ending> ending;
  {
    std::lock_guard lock(supervisors_lock());
    quitting = true;
    for (auto& [pid, call] : live_supervisors()) {
      // The end of file that closing would give, while the handle keeps its descriptor.
      if (call.control_fd >= 0) ::shutdown(call.control_fd, SHUT_RDWR);
      ::kill(pid, SIGCONT);
      ending.push_back({pid, call});
    }
  }
  // Each supervisor ends its tree and exits; one found stopped again, or still running at the
  // bound, is killed. A record that is still there is a supervisor not yet reaped, so its number
  // is its own while the lock is held.
  auto bound = Clock::now() + kKillWait;
  auto last = bound + kKillWait;  // for the killed ones to be gone
  while (Clock::now() < last) {
    bool running = false;
    {
      std::lock_guard lock(supervisors_lock());
      for (auto& e : ending) {
        if (!live_supervisors().contains(e.supervisor)) continue;
        ProcessEntry entry;
        if (!read_process(e.supervisor, entry) || entry.zombie) {
          // Gone and not yet reaped: one killed (also long before, in a call that no one looks
          // at) has left what it held here.
          siginfo_t info{};
          if (::waitid(P_PID, static_cast<id_t>(e.supervisor), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == e.supervisor && info.si_code != CLD_EXITED) {
            e.killed = true;
          }
          continue;
        }
        running = true;
        if (Clock::now() >= bound || is_stopped(e.supervisor)) {
          ::kill(e.supervisor, SIGKILL);
          e.killed = true;
        }
      }
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSupervisorCheckMs));
  }
  // What a killed supervisor left has come here: its child's session and what lies beneath.
  auto leave_by = Clock::now() + kKillWait;
  for (const auto& e : ending) {
    if (e.killed) end_orphaned_tree(e.call.child, e.call.start, leave_by);
  }
  // The threads that calls left (reaps, the rest of a tree, a server given up) end with them, or
  // the program would go while they still end what would otherwise outlive it: each keeps a bound
  // of its own, the longest being that for the rest of a tree, so the quit waits for them to be
  // done within that bound.
  wait_for_call_threads(Clock::now() + kLeftoverWait + kKillWait);
}

void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one; anything else is not ours to keep.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

Result<ChildProcess> spawn_process(const ProcessOptions& options) {
  auto program = find_program(options.program);
  if (!program) return fail(std::string(kProgramNotFound));
  const std::string& supervisor_program = supervisor_path();
  if (supervisor_program.empty()) return fail("the process supervisor (" + std::string(kSupervisorName) + ") was not found");
  ExecImage image = make_image(options, std::move(*program));

  std::vector<int> to_hand = options.handed_fds;
  if (options.confine_fd >= 0) to_hand.push_back(options.confine_fd);
  if (to_hand.size() > kMostHandedFds) return fail(os_error(EMFILE));
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1}, control{-1, -1}, report{-1, -1};
  int arguments = -1;
  // Copies of the handed descriptors above every place they go to, so that placing one never
  // overwrites another that is still to be placed.
  std::vector<int> handed;
  auto close_all = [&] {
    for (auto* pair : {&in, &out, &err, &control, &report}) {
      close_fd((*pair)[0]);
      close_fd((*pair)[1]);
    }
    close_fd(arguments);
    for (int& fd : handed) close_fd(fd);
  };
  for (int fd : to_hand) {
    handed.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, handed_fd(to_hand.size())));
    if (handed.back() < 0) {
      int saved = errno;
      close_all();
      return fail(os_error(saved));
    }
  }
  if ((options.stdin_mode == StdinMode::pipe && !make_pipe(in)) ||
      (options.stdout_mode == OutputMode::pipe && !make_pipe(out)) ||
      (options.stderr_mode == OutputMode::pipe && !make_pipe(err)) || !make_channel(control) || !make_channel(report) ||
      (arguments = memory_file(image.arguments)) < 0) {
    int saved = errno;
    close_all();
    return fail(os_error(saved));
  }

  SpawnActions actions;
  int error = 0;
  auto add = [&](int result) {
    if (!error) error = result;
  };
  if (options.cwd_fd >= 0) {
    add(posix_spawn_file_actions_addfchdir_np(actions.get(), options.cwd_fd));
  } else if (!options.cwd.empty()) {
    add(posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str()));
  }
  add(actions.place(in[0], 0, O_RDONLY));
  add(actions.place(out[1], 1, O_WRONLY));
  add(actions.place(err[1], 2, O_WRONLY));
  add(actions.place(control[0], 3, 0));
  add(actions.place(report[1], 4, 0));
  add(actions.place(arguments, 5, 0));
  for (std::size_t i = 0; i < handed.size(); ++i) add(actions.place(handed[i], handed_fd(i), 0));
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  add(posix_spawnattr_setsigmask(&attributes, &signals));
  sigfillset(&signals);
  add(posix_spawnattr_setsigdefault(&attributes, &signals));
  add(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  pid_t supervisor = -1;
  if (!error) {
    std::lock_guard lock(supervisors_lock());
    if (quitting) {
      error = ECANCELED;
    } else {
      error = ::posix_spawn(&supervisor, supervisor_program.c_str(), actions.get(), &attributes, image.argv.data(),
                            image.envp.data());
    }
    if (!error) live_supervisors().emplace(supervisor, LiveCall{control[1], -1, start_of(supervisor)});
  }
  posix_spawnattr_destroy(&attributes);
  if (error) {
    close_all();
    return fail(error == ECANCELED ? Error{"the application is quitting", nullptr} : os_error(error));
  }

  ChildProcess child;
  child.supervisor_pid_ = supervisor;
  child.control_fd_ = std::exchange(control[1], -1);
  child.report_fd_ = std::exchange(report[0], -1);
  child.stdin_fd_ = std::exchange(in[1], -1);
  child.stdout_fd_ = std::exchange(out[0], -1);
  child.stderr_fd_ = std::exchange(err[0], -1);
  close_all();  // the child's ends, which only the supervisor and the child keep

  // The supervisor reports the child's pid, then whether its exec failed.
  int started = 0, exec_error = 0;
  if (read_start_report(child.report_fd_, supervisor, started) != sizeof started) {
    // The supervisor went before it named the child, which may have run (and killed it) already:
    // what it left came here and is ended.
    child.supervisor_gone();
    return fail(std::string(kSupervisorLost));
  }
  if (started <= 0) {
    // `child` ends the supervisor when it goes.
    return fail(started < 0 ? os_error(-started) : Error{"failed to start the process supervisor", nullptr});
  }
  child.pid_ = started;
  {
    std::lock_guard lock(supervisors_lock());
    auto call = live_supervisors().find(supervisor);
    if (call != live_supervisors().end()) call->second.child = started;
  }
  if (read_start_report(child.report_fd_, supervisor, exec_error) != sizeof exec_error) {
    child.supervisor_gone();
    return fail(std::string(kSupervisorLost));
  }
  if (exec_error != 0) return fail(os_error(exec_error));
  return child;
}

// ---- The child handle ----------------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  release();
  pid_ = std::exchange(other.pid_, -1);
  supervisor_pid_ = std::exchange(other.supervisor_pid_, -1);
  control_fd_ = std::exchange(other.control_fd_, -1);
  report_fd_ = std::exchange(other.report_fd_, -1);
  stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  stdout_fd_ = std::exchange(other.stdout_fd_, -1);
  stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  supervisor_lost_ = std::exchange(other.supervisor_lost_, false);
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  kill_tree();
  reset_fds();
  pid_ = -1;
  exit_code_.reset();
  supervisor_lost_ = false;
}

void ChildProcess::reset_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_control(supervisor_pid_, control_fd_);
  close_fd(report_fd_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

void ChildProcess::supervisor_gone(std::optional<std::chrono::steady_clock::time_point> deadline) {
  close_fd(report_fd_);
  if (supervisor_pid_ <= 0) return;
  // The report socket ends while the supervisor exits; once it is reaped, everything it left has
  // re-parented (here, or to a subreaper above).
  unsigned long long started = start_of(supervisor_pid_);
  int status = reap_supervisor(supervisor_pid_);
  supervisor_pid_ = -1;
  if (!exit_code_ || WIFSIGNALED(status)) {
    supervisor_lost_ = !exit_code_;
    // The child's session is unknown when the supervisor went before it named the child; what
    // re-parented here is found all the same.
    end_orphaned_tree(pid_ > 0 ? pid_ : -1, started, deadline.value_or(Clock::now() + kKillWait));
  }
}

void ChildProcess::take_report(int timeout_ms) {
  if (exit_code_ || report_fd_ < 0) return;
  pollfd entry{report_fd_, POLLIN, 0};
  int ready = ::poll(&entry, 1, timeout_ms);
  if (ready < 0 || (ready == 0 && timeout_ms >= 0) || !entry.revents) return;
  int code = 0;
  if (read_full(report_fd_, &code, sizeof code) == sizeof code) {
    exit_code_ = code;
    return;
  }
  // The supervisor went without a report: killed from outside, the child with it.
  supervisor_gone();
}

std::optional<int> ChildProcess::try_wait() {
  take_report(0);
  return exit_code_;
}

Result<int> ChildProcess::wait() {
  while (!exit_code_ && report_fd_ >= 0) take_report(-1);
  if (exit_code_) return *exit_code_;
  if (supervisor_lost_) return fail(std::string(kSupervisorLost));
  return fail("no child process to wait for");
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!exit_code_ && report_fd_ >= 0) {
    int wait_ms = poll_timeout(deadline, -1);
    take_report(wait_ms);
    if (Clock::now() >= deadline) break;
  }
  return exit_code_;
}

void ChildProcess::kill_tree() {
  if (supervisor_pid_ <= 0) return;
  close_control(supervisor_pid_, control_fd_);
  ::kill(supervisor_pid_, SIGCONT);  // a supervisor stopped from inside its tree goes on
  // The report socket ends when the supervisor has ended the tree and exits; a report of the
  // child's exit may come first. A supervisor that is found stopped again (a process of its tree
  // keeps stopping it) could never end the tree: it is killed, its child goes with it, and what it
  // leaves comes here and is ended within the same bound.
  auto deadline = Clock::now() + kKillWait;
  while (report_fd_ >= 0) {
    int wait_ms = poll_timeout(deadline, kSupervisorCheckMs);
    pollfd entry{report_fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && Clock::now() < deadline) {
      if (is_stopped(supervisor_pid_)) ::kill(supervisor_pid_, SIGKILL);
      continue;
    }
    if (ready <= 0) break;
    int code = 0;
    if (read_full(report_fd_, &code, sizeof code) != sizeof code) {
      supervisor_gone(deadline);
      return;
    }
    if (!exit_code_) exit_code_ = code;
  }
  // No supervisor is trusted past the bound: one that still holds what it could have ended (it
  // never heard the end, or cannot act on it) is killed, and what it leaves is ended here.
  if (report_fd_ >= 0 && holds_what_it_could_end(supervisor_pid_)) {
    ::kill(supervisor_pid_, SIGKILL);
    supervisor_gone(Clock::now() + kKillWait);
    return;
  }
  // What does not end (it refuses our signals) is the supervisor's to wait for; it is reaped later.
  close_fd(report_fd_);
  reap_later(std::exchange(supervisor_pid_, -1), pid_);
}

// ---- Pipes and wake-ups --------------------------------------------------------------------------

Result<void> write_to_pipe(int fd, std::string_view data, std::optional<Clock::time_point> deadline,
                           int cancel_fd) {
  if (fd < 0) return fail(os_error(EPIPE));
  SigpipeGuard guard;
  int flags = ::fcntl(fd, F_GETFL);
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(os_error(errno));
    pollfd entries[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
    int timeout = poll_timeout(deadline, -1);
    if (deadline && timeout == 0) return fail("timed out writing to the child process");
    int ready = ::poll(entries, cancel_fd >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) return fail(os_error(errno));
    if (cancel_fd >= 0 && entries[1].revents) return fail("writing to the child process was cancelled");
    if (entries[0].revents & (POLLERR | POLLHUP)) return fail(os_error(EPIPE));
  }
  return {};
}

struct CancelWaker::State {
  std::mutex mutex;
  int fd = -1;
};

CancelWaker::CancelWaker(const CancellationToken& token) : token_(token), state_(std::make_shared<State>()) {
  state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::weak_ptr<State> weak = state_;
  subscription_ = token_.subscribe([weak] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (state->fd >= 0) {
      std::uint64_t one = 1;
      (void)!::write(state->fd, &one, sizeof one);
    }
  });
}

CancelWaker::~CancelWaker() {
  token_.unsubscribe(subscription_);
  std::lock_guard lock(state_->mutex);
  close_fd(state_->fd);
}

int CancelWaker::fd() const { return state_->fd; }

// ---- Lines ---------------------------------------------------------------------------------------

std::string_view stream_name(OutputStream stream) {
  return stream == OutputStream::stdout_stream ? "stdout" : "stderr";
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string&&)>& on_line) {
  while (!bytes.empty()) {
    auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(bytes);
      while (pending_.size() > max_line_) {
        // A part that ends on a character boundary, unless the bytes there are not UTF-8 at all.
        std::size_t cut = max_line_;
        while (cut > 0 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) cut = max_line_;
        std::string part = pending_.substr(0, cut);
        pending_.erase(0, cut);
        on_line(std::move(part));
      }
      return;
    }
    pending_.append(bytes.substr(0, newline));
    bytes.remove_prefix(newline + 1);
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    std::string line = std::move(pending_);
    pending_.clear();
    on_line(std::move(line));
  }
}

void LineSplitter::finish(const std::function<void(std::string&&)>& on_line) {
  if (pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  on_line(std::move(line));
}

namespace {

// The bytes waiting in pipe `fd` now.
std::size_t bytes_waiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
}

// What is still owed of the `owed` bytes noted at the exit: no more than pipe `fd` holds now, for
// another reader of the pipe (a process left behind that opened its read end) may have taken them.
std::size_t still_owed(int fd, std::size_t owed) { return owed > 0 ? std::min(owed, bytes_waiting(fd)) : 0; }

// How a watch ended; with `end` exited and no code, no report of the exit can come any more (it
// was taken before, or the handle was ended): the handle knows what became of the child.
struct WatchOutcome {
  WatchEnd end = WatchEnd::exited;
  std::optional<int> exit_code;
};

// The one loop that watches a child, for both readers of its output: reads its piped stdout (0)
// and stderr (1) a chunk at a time and hands each chunk to `on_bytes`, and each stream's end to
// `on_end` (either returns false: stop), until the child exits, the token is cancelled, the
// deadline passes or the reader stops. Once the exit is taken it is the result: what the pipes
// held then is read whole, however slowly the reader takes it, and what comes after for the grace
// only (a process left behind may hold the pipes); neither the token nor the deadline turns it
// into another end. At that end `on_end` is called for a stream that is still held too. Each
// round reads at most one chunk per stream, so the stop, the token, the deadline and the end of
// the grace are looked at again after a bounded amount of output. A supervisor that vanished is
// kSupervisorLost. The caller decides what becomes of a child that still runs.
Result<WatchOutcome> watch_child(ChildProcess& child, const WatchLimits& limits,
                                 const std::function<bool(int, std::string_view)>& on_bytes,
                                 const std::function<bool(int)>& on_end) {
  struct Stream {
    int fd;
    std::size_t owed = 0;  // bytes that the pipe held when the exit was taken, not yet read
  };
  std::array<Stream, 2> streams{Stream{child.stdout_fd()}, Stream{child.stderr_fd()}};
  std::optional<CancelWaker> waker;
  if (limits.cancel) waker.emplace(*limits.cancel);
  std::optional<int> exit_code;
  std::optional<Clock::time_point> grace_end;
  char buffer[kReadChunk];
  while (true) {
    if (!exit_code) {
      exit_code = child.try_wait();
      if (child.supervisor_lost()) return fail(std::string(kSupervisorLost));
      if (exit_code) {
        grace_end = Clock::now() + limits.exit_grace;
        for (auto& s : streams) {
          if (s.fd >= 0) s.owed = bytes_waiting(s.fd);
        }
      } else if (child.exit_fd() < 0) {
        return WatchOutcome{WatchEnd::exited, std::nullopt};
      } else if (limits.cancel && limits.cancel->is_cancelled()) {
        return WatchOutcome{WatchEnd::cancelled, std::nullopt};
      } else if (limits.deadline && Clock::now() >= *limits.deadline) {
        return WatchOutcome{WatchEnd::timed_out, std::nullopt};
      }
    }
    bool any_open = false;
    bool owed = false;
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      any_open = true;
      s.owed = still_owed(s.fd, s.owed);
      owed = owed || s.owed > 0;
    }
    if (exit_code && (!any_open || (Clock::now() >= *grace_end && !owed))) {
      for (int i = 0; i < 2; ++i) {
        if (streams[i].fd >= 0) (void)on_end(i);
      }
      return WatchOutcome{WatchEnd::exited, exit_code};
    }

    std::array<pollfd, 4> entries{};
    std::array<int, 2> owners{};
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0) continue;
      owners[count] = i;
      entries[count++] = pollfd{streams[i].fd, POLLIN, 0};
    }
    nfds_t stream_count = count;
    if (!exit_code) entries[count++] = pollfd{child.exit_fd(), POLLIN, 0};
    if (waker && !exit_code) entries[count++] = pollfd{waker->fd(), POLLIN, 0};
    int ready = ::poll(entries.data(), count, poll_timeout(exit_code ? grace_end : limits.deadline, -1));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    for (nfds_t k = 0; k < stream_count; ++k) {
      if (!entries[k].revents) continue;
      int i = owners[k];
      Stream& s = streams[i];
      ssize_t n = ::read(s.fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return fail(os_error(errno));
      if (n == 0) {
        s.fd = -1;
        if (i == 0) {
          child.close_stdout();
        } else {
          child.close_stderr();
        }
        if (!on_end(i)) return WatchOutcome{WatchEnd::stopped, std::nullopt};
        continue;
      }
      s.owed -= std::min(s.owed, static_cast<std::size_t>(n));
      if (!on_bytes(i, std::string_view(buffer, static_cast<std::size_t>(n)))) {
        return WatchOutcome{WatchEnd::stopped, std::nullopt};
      }
    }
  }
}

}  // namespace

Result<WatchResult> watch_lines(ChildProcess& child,
                                const std::function<bool(OutputStream, std::string&&)>& on_line,
                                const WatchLimits& limits) {
  const std::array<OutputStream, 2> names{OutputStream::stdout_stream, OutputStream::stderr_stream};
  std::array<LineSplitter, 2> splitters;
  std::array<bool, 2> delivering{true, true};  // false once a line that is not UTF-8 was met
  bool stopped = false;
  auto deliver = [&](int i, std::string&& line) {
    if (!delivering[i] || stopped) return;
    if (!is_valid_utf8(line)) {
      delivering[i] = false;
      return;
    }
    if (!on_line(names[i], std::move(line))) stopped = true;
  };
  auto outcome = watch_child(
      child, limits,
      [&](int i, std::string_view bytes) {
        splitters[i].feed(bytes, [&](std::string&& line) { deliver(i, std::move(line)); });
        return !stopped;
      },
      // A last line without its newline is a line too, also from a pipe that is still held.
      [&](int i) {
        splitters[i].finish([&](std::string&& line) { deliver(i, std::move(line)); });
        return !stopped;
      });
  if (!outcome) return fail(outcome.error());
  if (outcome->end != WatchEnd::exited) return WatchResult{outcome->end, 0};
  if (outcome->exit_code) return WatchResult{WatchEnd::exited, *outcome->exit_code};
  auto code = child.wait();
  if (!code) return fail(code.error());
  return WatchResult{WatchEnd::exited, *code};
}

Result<CapturedOutput> capture_output(ChildProcess& child, std::size_t keep_bytes, const WatchLimits& limits) {
  CapturedOutput captured;
  const std::array<std::string*, 2> kept{&captured.stdout_bytes, &captured.stderr_bytes};
  const std::array<bool*, 2> cut{&captured.stdout_cut, &captured.stderr_cut};
  auto outcome = watch_child(
      child, limits,
      [&](int i, std::string_view bytes) {
        std::size_t room = keep_bytes > kept[i]->size() ? keep_bytes - kept[i]->size() : 0;
        std::size_t take = std::min(room, bytes.size());
        kept[i]->append(bytes.substr(0, take));
        if (take < bytes.size()) *cut[i] = true;
        return true;
      },
      [](int) { return true; });
  if (!outcome) return fail(outcome.error());
  if (outcome->end == WatchEnd::cancelled || outcome->end == WatchEnd::timed_out) {
    child.kill_tree();
    captured.end = outcome->end;
    return captured;
  }
  auto code = child.wait();
  if (!code) return fail(code.error());
  captured.exit_code = *code;
  return captured;
}

}  // namespace quarrin
