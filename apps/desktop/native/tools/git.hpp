// The git runner: one git command in the project folder, run to its end, with both streams
// captured. Git is run in a form that a repository's own configuration cannot turn into running
// other programs: it is found on PATH by absolute directories only, run with an argument vector and
// `-c core.fsmonitor=false`, and `git diff` gets `--no-ext-diff --no-textconv`; filter drivers that
// the repository configures are switched off for the run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace quarrin {

// What a finished command gave: its exit code and both streams as text (decoded lossily for git,
// each cut by truncate_output at 65536 bytes).
struct CommandOutput {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// The `CommandResult` object: {"exitCode", "stderr", "stdout"}.
Json command_result_json(const CommandOutput& output);

// Runs git with `args` in `project_root` (the project's stored path, used as it is). A non-zero
// exit is a normal result. Fails only when git cannot be started or its output not read: "program
// not found" when there is no git, else the system's error text. No time limit.
Result<CommandOutput> run_git(std::string_view project_root, const std::vector<std::string>& args);

}  // namespace quarrin
