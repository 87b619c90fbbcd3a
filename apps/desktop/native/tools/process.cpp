// Child processes: a supervisor per child (a child subreaper that ends the whole tree beneath
// it), exit reports through a pipe, and the line-by-line reading of piped output.
//
// How a child starts: the application forks the supervisor, which makes itself a child subreaper
// and forks the child; the child takes its session, descriptors and working directory and execs.
// The supervisor then waits on two things: the control pipe from the application and its own
// children's exits (SIGCHLD through a signalfd). It reaps every process that re-parents to it,
// reports the child's exit code on the report pipe, and once the control pipe closes (the handle
// is released, or the application is gone) kills everything beneath it, reaps it all and exits.
// Between the fork and the exec both run only async-signal-safe calls: the application has other
// threads, so nothing that takes a lock (malloc included) may run there.
#include "tools/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"

extern char** environ;

namespace quarrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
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

// ---- The supervisor and the child, after the fork (async-signal-safe calls only) -----------------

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

// Closes every descriptor from `from` up, except the sorted `keep` ones.
void close_all_but(int from, const int* keep, int count) {
  int low = from;
  for (int i = 0; i <= count; ++i) {
    unsigned high = i < count ? static_cast<unsigned>(keep[i]) - 1 : ~0U;
    if (i < count && keep[i] < low) continue;
    if (static_cast<unsigned>(low) <= high && ::syscall(SYS_close_range, low, high, 0) != 0) {
      for (unsigned fd = static_cast<unsigned>(low); fd <= high && fd < 65536; ++fd) ::close(static_cast<int>(fd));
    }
    if (i < count) low = keep[i] + 1;
  }
}

// The parent pid in a /proc/<pid>/stat text: the field after the state, after the last ')'.
pid_t parent_in_stat(const char* text, ssize_t length) {
  ssize_t paren = -1;
  for (ssize_t i = 0; i < length; ++i) {
    if (text[i] == ')') paren = i;
  }
  if (paren < 0 || paren + 4 >= length) return -1;
  ssize_t i = paren + 4;  // ") S ppid"
  pid_t ppid = 0;
  bool any = false;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    ppid = ppid * 10 + (text[i] - '0');
    any = true;
  }
  return any ? ppid : -1;
}

// SIGKILL to every process whose parent is this one (found under /proc). Orphans of the killed
// re-parent here and are found by the next round.
void kill_own_children() {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  pid_t self = ::getpid();
  alignas(8) char entries[8192];
  while (true) {
    long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      struct Entry {
        ino64_t ino;
        off64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + offset);
      offset += entry->reclen;
      pid_t pid = 0;
      const char* c = entry->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0) continue;
      char path[64] = "/proc/";
      std::size_t length = 6;
      for (const char* d = entry->name; *d && length < 40; ++d) path[length++] = *d;
      const char* tail = "/stat";
      for (const char* d = tail; *d; ++d) path[length++] = *d;
      path[length] = '\0';
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[512];
      ssize_t got = ::read(fd, text, sizeof text);
      ::close(fd);
      if (got > 0 && parent_in_stat(text, got) == self) ::kill(pid, SIGKILL);
    }
  }
  ::close(dir);
}

struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: keep
  int stdin_fd;     // -1: /dev/null
  int stdout_fd;
  int stderr_fd;
  int exec_report_fd;  // the child writes errno here when it cannot start
};

