// One task's background run: set-up, the WebSocket session with the agent service, the event
// loop and the teardown. `start_task` spawns it; nothing awaits it.
#pragma once

#include <memory>
#include <string>

#include "base/app_handle.hpp"

namespace quarrin {

class Database;
struct ServiceState;
class TaskRegistry;

// Spawns the run of one task detached on the shared runtime and returns at once. Never throws.
// A failure of the run marks the task "failed" and emits "agent-runtime-error"
// {"error", "taskId"} with the failure's outermost message.
void spawn_agent_task(AppHandle app, std::string project_id, std::string session_id,
                      std::string prompt, std::string model_name, std::string task_id,
                      std::string request_id, std::shared_ptr<Database> database,
                      std::shared_ptr<ServiceState> service, std::shared_ptr<TaskRegistry> registry);

}  // namespace quarrin
