// The `shell` tool: runs one command text in bash (default), PowerShell (pwsh) or cmd inside the
// project, streaming each output line to the interface as "command-output".
#pragma once

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "tools/tool_context.hpp"

namespace quarrin {

// Blocks until the command ends, times out or the context's token is cancelled.
Result<Json> run_shell_tool(const ToolCallContext& context);

}  // namespace quarrin