[[noreturn]] void become_child(const ChildSetup& setup) {
  sigset_t empty;
  sigemptyset(&empty);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::setsid();
  int error = 0;
  auto take = [&](int fd, int target, int null_flags) {
    if (error) return;
    if (fd < 0) {
      fd = ::open("/dev/null", null_flags);
      if (fd < 0) {
        error = errno;
        return;
      }
      if (fd != target) {
        if (::dup2(fd, target) < 0) error = errno;
        ::close(fd);
      }
      return;
    }
    // A pipe end that already sits at its place keeps it, without its close-on-exec flag.
    if (fd == target ? ::fcntl(fd, F_SETFD, 0) < 0 : ::dup2(fd, target) < 0) error = errno;
  };
  take(setup.stdin_fd, 0, O_RDONLY);
  take(setup.stdout_fd, 1, O_WRONLY);
  take(setup.stderr_fd, 2, O_WRONLY);
  if (!error && setup.cwd && ::chdir(setup.cwd) != 0) error = errno;
  if (!error) {
    // Nothing else of the application reaches the program; the exec report pipe closes on exec.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < 65536; ++fd) {
        if (fd != setup.exec_report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    ::execve(setup.program, setup.argv, setup.envp);
    error = errno;
  }
  write_int(setup.exec_report_fd, error);
  ::_exit(127);
}

[[noreturn]] void become_supervisor(const ChildSetup& setup, int control_fd, int report_fd) {
  // Signals meant for the application's terminal do not end the supervisor before its tree: it
  // ends the tree when the application's end of the control pipe closes.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(sig, &ignore, nullptr);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &fallback, nullptr);
  sigset_t child_set;
  sigemptyset(&child_set);
  sigaddset(&child_set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_set, nullptr);
  int signal_fd = ::signalfd(-1, &child_set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 || signal_fd < 0) {
    write_int(report_fd, -errno);
    ::_exit(1);
  }

  pid_t child = ::_Fork();
  if (child == 0) become_child(setup);
  write_int(report_fd, child < 0 ? -errno : child);
  int keep[] = {control_fd, report_fd, signal_fd};
  std::sort(std::begin(keep), std::end(keep));
  close_all_but(3, keep, 3);
  if (child < 0) ::_exit(1);

  bool reported = false;
  // Reaps whatever has ended; true once no process is left beneath the supervisor.
  auto reap = [&] {
    while (true) {
      int status = 0;
      pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended == 0) return false;
      if (ended < 0) return errno == ECHILD;
      if (ended == child && !reported) {
        write_int(report_fd, exit_code_of(status));
        reported = true;
      }
    }
  };
  auto drain_signals = [&] {
    signalfd_siginfo info[8];
    while (::read(signal_fd, info, sizeof info) > 0) {
    }
  };

  while (true) {
    pollfd entries[2] = {{control_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (entries[1].revents) {
      drain_signals();
      reap();
    }
    if (entries[0].revents) break;  // released, or the application is gone: end the tree
  }
  while (!reap()) {
    kill_own_children();
    pollfd entry{signal_fd, POLLIN, 0};
    ::poll(&entry, 1, 10);
    drain_signals();
  }
  ::_exit(0);
}

// Owned copies of the texts that the child needs, made before the fork.
struct ExecImage {
  std::string program;
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExecImage make_image(const ProcessOptions& options, std::string program) {
  ExecImage image;
  image.program = std::move(program);
  std::vector<std::string> env_strings;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const auto& pair) { return pair.first == name; });
    if (!replaced) env_strings.emplace_back(text);
  }
  for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
  image.strings.reserve(1 + options.args.size() + env_strings.size());
  image.strings.push_back(options.program);
  for (const auto& arg : options.args) image.strings.push_back(arg);
  std::size_t argc = image.strings.size();
  for (auto& entry : env_strings) image.strings.push_back(std::move(entry));
  for (std::size_t i = 0; i < image.strings.size(); ++i) {
    (i < argc ? image.argv : image.envp).push_back(image.strings[i].data());
  }
  image.argv.push_back(nullptr);
  image.envp.push_back(nullptr);
  return image;
}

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

