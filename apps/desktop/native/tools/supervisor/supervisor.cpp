// The supervisor of one child of the application: a small program that the process layer starts
// with posix_spawn for every child, so that no copy of the application's memory stays beside it.
// It makes itself a child subreaper, starts the real program (own session, killed when the
// supervisor goes), reports on a socket, and ends everything beneath it when told or when the
// application goes. Nothing of the tree can reach its channels: they are sockets, which cannot be
// opened again through /proc/<pid>/fd, and the supervisor is not dumpable, so no process of the
// same user can look into its descriptors or trace it.
//
// Started without arguments of its own (its command line is its name alone), in the child's
// working directory, with the child's environment and its standard streams on 0 to 2.
// Descriptor 3 is the control socket: its end of file (the handle released, or the application
// gone) ends the tree. Descriptor 4 is the report socket: the child's pid (or -errno when it could
// not be started), then the exec's errno (0: the program runs), then the child's exit code (128 +
// signal when a signal ended it). Descriptor 5 holds the number of descriptors handed to the child
// in decimal, the program's path and then its argument vector, each text ended by a NUL byte. The
// handed descriptors are 6 onward; the child gets them at the same numbers. A "c" after the count
// makes the last of them a confinement (a Landlock ruleset) that the child takes on right before
// its program starts, and closes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The texts of the arguments descriptor: the count of handed descriptors (in `handed`) and whether
// the last is a confinement (`confined`), the program's path, then its argument vector (in `texts`).
bool read_arguments(std::string& blob, std::vector<char*>& texts, int& handed, bool& confined) {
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
  if (texts.size() < 3) return false;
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
  bool confined = false;
  if (!read_arguments(blob, texts, handed, confined)) {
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
  supervisor.signal_fd = ::signalfd(-1, &child_set, SFD_CLOEXEC | SFD_NONBLOCK);
  int exec_report[2] = {-1, -1};
  if (supervisor.signal_fd < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 ||
      ::pipe2(exec_report, O_CLOEXEC) != 0) {
    write_int(kReportFd, -errno);
    return 1;
  }

  // The application's going is watched directly too: a process of the tree that took a copy of
  // the control socket (one that may trace any process can) does not keep the tree past it.
  pid_t app = ::getppid();
  supervisor.app_fd = static_cast<int>(::syscall(SYS_pidfd_open, app, 0));
  if (::getppid() != app) {
    write_int(kReportFd, -ESRCH);
    return 1;
  }

  pid_t self = ::getpid();
  pid_t child = ::fork();
  if (child == 0) become_child(texts[0], texts.data() + 1, self, exec_report[1], confined ? kFirstHandedFd + handed - 1 : -1);
  write_int(kReportFd, child < 0 ? -errno : child);
  if (child < 0) return 1;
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
