// The client envelope. Nothing is counted between messages: the sequence is always 0.
#include "agent_client/client_envelope.hpp"

#include <utility>

#include "base/time.hpp"

namespace quarrin {

// The output's member order is byte order, whatever the order of these assignments, as the client
// envelope test checks.
Json make_client_envelope(std::string_view type, Json payload, const TaskIds& ids) {
  Json envelope = Json::object();
  envelope["version"] = 1;
  envelope["type"] = std::string(type);
  envelope["taskId"] = ids.task_id;
  envelope["sessionId"] = ids.session_id;
  envelope["requestId"] = ids.request_id;
  envelope["sequence"] = 0;
  // The clock is read on every call, so two envelopes built from the same ids differ in
  // "timestamp".
  envelope["timestamp"] = format_rfc3339_z(UtcDateTime::now());
  envelope["payload"] = std::move(payload);
  return envelope;
}

std::string client_message_text(std::string_view type, Json payload, const TaskIds& ids) {
  return to_json_text(make_client_envelope(type, std::move(payload), ids));
}

}  // namespace quarrin
