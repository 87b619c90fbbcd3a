// The entry point of local tool calls: picks the tool by its exact name and runs it.
#pragma once

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "tools/tool_context.hpp"

namespace quarrin {

// Runs one local tool call to its end and returns the tool's JSON result or its error, unchanged.
// Synchronous and blocking (file I/O, walks, child processes): call it from the blocking pool.
// Thread-safe; calls of different tasks may run at the same time. An unknown name (names are
// case-sensitive; "mcp." tools never belong here) fails with "tool '{}' is not registered locally".
Result<Json> execute_tool(const ToolCallContext& context);

}  // namespace quarrin
