// The supervisor of one child of the application: a small program that the process layer starts
// with posix_spawn for every child, so that no copy of the application's memory stays beside it.
// It makes itself a child subreaper, starts the real program (own session, killed when the
// supervisor goes), reports on a socket, and ends everything beneath it when told or when the
// application goes. Nothing of the tree can reach its channels: they are sockets, which cannot be
// opened again through /proc/<pid>/fd, and the supervisor is not dumpable, so no process of the
// same user can look into its descriptors or trace it.
//
// Where the system allows it, the tree lives in process and mount namespaces of its own (with a
// user namespace of its own where the application holds no privilege): the supervisor that the
// application started stays outside and only waits, and its one child is the first process of
// the new process namespace, which runs the child and ends the tree. Nothing inside can signal
// that first process (the kernel drops SIGSTOP and SIGKILL sent to it from inside) nor see
// anything outside, and when it ends the kernel kills every process left inside; it is killed
// when the outer supervisor goes, and the outer one goes with the application. So no command can
// hold its tree past its call or past the application, whatever it does to its supervisors. The
// tree sees a /proc of its own, so that its pids and /proc agree; the pids that the application
// is told are its own. Where namespaces are not allowed, the supervisor runs the tree itself as
// the subreaper it always is.
//
// Started without arguments of its own (its command line is its name alone), in the child's
// working directory, with the child's environment and its standard streams on 0 to 2.
// Descriptor 3 is the control socket: its end of file (the handle released, or the application
// gone) ends the tree. Descriptor 4 is the report socket: the child's pid as the application sees it
// (or -errno when it could not be started), then the exec's errno (0: the program runs), then the
// child's exit code (128 + signal when a signal ended it). Descriptor 5 holds "1" when the tree
// is to get namespaces of its own where allowed ("0": never), the number of descriptors handed to
// the child in decimal, the program's path and then its argument vector, each text ended by a NUL
// byte. The handed descriptors are 6 onward; the child gets them at the same numbers. A "c" after
// the count makes the last of them a confinement (a Landlock ruleset) that the child takes on
// right before its program starts, and closes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/supervisor/process_tree.hpp"

extern char** environ;

