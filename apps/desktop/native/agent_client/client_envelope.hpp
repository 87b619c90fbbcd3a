// Messages from a task's session to the agent service: one envelope per message, written as
// compact JSON with the members of every object in byte order.
#pragma once

#include <string>
#include <string_view>

#include "base/json_writer.hpp"

namespace quarrin {

// The ids that every message of one task carries.
struct TaskIds {
  std::string task_id;
  std::string session_id;
  std::string request_id;
};

// {"payload", "requestId", "sequence": 0, "sessionId", "taskId", "timestamp": now (UTC, "Z"),
//  "type", "version": 1}.
Json make_client_envelope(std::string_view type, Json payload, const TaskIds& ids);

// The envelope's compact JSON text, as one text frame carries it.
std::string client_message_text(std::string_view type, Json payload, const TaskIds& ids);

}  // namespace quarrin