Result<ChildProcess> spawn_process(const ProcessOptions& options) {
  auto program = find_program(options.program);
  if (!program) return fail(std::string(kProgramNotFound));
  ExecImage image = make_image(options, std::move(*program));

  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1}, exec_report{-1, -1}, control{-1, -1}, report{-1, -1};
  auto close_all = [&] {
    for (auto* pair : {&in, &out, &err, &exec_report, &control, &report}) {
      close_fd((*pair)[0]);
      close_fd((*pair)[1]);
    }
  };
  if ((options.stdin_mode == StdinMode::pipe && ::pipe2(in.data(), O_CLOEXEC) != 0) ||
      (options.stdout_mode == OutputMode::pipe && ::pipe2(out.data(), O_CLOEXEC) != 0) ||
      (options.stderr_mode == OutputMode::pipe && ::pipe2(err.data(), O_CLOEXEC) != 0) ||
      ::pipe2(exec_report.data(), O_CLOEXEC) != 0 || ::pipe2(control.data(), O_CLOEXEC) != 0 ||
      ::pipe2(report.data(), O_CLOEXEC) != 0) {
    int saved = errno;
    close_all();
    return fail(os_error(saved));
  }

  ChildSetup setup{image.program.c_str(), image.argv.data(), image.envp.data(),
                   options.cwd.empty() ? nullptr : options.cwd.c_str(), in[0], out[1], err[1], exec_report[1]};
  pid_t supervisor = ::_Fork();
  if (supervisor < 0) {
    int saved = errno;
    close_all();
    return fail(os_error(saved));
  }
  if (supervisor == 0) become_supervisor(setup, control[0], report[1]);

  ChildProcess child;
  child.supervisor_pid_ = supervisor;
  child.control_fd_ = std::exchange(control[1], -1);
  child.report_fd_ = std::exchange(report[0], -1);
  child.stdin_fd_ = std::exchange(in[1], -1);
  child.stdout_fd_ = std::exchange(out[0], -1);
  child.stderr_fd_ = std::exchange(err[0], -1);
  int exec_read = std::exchange(exec_report[0], -1);
  close_all();  // the child's ends, which only the supervisor and the child keep

  // The exec report ends without a word once the program runs; otherwise it carries the errno.
  int exec_error = 0;
  std::size_t got = read_full(exec_read, &exec_error, sizeof exec_error);
  close_fd(exec_read);
  int started = 0;
  if (read_full(child.report_fd_, &started, sizeof started) != sizeof started || started <= 0) {
    // `child` ends the supervisor when it goes.
    return fail(started < 0 ? os_error(-started) : Error{"failed to start the process supervisor", nullptr});
  }
  child.pid_ = started;
  if (got == sizeof exec_error && exec_error != 0) return fail(os_error(exec_error));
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
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  kill_tree();
  reset_fds();
  pid_ = -1;
  exit_code_.reset();
}

void ChildProcess::reset_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(control_fd_);
  close_fd(report_fd_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

void ChildProcess::take_report(int timeout_ms) {
  if (exit_code_ || report_fd_ < 0) return;
  pollfd entry{report_fd_, POLLIN, 0};
  int ready = ::poll(&entry, 1, timeout_ms);
  if (ready < 0 || (ready == 0 && timeout_ms >= 0) || !entry.revents) return;
  int code = 0;
  // A supervisor that went without a report (killed from outside) leaves nothing to wait for.
  exit_code_ = read_full(report_fd_, &code, sizeof code) == sizeof code ? code : 128 + SIGKILL;
  close_fd(report_fd_);
}

std::optional<int> ChildProcess::try_wait() {
  take_report(0);
  return exit_code_;
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (report_fd_ < 0) return fail("no child process to wait for");
  while (!exit_code_) take_report(-1);
  return *exit_code_;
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
  close_fd(control_fd_);
  while (::waitpid(supervisor_pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  supervisor_pid_ = -1;
  // The supervisor reported the exit before it went (or never will: take_report settles that).
  take_report(-1);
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

// One piped stream of a watched child.
struct WatchedStream {
  OutputStream stream;
  int fd;
  LineSplitter splitter;
  bool delivering = true;  // false once a line that is not UTF-8 was met
  bool open() const { return fd >= 0; }
};

}  // namespace

Result<WatchResult> watch_lines(ChildProcess& child,
                                const std::function<bool(OutputStream, std::string&&)>& on_line,
                                const WatchLimits& limits) {
  std::array<WatchedStream, 2> streams{WatchedStream{OutputStream::stdout_stream, child.stdout_fd(), LineSplitter()},
                                       WatchedStream{OutputStream::stderr_stream, child.stderr_fd(), LineSplitter()}};
  std::optional<CancelWaker> waker;
  if (limits.cancel) waker.emplace(*limits.cancel);
  bool stopped = false;
  auto deliver = [&](WatchedStream& s, std::string&& line) {
    if (!s.delivering || stopped) return;
    if (!is_valid_utf8(line)) {
      s.delivering = false;
      return;
    }
    if (!on_line(s.stream, std::move(line))) stopped = true;
  };
  // Reads one chunk; closes the stream (from the watcher's view) at its end or on a read error.
  auto read_chunk = [&](WatchedStream& s) {
    char buffer[kReadChunk];
    ssize_t n = ::read(s.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) {
      s.splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)),
                      [&](std::string&& line) { deliver(s, std::move(line)); });
      return;
    }
    s.splitter.finish([&](std::string&& line) { deliver(s, std::move(line)); });
    s.fd = -1;
    if (s.stream == OutputStream::stdout_stream) {
      child.close_stdout();
    } else {
      child.close_stderr();
    }
  };

  std::optional<int> exit_code;
  std::optional<Clock::time_point> grace_end;
  // Each round reads at most one chunk per stream, so the stop, the token, the deadline and the
  // end of the grace are looked at again after a bounded amount of output.
  while (true) {
    if (stopped) return WatchResult{WatchEnd::stopped, 0};
    if (limits.cancel && limits.cancel->is_cancelled()) return WatchResult{WatchEnd::cancelled, 0};
    if (limits.deadline && Clock::now() >= *limits.deadline) return WatchResult{WatchEnd::timed_out, 0};
    if (!exit_code) {
      exit_code = child.try_wait();
      if (exit_code) grace_end = Clock::now() + limits.exit_grace;
    }
    bool any_open = streams[0].open() || streams[1].open();
    if (exit_code && (!any_open || Clock::now() >= *grace_end)) return WatchResult{WatchEnd::exited, *exit_code};

    std::array<pollfd, 4> entries{};
    std::array<WatchedStream*, 4> owners{};
    nfds_t count = 0;
    for (auto& s : streams) {
      if (s.open()) {
        owners[count] = &s;
        entries[count++] = pollfd{s.fd, POLLIN, 0};
      }
    }
    nfds_t stream_count = count;
    if (!exit_code && child.exit_fd() >= 0) entries[count++] = pollfd{child.exit_fd(), POLLIN, 0};
    if (waker) entries[count++] = pollfd{waker->fd(), POLLIN, 0};

    std::optional<Clock::time_point> wake_at = limits.deadline;
    if (grace_end && (!wake_at || *grace_end < *wake_at)) wake_at = grace_end;
    int ready = ::poll(entries.data(), count, poll_timeout(wake_at, -1));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    for (nfds_t i = 0; i < stream_count; ++i) {
      if (entries[i].revents) read_chunk(*owners[i]);
    }
  }
}

