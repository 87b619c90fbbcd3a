// The catalogue of the ten local tools that every task offers to the agent service, and the
// JSON form of a catalogue entry as "task.start" carries it.
#pragma once

#include <vector>

#include "base/json_writer.hpp"
#include "tools/tool_context.hpp"

namespace quarrin {

// The ten local tools in catalogue order; the same list on every call.
std::vector<ToolDefinition> tool_definitions();

// {"description", "inputSchema", "name"} (a free object, so its keys are in byte order).
Json tool_definition_to_value(const ToolDefinition& definition);
// The same, moving the entry's parts in rather than copying them (an MCP server's listing is kept
// once: its definitions become the catalogue).
Json tool_definition_to_value(ToolDefinition&& definition);

}  // namespace quarrin
