// The run of one task with its knobs exposed: the random source of every multi-wait, the time
// limits of the connect, of the "task.stop" send and of every other send (a base plus the time
// the message takes at the slowest rate still counted as progress), the MCP call deadline, and
// two observers (each text frame as it is taken from the connection; the end of the run).
// `start_task` runs it with the defaults and the end observer that forgets the task's account;
// tests and benchmarks set their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent_client/wait_any.hpp"
#include "base/app_handle.hpp"

namespace quarrin {

class Database;
struct ServiceState;
class TaskRegistry;

struct AgentRunParams {
  AppHandle app;
  std::shared_ptr<Database> database;
  std::shared_ptr<ServiceState> service;
  std::shared_ptr<TaskRegistry> registry;
  std::string project_id;
  std::string session_id;
  std::string prompt;
  std::string model_name;
  std::string task_id;
  std::string request_id;
};

struct AgentRunOptions {
  RandomIndex random = default_random_index();
  std::chrono::milliseconds connect_limit{30000};
  std::chrono::milliseconds stop_send_limit{5000};
  std::chrono::milliseconds send_limit{30000};
  std::size_t slowest_send_bytes_per_second = 64 * 1024;
  std::chrono::milliseconds mcp_call_deadline{120000};
  std::function<void(std::string_view text)> on_text_frame;
  std::function<void()> on_finished;
};

// Spawns the run detached on the shared runtime, on a strand of its own. Never throws.
void spawn_agent_task_with(AgentRunParams params, AgentRunOptions options);

}  // namespace quarrin
