// The one child-process layer that git, the shell tool and the MCP servers share.
// Each child runs beneath a supervisor of its own: a small program (proc-warden, beside the
// application's executable) that makes itself a child subreaper, so that everything the child
// starts (double-forked and setsid processes included) stays beneath it and re-parents to it.
// Ending the handle ends that whole tree, within a bound. The child itself is started in a
// session (and process group) of its own, with an argument vector (never through a shell), stdin
// from /dev/null unless piped, and every other descriptor of the application closed. Its exit is
// reported through a socket, so no process-wide SIGCHLD handler is needed. All calls block; callers
// run them on the blocking pool.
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
// The error of a call whose child's supervisor ended before it reported the child's exit (it was
// killed, from inside the child's own tree or from outside).
inline constexpr std::string_view kSupervisorLost = "process supervisor ended unexpectedly";

// Makes this process a child subreaper, so that a process whose supervisor vanished comes here
// (and is ended by the handle that notices it) instead of to the system's init. Called at start.
void become_child_subreaper();

// Makes this process non-dumpable: no other process of the same user (a command among them) can
// open its descriptors through /proc/<pid>/fd, read its memory or trace it. Called at start.
void become_non_dumpable();

// Whether each child's tree gets process and mount namespaces of its own (and a user namespace
// where the application holds no privilege), where the system allows them: on unless turned off.
// Inside, the tree cannot signal its supervisor nor anything outside, sees a /proc of its own, and
// ends with its supervisor; set-user-id programs give no privilege there when the application has
// none. Turned off, and where the system allows no namespaces, the tree shares the application's
// and the supervisor ends it by scanning. For tests of that way; the program never turns it off.
void set_own_namespaces(bool on);

// Ends the tree of every live call within the bound of one kill, before the program exits: each
// supervisor is told to end its tree; one found stopped, or still running at the bound, is killed
// and what it leaves is ended here; then the threads that calls left (tools/call_threads.hpp)
// are waited for until they are done, within the longest bound that one of them keeps (that for
// the rest of a tree). No call starts afterwards. Called once, at quit.
void end_all_processes();

// Opens /dev/null on each of the descriptors 0 to 2 that is closed, so that no file opened later
// takes one of their places. Called first thing at start.
void ensure_standard_descriptors();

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
  // Variables set (or replaced) in the child's environment; the rest is the application's.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables of the application's environment left out of the child's (unless `env` sets them).
  std::vector<std::string> env_unset;
  // The working directory as an open handle (taken over `cwd`); -1: none. The handle stays the
  // caller's; the child starts in the directory it names whatever its path has become meanwhile.
  int cwd_fd = -1;
  // Descriptors handed to the child, at handed_fd(0), handed_fd(1), ... in this order (at most
  // kMostHandedFds). They stay the caller's; the child's copies name the same open files, so a
  // path such as /proc/self/fd/<n> takes the child to a folder the caller holds, whatever has
  // become of that folder's path meanwhile.
  std::vector<int> handed_fds;
  // A confinement (tools/confinement.hpp) that the child takes on right before its program
  // starts; -1: none. It stays the caller's. The start fails with the system's error where the
  // child cannot take it on.
  int confine_fd = -1;
};

inline constexpr std::size_t kMostHandedFds = 64;
// The descriptor at which the child finds `handed_fds[index]`.
constexpr int handed_fd(std::size_t index) { return 6 + static_cast<int>(index); }

// A started child with its supervisor. Move-only. Destroying the handle ends the child and every
// process it started that is still running (as kill_tree does), also after the child's own exit.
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

  // Readable once the child has exited (its supervisor reports the exit on it).
  int exit_fd() const { return report_fd_; }

  // The exit code once the child has ended and been reaped here: its status when it exited,
  // 128 + the signal when a signal ended it. None while it runs.
  std::optional<int> try_wait();
  // Blocks until the child has ended; its exit code as try_wait() gives it. Fails with
  // kSupervisorLost when the supervisor went without a report.
  Result<int> wait();
  // Waits at most `timeout`; none when the child still runs after it.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  std::optional<int> exit_code() const { return exit_code_; }
  // True once the supervisor has gone without reporting the child's exit. What it left has been
  // ended by then; the exit code stays unknown.
  bool supervisor_lost() const { return supervisor_lost_; }

  // Ends the child, if it still runs, and every process it started that still runs (each round
  // stops the whole tree, then kills it), and returns once all of them have been reaped, or after
  // about a second at most: what refuses our signals (a set-user-id program) is left to the
  // supervisor, which waits for it and is reaped later. The child's exit code is known afterwards
  // when the supervisor reported it. Never fails; a second call does nothing.
  void kill_tree();

 private:
  friend Result<ChildProcess> spawn_process(const ProcessOptions& options);
  void reset_fds();
  void release();

  // Reads the exit code that the supervisor reports; blocks up to `timeout_ms` (-1: no limit).
  void take_report(int timeout_ms);
  // The report socket has ended: reaps the supervisor and, when it was killed, ends what it left
  // (until `deadline`; none: for the usual while).
  void supervisor_gone(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  pid_t pid_ = -1;
  pid_t supervisor_pid_ = -1;
  int control_fd_ = -1;  // closing it tells the supervisor to end the tree
  int report_fd_ = -1;   // the supervisor writes the child's exit code here
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> exit_code_;
  bool supervisor_lost_ = false;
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

// After the exit, how long output still on its way is read (until the pipes' end of file). A
// process that the child left behind may hold the pipes open and keep writing: the grace is a
// bound, never extended by what arrives during it.
inline constexpr std::chrono::milliseconds kExitGrace{250};

struct WatchLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<CancellationToken> cancel;
  std::chrono::milliseconds exit_grace = kExitGrace;
};

// Reads the child's piped stdout and stderr line by line and hands each line to `on_line` in the
// order read, until the child exits (then the lines in flight are delivered until the pipes end,
// at most for the grace), the token is cancelled, the deadline passes, or `on_line` returns false
// (stopped); whichever comes first. Lines must be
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
  WatchEnd end = WatchEnd::exited;  // cancelled or timed_out: `limits` ended the child's tree first
};

// Reads both piped streams, keeping at most `keep_bytes` of each, until they end or, once the child
// has exited, for at most the exit grace; then gives the exit code. When the token is cancelled or
// the deadline passes before the exit is taken, the child's whole tree is killed and the result
// says which (`end`) with what was read; once the exit is taken, it is the result. Without
// limits, no time limit while the child runs. A supervisor that vanished is kSupervisorLost.
Result<CapturedOutput> capture_output(ChildProcess& child, std::size_t keep_bytes, const WatchLimits& limits = {});

}  // namespace quarrin
