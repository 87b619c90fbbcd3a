// The read-only git tools: `git_status` and `git_diff` in the project folder. They take no
// arguments from the request.
#include "tools/git_tools.hpp"

#include "tools/git.hpp"

namespace quarrin {

Result<Json> git_status_tool(const ToolCallContext& context) {
  auto output = run_git(context.project_root, {"status", "--short", "--branch"});
  if (!output) return fail(output.error());
  return command_result_json(*output);
}

Result<Json> git_diff_tool(const ToolCallContext& context) {
  auto output = run_git(context.project_root, {"diff", "--no-ext-diff"});
  if (!output) return fail(output.error());
  return command_result_json(*output);
}

}  // namespace quarrin