namespace quarrin {
namespace {

constexpr int kControlFd = 3;
constexpr int kReportFd = 4;
constexpr int kArgumentsFd = 5;
constexpr int kFirstHandedFd = 6;
constexpr int kMostHanded = 64;
// While only processes that refuse signals are left, the tree is looked at again at most this
// often (and whenever one of the supervisor's own children ends).
constexpr int kLongestRescanMs = 1000;

void write_int(int fd, int value) {
  const char* bytes = reinterpret_cast<const char*>(&value);
  std::size_t done = 0;
  while (done < sizeof value) {
    ssize_t n = ::write(fd, bytes + done, sizeof value - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// The child's errno when its exec failed; 0 once the program runs (the pipe closed on exec).
int read_exec_error(int fd) {
  int error = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&error);
  while (got < sizeof error) {
    ssize_t n = ::read(fd, bytes + got, sizeof error - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return got == sizeof error ? error : 0;
}

// The texts of the arguments descriptor: whether namespaces are wanted (in `namespaces`), the
// count of handed descriptors (in `handed`) and whether the last is a confinement (`confined`),
// the program's path, then its argument vector (in `texts`).
bool read_arguments(std::string& blob, std::vector<char*>& texts, int& handed, bool& namespaces, bool& confined) {
  char buffer[65536];
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(kArgumentsFd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    blob.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  ::close(kArgumentsFd);
  if (blob.empty() || blob.back() != '\0') return false;
  for (std::size_t start = 0; start < blob.size(); start = blob.find('\0', start) + 1) texts.push_back(&blob[start]);
  if (texts.size() < 4) return false;
  std::string_view mode = texts.front();
  if (mode != "0" && mode != "1") return false;
  namespaces = mode == "1";
  texts.erase(texts.begin());
  std::string_view count = texts.front();
  texts.erase(texts.begin());
  confined = count.ends_with('c');
  if (confined) count.remove_suffix(1);
  if (count.empty() || count.size() > 2 || !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  handed = std::stoi(std::string(count));
  if (handed > kMostHanded || (confined && handed == 0)) return false;
  texts.push_back(nullptr);
  return true;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

// Takes on the confinement held at `fd` (no new privileges first, as the kernel demands), and
// closes it; the system's error when it cannot.
int take_confinement(int fd) {
  int error = 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(__NR_landlock_restrict_self, fd, 0U) != 0) error = errno;
  ::close(fd);
  return error;
}

[[noreturn]] void become_child(char* program, char** argv, pid_t supervisor, int exec_report, int confinement) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &fallback, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::setsid();
  // The child goes with its supervisor; one that went before this line has been missed.
  int error = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) error = errno;
  if (!error && ::getppid() != supervisor) ::_exit(128 + SIGKILL);
  if (!error && confinement >= 0) error = take_confinement(confinement);
  if (!error) {
    ::execve(program, argv, environ);
    error = errno;
  }
  write_int(exec_report, error);
  ::_exit(127);
}

// The supervisor's state: its child and whether the child's exit was reported.
struct Supervisor {
  pid_t child = -1;
  bool reported = false;
  int signal_fd = -1;
  int app_fd = -1;  // a pidfd of the application: readable once it has gone
  // The first process of a process namespace of its own: ending the tree is ending everything
  // in it, and leaving it ends what is left (the kernel kills it).
  bool first_in_namespace = false;

  // Reaps whatever has ended beneath; true once no process is left to reap.
  bool reap() {
    while (true) {
      int status = 0;
      pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended == 0) return false;
      if (ended < 0) return errno == ECHILD;
      if (ended == child && !reported) {
        write_int(kReportFd, exit_code_of(status));
        reported = true;
      }
    }
  }

  // Waits up to `timeout_ms` for a child's end (SIGCHLD), then takes the signals that came.
  void wait_for_child_signal(int timeout_ms) {
    pollfd entry{signal_fd, POLLIN, 0};
    ::poll(&entry, 1, timeout_ms);
    signalfd_siginfo info[8];
    while (::read(signal_fd, info, sizeof info) > 0) {
    }
  }

  // Runs until the control socket ends or the application goes, reaping what ends meanwhile.
  void watch() {
    while (true) {
      pollfd entries[3] = {{kControlFd, POLLIN, 0}, {signal_fd, POLLIN, 0}, {app_fd, POLLIN, 0}};
      int ready = ::poll(entries, 3, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      if (entries[1].revents) {
        wait_for_child_signal(0);
        reap();
      }
      if (entries[0].revents || entries[2].revents) return;
    }
  }

  // Ends every process beneath: each round takes the whole tree from one scan, stops it, kills it.
  // A process killed before is only waited for (known by its pid and start, as a number can be
  // another process's later); what is still ending or refuses signals is looked at again at
  // growing intervals up to a second, and whenever a child of the supervisor ends.
  [[noreturn]] void end_tree() {
    if (first_in_namespace) {
      // Every process of the namespace but this one, in one step: no fork gets past it.
      ::kill(-1, SIGKILL);
      while (true) {
        int status = 0;
        pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) ::_exit(0);
        if (ended == child && !reported) {
          write_int(kReportFd, exit_code_of(status));
          reported = true;
        }
      }
    }
    pid_t self = ::getpid();
    std::unordered_map<pid_t, unsigned long long> killed;
    int pause_ms = 1;
    while (true) {
      // Without a child there is nothing beneath: whatever loses its parent in the tree comes here.
      if (reap()) ::_exit(0);
      auto table = scan_processes();
      std::unordered_map<pid_t, unsigned long long> starts;
      for (const auto& entry : table) starts[entry.pid] = entry.start;
      auto tree = tree_of(table, [self](const ProcessEntry& entry) { return entry.ppid == self; });
      std::vector<pid_t> fresh;
      for (pid_t pid : tree) {
        auto known = killed.find(pid);
        if (known == killed.end() || known->second != starts[pid]) fresh.push_back(pid);
      }
      KillRound round = stop_then_kill(fresh);
      if (round.killed > 0) {
        for (pid_t pid : fresh) killed[pid] = starts[pid];
      }
      pause_ms = round.killed > 0 ? 1 : std::min(pause_ms * 2, kLongestRescanMs);
      wait_for_child_signal(pause_ms);
    }
  }
};

// ---- Namespaces of its own ---------------------------------------------------------------------

// Writes `text` whole to `name` below the folder `dir`; whether it did.
bool write_file_at(int dir, const char* name, const std::string& text) {
  int fd = ::openat(dir, name, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return done;
}

// Reads up to `size` - 1 bytes of `name` below `dir` into `text`, NUL-ended; the bytes read.
ssize_t read_file_at(int dir, const char* name, char* text, std::size_t size) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t length = ::read(fd, text, size - 1);
  ::close(fd);
  text[length > 0 ? length : 0] = '\0';
  return length;
}

// One byte through a pipe; false when the other end went without one.
bool take_byte(int fd) {
  char byte = 0;
  while (true) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

void give_byte(int fd) {
  char byte = 1;
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// The /proc that the application sees, held before the tree gets one of its own: the first
// process of the namespace names its child to the application by that /proc's numbers.
int outside_proc = -1;

// The number that a field of a /proc status text gives ("\nName:\t..."): its first value, or
// with `last` its last one; -1 when the field is missing.
long status_field(const char* status, const char* name, bool last) {
  const char* line = std::strstr(status, name);
  if (!line) return -1;
  line += std::strlen(name);
  const char* end = std::strchr(line, '\n');
  std::string text(line, end ? static_cast<std::size_t>(end - line) : std::strlen(line));
  auto cut = last ? text.find_last_of(" \t") : std::string::npos;
  return std::atol(text.c_str() + (cut == std::string::npos ? 0 : cut + 1));
}

// Whether the process that the outside /proc lists as `item` is a child of `self` (outside
// numbers) whose last namespace pid is `inner`.
bool is_named_child(const char* item, long self, pid_t inner) {
  char path[48];
  std::snprintf(path, sizeof path, "%s/status", item);
  char status[4096];
  if (read_file_at(outside_proc, path, status, sizeof status) <= 0) return false;
  return status_field(status, "\nPPid:", false) == self && status_field(status, "\nNSpid:", true) == inner;
}

// The pid by which the application knows `inner`, a child of this first process of a namespace:
// the one among this process's children, as the outside /proc lists them (by its children list,
// or by a scan where the system keeps none), whose last namespace pid is `inner`. -ESRCH when
// none is.
int outside_pid_of(pid_t inner) {
  char self[32];
  ssize_t length = ::readlinkat(outside_proc, "self", self, sizeof self - 1);
  if (length <= 0) return -ESRCH;
  self[length] = '\0';
  long self_pid = std::atol(self);
  char path[96];
  std::snprintf(path, sizeof path, "%s/task/%s/children", self, self);
  char children[4096];
  if (read_file_at(outside_proc, path, children, sizeof children) >= 0) {
    for (char* item = std::strtok(children, " \n"); item; item = std::strtok(nullptr, " \n")) {
      if (is_named_child(item, self_pid, inner)) return std::atoi(item);
    }
    return -ESRCH;
  }
  int listing = ::openat(outside_proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!dir) return -ESRCH;
  int found = -ESRCH;
  while (dirent* item = ::readdir(dir)) {
    if (item->d_name[0] >= '1' && item->d_name[0] <= '9' && is_named_child(item->d_name, self_pid, inner)) {
      found = std::atoi(item->d_name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Outside the namespaces, once the first process inside runs the tree: waits for it or for the
// application's end, and goes then (the first process goes with this one, and the kernel ends
// everything inside with it). Holds none of the tree's descriptors, so that they end with it.
[[noreturn]] void stay_outside(pid_t inside, int app_fd) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null_fd >= 0) ::dup2(null_fd, fd);
  }
  int inside_fd = static_cast<int>(::syscall(SYS_pidfd_open, inside, 0));
  // Nothing else of the tree's: its channels, streams and handed descriptors end with it alone.
  int keep[2] = {std::min(app_fd, inside_fd), std::max(app_fd, inside_fd)};
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    if (fd > static_cast<int>(from)) ::syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0U);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
  while (true) {
    pollfd entries[2] = {{inside_fd, POLLIN, 0}, {app_fd, POLLIN, 0}};
    int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || entries[1].revents) ::_exit(0);
    if (entries[0].revents) break;
  }
  int status = 0;
  while (::waitpid(inside, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Moves the tree into namespaces of its own: process and mount namespaces (with a user
// namespace of its own, mapping only this user and group, where those need a privilege that
// this process lacks), and a /proc of the new process namespace. Returns true in the first
// process of the new namespace, which goes on to run the tree and goes when this one does. Where
// the system allows none of it, returns false in this process, which then runs the tree itself.
// Never returns in this process once the tree runs inside.
bool enter_own_namespaces(int app_fd) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  outside_proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (outside_proc < 0) return false;
  for (bool own_users : {false, true}) {
    int go[2], ready[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return false;
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      return false;
    }
    unsigned long flags = CLONE_NEWPID | CLONE_NEWNS | (own_users ? CLONE_NEWUSER : 0);
    // A fork into the new namespaces: the same memory copied, one thread.
    pid_t inside = static_cast<pid_t>(::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (inside == 0) {
      ::close(go[1]);
      ::close(ready[0]);
      // Goes when the outer supervisor goes: then the kernel ends everything inside too. A
      // session of its own, so that the application, should it be handed this process, knows it
      // from its own children.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      ::setsid();
      if (!take_byte(go[0])) ::_exit(1);
      // The outer supervisor keeps its end of `go` open while it lives: one that went before the
      // line above has been missed.
      pollfd outer{go[0], POLLIN, 0};
      if (::poll(&outer, 1, 0) != 0) ::_exit(1);
      ::close(go[0]);
      // Only this user and group, mapped to themselves. The maps are this process's to write
      // (it made the namespace), and /proc lets it open them only while it is dumpable: it is
      // alone in its namespaces meanwhile, and not dumpable again before anything else runs.
      if (own_users) {
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        int self = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
        bool mapped = self >= 0 && write_file_at(self, "setgroups", "deny") &&
                      write_file_at(self, "uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
                      write_file_at(self, "gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (!mapped) ::_exit(1);
        ::close(self);
      }
      // No mount made here reaches the application's namespace, and the tree's /proc is its own.
      // The outside one goes first where it can (not where the mounts came locked with a user
      // namespace of its own, which nothing inside may take away): else a command that may
      // unmount would bare it beneath.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) ::_exit(1);
      (void)::umount2("/proc", MNT_DETACH);
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(1);
      give_byte(ready[1]);
      ::close(ready[1]);
      return true;
    }
    ::close(go[0]);
    ::close(ready[1]);
    bool set_up = inside > 0;
    if (set_up) give_byte(go[1]);
    set_up = set_up && take_byte(ready[0]);
    ::close(ready[0]);
    if (set_up) stay_outside(inside, app_fd);
    ::close(go[1]);
    if (inside > 0) {
      ::kill(inside, SIGKILL);
      while (::waitpid(inside, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(outside_proc);
  outside_proc = -1;
  return false;
}

}  // namespace
}  // namespace quarrin

int main(int argc, char** argv) {
  using namespace quarrin;
  (void)argc;
  (void)argv;
  // Before the child exists: no process of the tree may open the channels or trace this one.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  std::string blob;
  std::vector<char*> texts;
  int handed = 0;
  bool namespaces = false;
  bool confined = false;
  if (!read_arguments(blob, texts, handed, namespaces, confined)) {
    ::syscall(SYS_close_range, static_cast<unsigned>(kFirstHandedFd), ~0U, 0U);
    write_int(kReportFd, -EINVAL);
    return 1;
  }
  // Nothing of the application but these descriptors reaches the supervisor or the child.
  ::syscall(SYS_close_range, static_cast<unsigned>(kFirstHandedFd + handed), ~0U, 0U);

  // Signals meant for the application's terminal do not end the supervisor before its tree.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(sig, &ignore, nullptr);
  }
  sigset_t child_set;
  sigemptyset(&child_set);
  sigaddset(&child_set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_set, nullptr);
  Supervisor supervisor;
  // The application's going is watched directly too: a process of the tree that took a copy of
  // the control socket (one that may trace any process can) does not keep the tree past it.
  pid_t app = ::getppid();
  supervisor.app_fd = static_cast<int>(::syscall(SYS_pidfd_open, app, 0));
  if (::getppid() != app) {
    write_int(kReportFd, -ESRCH);
    return 1;
  }
  supervisor.first_in_namespace = namespaces && enter_own_namespaces(supervisor.app_fd);

  supervisor.signal_fd = ::signalfd(-1, &child_set, SFD_CLOEXEC | SFD_NONBLOCK);
  int exec_report[2] = {-1, -1};
  if (supervisor.signal_fd < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 ||
      ::pipe2(exec_report, O_CLOEXEC) != 0) {
    write_int(kReportFd, -errno);
    return 1;
  }

  pid_t self = ::getpid();
  pid_t child = ::fork();
  if (child == 0) become_child(texts[0], texts.data() + 1, self, exec_report[1], confined ? kFirstHandedFd + handed - 1 : -1);
  int named = child < 0 ? -errno : child;
  if (child > 0 && supervisor.first_in_namespace) {
    named = outside_pid_of(child);
    // Nothing outside is this process's to hold any more: a command that may trace it (root)
    // could take the outside /proc, or the handle on the application (and through that, any of
    // the application's descriptors), from it. The outer supervisor watches the application, and
    // this process goes with that one.
    ::close(outside_proc);
    outside_proc = -1;
    ::close(supervisor.app_fd);
    supervisor.app_fd = -1;
  }
  write_int(kReportFd, named);
  if (named < 0) {
    if (child > 0) ::kill(child, SIGKILL);
    return 1;
  }
  supervisor.child = child;
  // The handed descriptors are the child's alone.
  if (handed > 0) {
    ::syscall(SYS_close_range, static_cast<unsigned>(kFirstHandedFd), static_cast<unsigned>(kFirstHandedFd + handed - 1), 0U);
  }
  ::close(exec_report[1]);
  write_int(kReportFd, read_exec_error(exec_report[0]));
  ::close(exec_report[0]);

  // The child's streams stay with the child alone, so that they end when it and its tree do.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null_fd >= 0) ::dup2(null_fd, fd);
  }
  if (null_fd > 2) ::close(null_fd);

  supervisor.watch();
  supervisor.end_tree();
}
