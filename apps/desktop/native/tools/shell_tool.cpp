// The `shell` tool: one command text run by bash (the default) or PowerShell (`pwsh`) in a folder
// of the project, each output line shown as "command-output" while it runs, a time limit of 1 to
// 120 seconds and the task's cancellation. However the call ends, every process that the command
// started ends with it: the process layer kills the whole tree when the child's handle goes.
#include "tools/shell_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tools/file_io.hpp"
#include "tools/process.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

// A buffer takes lines only while it holds less than this; the result carries at most
// kResultLimit bytes of each buffer.
constexpr std::size_t kBufferCap = 1 << 20;
constexpr std::size_t kResultLimit = 65536;
constexpr std::uint64_t kMaxTimeoutSeconds = 120;

struct ShellProgram {
  std::string program;
  std::vector<std::string> args;
};

// The program and arguments for a shell name; the command text is always the last argument and
// reaches only the interpreter that was asked for.
Result<ShellProgram> shell_program(const std::string& shell, const std::string& command) {
  if (shell == "bash") return ShellProgram{"bash", {"-lc", command}};
  if (shell == "powershell") {
    return ShellProgram{"pwsh", {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", command}};
  }
  return fail("shell '" + shell + "' is not supported on this platform");
}

}  // namespace

Result<Json> run_shell_tool(const ToolCallContext& context) {
  const Json& arguments = context.arguments;
  auto command = require_str_arg(arguments, "command");
  if (!command) return fail(command.error());
  std::string cwd_argument = optional_str_arg(arguments, "cwd", ".");
  auto cwd = open_project_path(context.project_root, cwd_argument, false);
  if (!cwd) return fail(cwd.error());
  if (!S_ISDIR(cwd->mode)) return fail("shell working directory is not a directory");
  // The child starts in the folder that was checked, by its handle opened through the guard: a
  // swap of the path for a link, or a move of a folder on the way, cannot move it elsewhere.
  auto cwd_fd = cwd->open(O_RDONLY | O_DIRECTORY);
  if (!cwd_fd) return fail(cwd_fd.error().wrap("failed to open the shell working directory"));
  std::string shell = optional_str_arg(arguments, "shell", "bash");
  std::uint64_t timeout_seconds = unsigned_arg(arguments, "timeoutSeconds", kMaxTimeoutSeconds, kMaxTimeoutSeconds);
  if (timeout_seconds == 0) timeout_seconds = 1;

  auto program = shell_program(shell, *command);
  if (!program) return fail(program.error());
  ProcessOptions options{program->program, program->args};
  options.cwd_fd = cwd_fd->get();
  // A stop that came before the start starts nothing.
  if (context.cancel.is_cancelled()) return fail("command cancelled by user");
  auto child = spawn_process(options);
  if (!child) return fail(child.error().wrap("failed to start shell"));
  if (child->stdout_fd() < 0) return fail("failed to capture stdout");
  if (child->stderr_fd() < 0) return fail("failed to capture stderr");

  WatchLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  limits.cancel = context.cancel;
  // A line may wait for room towards the interface (a page that is behind); the stop and the
  // time limit end that wait as they end the command.
  const EmitLimits emit_limits{context.cancel, limits.deadline};

  std::string stdout_buffer, stderr_buffer;
  std::optional<Error> emit_error;
  auto on_line = [&](OutputStream stream, std::string&& line) {
    std::string& buffer = stream == OutputStream::stdout_stream ? stdout_buffer : stderr_buffer;
    if (buffer.size() < kBufferCap) {
      buffer += line;
      buffer += '\n';
    }
    Json payload = {{"line", std::move(line)}, {"stream", std::string(stream_name(stream))}, {"taskId", context.task_id}};
    if (!context.app.emit && !context.app.emit_within) return true;
    auto emitted = emit_within(context.app, "command-output", to_json_text(payload), emit_limits);
    if (!emitted) {
      emit_error = emitted.error();
      return false;
    }
    return true;
  };

  auto watched = watch_lines(*child, on_line, limits);
  if (!watched) return fail(watched.error());

  auto end = watched->end;
  if (end == WatchEnd::stopped && context.cancel.is_cancelled()) end = WatchEnd::cancelled;
  if (end == WatchEnd::stopped && std::chrono::steady_clock::now() >= *limits.deadline) end = WatchEnd::timed_out;
  switch (end) {
    case WatchEnd::cancelled:
      child->kill_tree();
      return fail("command cancelled by user");
    case WatchEnd::timed_out:
      child->kill_tree();
      return fail("command timed out after " + std::to_string(timeout_seconds) + " seconds");
    case WatchEnd::stopped:
      return fail(emit_error ? *emit_error : Error{"failed to emit command output", nullptr});
    case WatchEnd::exited:
      break;
  }
  // What the command left running ends with the call, when `child` goes.
  Json result = {{"exitCode", watched->exit_code},
                 {"stderr", truncate_output(stderr_buffer, kResultLimit)},
                 {"stdout", truncate_output(stdout_buffer, kResultLimit)}};
  return result;
}

}  // namespace quarrin
