// The read-only git tools: `git_status` and `git_diff` in the project folder. They take no
// arguments from the request; the task's stop ends a running one.
#include "tools/git_tools.hpp"

#include "tools/git.hpp"

namespace quarrin {
namespace {

Result<Json> run_git_tool(const ToolCallContext& context, const std::vector<std::string>& args) {
  WatchLimits limits;
  limits.cancel = context.cancel;
  auto output = run_git(context.project_root, args, limits);
  if (!output) return fail(output.error());
  return command_result_json(*output);
}

}  // namespace

Result<Json> git_status_tool(const ToolCallContext& context) {
  return run_git_tool(context, {"status", "--short", "--branch"});
}

Result<Json> git_diff_tool(const ToolCallContext& context) { return run_git_tool(context, {"diff", "--no-ext-diff"}); }

}  // namespace quarrin
