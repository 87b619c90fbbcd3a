// What one local tool call receives (built by the agent run) and the catalogue entry by which a
// tool is offered to the agent service.
#pragma once

#include <memory>
#include <string>

#include "base/app_handle.hpp"
#include "base/async.hpp"
#include "base/json_writer.hpp"

namespace quarrin {

class Database;

struct ToolCallContext {
  std::shared_ptr<Database> db;  // passed on to the snapshot store by write_file and apply_patch
  AppHandle app;                 // emits "command-output" and "file-changed"
  std::string project_root;      // the project's path exactly as stored
  std::string task_id;
  std::string tool_name;         // as received in the tool request
  Json arguments;                // any JSON value; {} when the request carried none
  CancellationToken cancel;      // the running task's token; the shell and git tools watch it
};

// One entry of the tool catalogue: {"name", "description", "inputSchema"}.
struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema;
};

}  // namespace quarrin
