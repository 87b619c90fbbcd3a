// Placeholder bodies for the shell and git tools until the process layer lands.
#include "tools/git_tools.hpp"
#include "tools/shell_tool.hpp"

namespace quarrin {

Result<Json> run_shell_tool(const ToolCallContext&) { return fail("shell tool is not available yet"); }
Result<Json> git_status_tool(const ToolCallContext&) { return fail("git tools are not available yet"); }
Result<Json> git_diff_tool(const ToolCallContext&) { return fail("git tools are not available yet"); }

}  // namespace quarrin
