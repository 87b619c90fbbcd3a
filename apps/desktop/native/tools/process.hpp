// The one child-process layer that git, the shell tool and the MCP servers share.
// Children are started with posix_spawn in a session (and process group) of their own, with an
// argument vector (never through a shell), stdin from /dev/null unless piped, and every other
// descriptor of the application closed. The exit is watched through a pidfd, so no process-wide
// SIGCHLD handler is needed. All calls block; callers run them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/error.hpp"

namespace quarrin {

// The message of a program that is found nowhere on the search path.
inline constexpr std::string_view kProgramNotFound = "program not found";

// The full path of `name`: a name with a '/' is taken as it is; a bare name is looked up in the
// absolute directories of PATH only (relative entries, such as "." or an empty entry, are skipped
// so that a project folder can never supply the program). None when nothing executable is found.
std::optional<std::string> find_program(std::string_view name);

enum class StdinMode { null_device, pipe };
enum class OutputMode { pipe, null_device };

struct ProcessOptions {
  std::string program;             // a path, or a bare name found through find_program
  std::vector<std::string> args;   // the arguments after the program name, each passed as is
  std::string cwd;                 // the working directory; empty keeps the application's
  StdinMode stdin_mode = StdinMode::null_device;
  OutputMode stdout_mode = OutputMode::pipe;
  OutputMode stderr_mode = OutputMode::pipe;
};

// A started child. Move-only. A child that is still running when its handle is destroyed is
// killed (the process itself, not what it started) and reaped.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes; -1 when that stream is not piped (or was closed).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Readable once the child has exited (a pidfd); -1 when the system offers none, in which case
  // callers poll try_wait() on a short tick.
  int exit_fd() const { return pidfd_; }

  // The exit code once the child has ended and been reaped here: its status when it exited,
  // 128 + the signal when a signal ended it. None while it runs.
  std::optional<int> try_wait();
  // Blocks until the child has ended; its exit code as try_wait() gives it.
  Result<int> wait();
  // Waits at most `timeout`; none when the child still runs after it.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  std::optional<int> exit_code() const { return exit_code_; }

  // SIGKILL to the child itself (nothing once it has been reaped).
  void kill();
  // Ends the child and everything it started: its process group and every descendant found under
  // /proc (stopped first so that none can fork away), then reaps the child. Never fails.
  void kill_tree();

  // Hands the remaining output pipes to a background thread that reads them to their end and
  // discards what it reads, so that a process still writing to them is never blocked or sent
  // SIGPIPE. The handle keeps the child itself.
  void drain_output_in_background();

 private:
  friend Result<ChildProcess> spawn_process(const ProcessOptions& options);
  void reset_fds();
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> exit_code_;
};

// Starts the child. A program that cannot be found fails with kProgramNotFound; any other start
// failure (no access, a missing working directory) with the system's error.
Result<ChildProcess> spawn_process(const ProcessOptions& options);

// Writes all of `data` to a pipe, waiting for room at most until `deadline` (none: no limit).
// A reader that has gone is the error "Broken pipe (os error 32)"; the write never raises SIGPIPE.
// `cancel_fd`, when not -1, is also watched: once it is readable the write stops with an error.
Result<void> write_to_pipe(int fd, std::string_view data,
                           std::optional<std::chrono::steady_clock::time_point> deadline, int cancel_fd = -1);

// A descriptor that becomes readable once `token` is cancelled, for poll() loops.
class CancelWaker {
 public:
  explicit CancelWaker(const CancellationToken& token);
  ~CancelWaker();
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;
  int fd() const;

 private:
  struct State;
  CancellationToken token_;
  std::shared_ptr<State> state_;
  std::uint64_t subscription_ = 0;
};

// ---- Output lines --------------------------------------------------------------------------------

enum class OutputStream { stdout_stream, stderr_stream };
// "stdout" or "stderr".
std::string_view stream_name(OutputStream stream);

// Splits a byte stream into lines: "\n" ends a line and one "\r" right before it is removed; at
// the end a last piece without "\n" is a line when it is not empty. A piece that grows past
// `max_line_bytes` without a line end is handed out in parts of at most that size, cut at a
// character boundary, so that output without line ends cannot exhaust memory.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = kDefaultMaxLine) : max_line_(max_line_bytes) {}
  static constexpr std::size_t kDefaultMaxLine = 1 << 20;

  void feed(std::string_view bytes, const std::function<void(std::string&&)>& on_line);
  void finish(const std::function<void(std::string&&)>& on_line);

 private:
  std::size_t max_line_;
  std::string pending_;
};

enum class WatchEnd { exited, cancelled, timed_out, stopped };

struct WatchResult {
  WatchEnd end = WatchEnd::exited;
  int exit_code = 0;  // set when end is exited
};

struct WatchLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<CancellationToken> cancel;
  // After the exit, how long lines still on their way are waited for (the readers' end of file).
  // A process that the child left behind may hold the pipes open: it is not waited for longer.
  std::chrono::milliseconds exit_grace{250};
};

// Reads the child's piped stdout and stderr line by line and hands each line to `on_line` in the
// order read, until the child exits (then the lines in flight are delivered within the grace), the
// token is cancelled, the deadline passes, or `on_line` returns false (stopped). Lines must be
// valid UTF-8: the first one that is not ends that stream's lines, but its pipe is still drained.
// Cancellation and the deadline are looked at between reads, so a busy child cannot starve them.
// The caller decides what happens to a child that is still running (kill or kill_tree).
Result<WatchResult> watch_lines(ChildProcess& child,
                                const std::function<bool(OutputStream, std::string&&)>& on_line,
                                const WatchLimits& limits);

struct CapturedOutput {
  int exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_cut = false;  // more bytes came than `keep_bytes`; they were read and dropped
  bool stderr_cut = false;
};

// Reads both piped streams to their end, keeping at most `keep_bytes` of each, then waits for the
// exit. No time limit.
Result<CapturedOutput> capture_output(ChildProcess& child, std::size_t keep_bytes);

}  // namespace quarrin
