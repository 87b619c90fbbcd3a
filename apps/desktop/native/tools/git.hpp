// The git runner: one git command in the project folder, run to its end, with both streams
// captured. Git is run in a form that a repository's own configuration (or a submodule's) cannot
// turn into running other programs: it is found on PATH by absolute directories only, run with an
// argument vector, no pager and no optional locks, with fsmonitor, hooks and every transport off
// (so no missing object is fetched), `git diff` with `--no-ext-diff --no-textconv`, `status` and
// `diff` without looking into submodules' work trees, and the filter drivers that the repository
// configures overridden by the user's own (global or system) settings or switched off. What the
// user's own configuration sets, such as a git-lfs filter, stays in force.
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
