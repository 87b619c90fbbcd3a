// Child processes: posix_spawn in a session of their own, pidfd exit watching, process-tree kill
// through the process group and /proc, and the line-by-line reading of piped output.
#include "tools/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/utf8.hpp"

extern char** environ;

namespace quarrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
// Without a pidfd the exit is looked for on this tick.
constexpr int kExitTickMs = 20;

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

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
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

// Parent pid of every process under /proc.
std::multimap<pid_t, pid_t> process_children() {
  std::multimap<pid_t, pid_t> children;
  DIR* dir = ::opendir("/proc");
  if (!dir) return children;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    std::getline(stat_file, text);
    // The command name is in parentheses and may itself hold ") "; the fields follow the last ')'.
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid > 0) children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return children;
}

std::set<pid_t> descendants_of(pid_t root) {
  auto children = process_children();
  std::set<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (found.insert(it->second).second) todo.push_back(it->second);
    }
  }
  return found;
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

struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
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

Result<ChildProcess> spawn_process(const ProcessOptions& options) {
  auto program = find_program(options.program);
  if (!program) return fail(std::string(kProgramNotFound));

  ChildProcess child;
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  auto close_all = [&] {
    for (auto* pair : {&in, &out, &err}) {
      close_fd((*pair)[0]);
      close_fd((*pair)[1]);
    }
  };
  if ((options.stdin_mode == StdinMode::pipe && ::pipe2(in.data(), O_CLOEXEC) != 0) ||
      (options.stdout_mode == OutputMode::pipe && ::pipe2(out.data(), O_CLOEXEC) != 0) ||
      (options.stderr_mode == OutputMode::pipe && ::pipe2(err.data(), O_CLOEXEC) != 0)) {
    int saved = errno;
    close_all();
    return fail(os_error(saved));
  }

  SpawnActions spawn;
  auto* actions = &spawn.actions;
  if (options.stdin_mode == StdinMode::pipe) {
    posix_spawn_file_actions_adddup2(actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_mode == OutputMode::pipe) {
    posix_spawn_file_actions_adddup2(actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.stderr_mode == OutputMode::pipe) {
    posix_spawn_file_actions_adddup2(actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of the application reaches the child.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(actions, options.cwd.c_str());

  // Own session and process group; default signal dispositions and an empty mask, whatever this
  // thread has blocked or ignored.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attr, &empty);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string argv0 = options.program;
  argv.push_back(argv0.data());
  std::vector<std::string> args = options.args;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), actions, &spawn.attr, argv.data(), environ);
  if (rc != 0) {
    close_all();
    return fail(os_error(rc));
  }
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  child.stdin_fd_ = in[1];
  child.stdout_fd_ = out[0];
  child.stderr_fd_ = err[0];
  return child;
}

// ---- The child handle ----------------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  release();
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::exchange(other.pidfd_, -1);
  stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  stdout_fd_ = std::exchange(other.stdout_fd_, -1);
  stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !exit_code_) {
    kill();
    (void)wait();
  }
  reset_fds();
  pid_ = -1;
  exit_code_.reset();
}

void ChildProcess::reset_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(pidfd_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

std::optional<int> ChildProcess::try_wait() {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) exit_code_ = exit_code_of(status);
  if (got < 0 && errno == ECHILD) exit_code_ = 128;  // reaped elsewhere; nothing left to wait for
  return exit_code_;
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return fail("no child process to wait for");
  while (true) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, 0);
    if (got == pid_) {
      exit_code_ = exit_code_of(status);
      return *exit_code_;
    }
    if (got < 0 && errno == EINTR) continue;
    int saved = errno;
    if (saved == ECHILD) exit_code_ = 128;
    return fail(os_error(saved));
  }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto code = try_wait()) return code;
    int wait_ms = poll_timeout(deadline, pidfd_ >= 0 ? -1 : kExitTickMs);
    if (Clock::now() >= deadline) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd entry{pidfd_, POLLIN, 0};
      ::poll(&entry, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || exit_code_) return;
  ::kill(pid_, SIGKILL);
}