Result<CapturedOutput> capture_output(ChildProcess& child, std::size_t keep_bytes) {
  CapturedOutput captured;
  struct Sink {
    int fd;
    std::string* bytes;
    bool* cut;
  };
  std::array<Sink, 2> sinks{Sink{child.stdout_fd(), &captured.stdout_bytes, &captured.stdout_cut},
                            Sink{child.stderr_fd(), &captured.stderr_bytes, &captured.stderr_cut}};
  char buffer[kReadChunk];
  std::optional<Clock::time_point> grace_end;
  while (sinks[0].fd >= 0 || sinks[1].fd >= 0) {
    // Once the child has gone, what it left running may hold the pipes: read for the grace only.
    if (!grace_end && child.try_wait()) grace_end = Clock::now() + kExitGrace;
    if (grace_end && Clock::now() >= *grace_end) break;
    std::array<pollfd, 3> entries{};
    std::array<Sink*, 2> owners{};
    nfds_t count = 0;
    for (auto& sink : sinks) {
      if (sink.fd >= 0) {
        owners[count] = &sink;
        entries[count++] = pollfd{sink.fd, POLLIN, 0};
      }
    }
    nfds_t stream_count = count;
    if (!grace_end && child.exit_fd() >= 0) entries[count++] = pollfd{child.exit_fd(), POLLIN, 0};
    if (::poll(entries.data(), count, poll_timeout(grace_end, -1)) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    for (nfds_t i = 0; i < stream_count; ++i) {
      if (!entries[i].revents) continue;
      Sink& sink = *owners[i];
      ssize_t n = ::read(sink.fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return fail(os_error(errno));
      if (n == 0) {
        if (&sink == &sinks[0]) {
          child.close_stdout();
        } else {
          child.close_stderr();
        }
        sink.fd = -1;
        continue;
      }
      std::size_t room = keep_bytes > sink.bytes->size() ? keep_bytes - sink.bytes->size() : 0;
      std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
      sink.bytes->append(buffer, take);
      if (take < static_cast<std::size_t>(n)) *sink.cut = true;
    }
  }
  auto code = child.wait();
  if (!code) return fail(code.error());
  captured.exit_code = *code;
  return captured;
}

}  // namespace quarrin
