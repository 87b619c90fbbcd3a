// The read-only git tools `git_status` and `git_diff`, run in the project folder.
#pragma once

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "tools/tool_context.hpp"

namespace quarrin {

Result<Json> git_status_tool(const ToolCallContext& context);
Result<Json> git_diff_tool(const ToolCallContext& context);

}  // namespace quarrin