void ChildProcess::kill_tree() {
  if (pid_ <= 0 || exit_code_) return;
  // Stop the whole tree first: a stopped process cannot fork, so the set found under /proc stops
  // growing. The child is not reaped yet, so its pid and process group cannot have been reused.
  std::set<pid_t> tree{pid_};
  ::kill(-pid_, SIGSTOP);
  ::kill(pid_, SIGSTOP);
  for (int round = 0; round < 16; ++round) {
    bool grew = false;
    for (pid_t pid : descendants_of(pid_)) {
      if (tree.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        grew = true;
      }
    }
    if (!grew) break;
  }
  ::kill(-pid_, SIGKILL);
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  (void)wait();
}

void ChildProcess::drain_output_in_background() {
  int fds[2] = {std::exchange(stdout_fd_, -1), std::exchange(stderr_fd_, -1)};
  if (fds[0] < 0 && fds[1] < 0) return;
  std::thread([fds]() mutable {
    try {
      char buffer[kReadChunk];
      while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd entries[2];
        nfds_t count = 0;
        for (int fd : fds) {
          if (fd >= 0) entries[count++] = pollfd{fd, POLLIN, 0};
        }
        if (::poll(entries, count, -1) < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < count; ++i) {
          if (!entries[i].revents) continue;
          ssize_t n = ::read(entries[i].fd, buffer, sizeof buffer);
          if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
          for (int& fd : fds) {
            if (fd == entries[i].fd) close_fd(fd);
          }
        }
      }
    } catch (...) {
    }
    for (int& fd : fds) close_fd(fd);
  }).detach();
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
  while (true) {
    if (stopped) return WatchResult{WatchEnd::stopped, 0};
    if (limits.cancel && limits.cancel->is_cancelled()) return WatchResult{WatchEnd::cancelled, 0};
    if (limits.deadline && Clock::now() >= *limits.deadline) return WatchResult{WatchEnd::timed_out, 0};
    if (!exit_code) {
      exit_code = child.try_wait();
      if (exit_code) grace_end = Clock::now() + limits.exit_grace;
    }
    bool any_open = streams[0].open() || streams[1].open();
    if (exit_code && (!any_open || Clock::now() >= *grace_end)) {
      // Lines still on their way that are already in the pipes are taken in before the result.
      for (auto& s : streams) {
        while (s.open() && !stopped) {
          pollfd entry{s.fd, POLLIN, 0};
          if (::poll(&entry, 1, 0) <= 0 || !entry.revents) break;
          read_chunk(s);
        }
      }
      if (stopped) return WatchResult{WatchEnd::stopped, 0};
      return WatchResult{WatchEnd::exited, *exit_code};
    }

    std::array<pollfd, 4> entries{};
    std::array<WatchedStream*, 4> owners{};
    nfds_t count = 0;
    for (auto& s : streams) {
      if (s.open()) {
        owners[count] = &s;
        entries[count++] = pollfd{s.fd, POLLIN, 0};
      }
    }
    nfds_t exit_index = count;
    bool watch_exit = !exit_code && child.exit_fd() >= 0;
    if (watch_exit) entries[count++] = pollfd{child.exit_fd(), POLLIN, 0};
    if (waker) entries[count++] = pollfd{waker->fd(), POLLIN, 0};

    int cap = -1;
    if (!exit_code && child.exit_fd() < 0) cap = kExitTickMs;
    std::optional<Clock::time_point> wake_at = limits.deadline;
    if (grace_end && (!wake_at || *grace_end < *wake_at)) wake_at = grace_end;
    int timeout = poll_timeout(wake_at, cap);
    int ready = ::poll(entries.data(), count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    for (nfds_t i = 0; i < exit_index; ++i) {
      if (entries[i].revents) read_chunk(*owners[i]);
    }
    (void)watch_exit;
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
  while (sinks[0].fd >= 0 || sinks[1].fd >= 0) {
    std::array<pollfd, 2> entries{};
    std::array<Sink*, 2> owners{};
    nfds_t count = 0;
    for (auto& sink : sinks) {
      if (sink.fd >= 0) {
        owners[count] = &sink;
        entries[count++] = pollfd{sink.fd, POLLIN, 0};
      }
    }
    if (::poll(entries.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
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
