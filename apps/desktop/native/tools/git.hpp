// The git runner: one git command in the project folder, run to its end (or to the caller's stop
// or deadline), with both streams captured. Git is run in a form that a repository's own
// configuration (or a submodule's) cannot turn into running other programs: it is found on PATH by
// absolute directories only, run with an argument vector, no pager and no optional locks, with
// fsmonitor, hooks and every transport off (GIT_ALLOW_PROTOCOL empty, so no missing object is
// fetched whatever `protocol.*.allow` says), `git diff` with `--no-ext-diff --no-textconv`,
// `status` and `diff` without looking at submodules at all, and no filter driver at all:
// those that the user's or the system's configuration sets (git-lfs) are switched off too, since
// such a driver obeys settings of the repository. The variables by which the application's
// environment would point git at another repository are left out of every run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "tools/process.hpp"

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

// The errors of a run that the caller's token or deadline ended; git and everything it started
// are killed first.
inline constexpr std::string_view kGitCancelled = "command cancelled by user";
inline constexpr std::string_view kGitTimedOut = "git did not finish in time";

// Runs git with `args` in `project_root` (the project's stored path, used as it is). A non-zero
// exit is a normal result. Fails when git cannot be started or its output not read: "program
// not found" when there is no git, else the system's error text; with kGitCancelled or
// kGitTimedOut when `limits` ended it (once git's exit is taken, the result is that exit).
// A command that reads work-tree files (anything but `branch`, `config` and `rev-parse`) runs only
// where git's work tree is the project folder or lies inside it, where git's folder (and the
// common folder it borrows from) lies inside the project too, with nothing in either leading out
// of it (a link, an object store borrowed through alternates), or is that of a linked worktree or
// submodule whose own record names this work tree, and only once the repository's filter settings
// were read whole; `status` and `diff` only where no entry of the index names a path out of the
// work tree (absolute, or through ".."); any of these failing fails the run before it starts.
// The git folder, the common folder, the object store and the index that were checked are held
// open and git reads them through those handles, so that another process that swaps `.git` (for
// a link, or for another repository's folder) meanwhile cannot turn the run to another repository:
// a folder found changed before git runs fails the run with "the repository's git folder changed
// while it was read: <path>". Every run is confined (see set_git_confinement): an entry swapped
// for a link out of the project meanwhile makes git fail on it, never read what it leads to.
// Outside any work tree, git's own failure is the result.
// Whether git runs take on the kernel's confinement where the kernel offers one (on unless
// switched off): git then opens nothing but the project, the checked git folders and what git
// itself needs to run (its program and libraries, the user's and the system's configuration).
// Tests whose stand-in for git keeps a log outside the project switch it off while they run.
void set_git_confinement(bool on);

Result<CommandOutput> run_git(std::string_view project_root, const std::vector<std::string>& args,
                              const WatchLimits& limits = {});

}  // namespace quarrin
