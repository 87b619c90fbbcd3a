// JSON writers of the records handed to the web interface, and the envelope's field names.
#include "db/records.hpp"

namespace quarrin {

// Keys come out in the order of these calls; an absent gitBranch is written as null rather than
// left out.
void serialize_project(std::string& out, const Project& project) {
  ObjectWriter(out)
      .text("id", project.id)
      .text("name", project.name)
      .text("path", project.path)
      .text("projectType", project.project_type)
      .optional_text("gitBranch", project.git_branch)
      .boolean("favorite", project.favorite)
      .text("lastOpenedAt", project.last_opened_at)
      .finish();
}

void serialize_session(std::string& out, const Session& session) {
  ObjectWriter(out)
      .text("id", session.id)
      .text("projectId", session.project_id)
      .text("title", session.title)
      .text("createdAt", session.created_at)
      .text("updatedAt", session.updated_at)
      .finish();
}

void serialize_message(std::string& out, const Message& message) {
  ObjectWriter(out)
      .text("id", message.id)
      .text("sessionId", message.session_id)
      .text("role", message.role)
      .text("content", message.content)
      .text("createdAt", message.created_at)
      .finish();
}

void serialize_file_change(std::string& out, const FileChange& change) {
  ObjectWriter(out)
      .text("id", change.id)
      .text("taskId", change.task_id)
      .text("relativePath", change.relative_path)
      .text("diff", change.diff)
      .text("createdAt", change.created_at)
      .finish();
}

// An empty args vector still writes an empty array, so the args key is present in every output.
void serialize_mcp_server(std::string& out, const McpServer& server) {
  ObjectWriter(out)
      .text("id", server.id)
      .text("projectId", server.project_id)
      .text("name", server.name)
      .text("command", server.command)
      .text_list("args", server.args)
      .boolean("enabled", server.enabled)
      .finish();
}

// version and sequence go out as unsigned numbers, up to 255 and 18446744073709551615 at their
// type limits, the timestamp as formatted text, and the payload through free_value.
void serialize_event_envelope(std::string& out, const EventEnvelope& envelope) {
  ObjectWriter(out)
      .unsigned_int("version", envelope.version)
      .text("type", envelope.type)
      .text("taskId", envelope.task_id)
      .text("sessionId", envelope.session_id)
      .text("requestId", envelope.request_id)
      .unsigned_int("sequence", envelope.sequence)
      .text("timestamp", format_rfc3339_z(envelope.timestamp))
      .free_value("payload", envelope.payload)
      .finish();
}

// arguments goes through free_value like an envelope payload, so an empty object is written as {}
// and nested keys come out in byte order.
void serialize_approval_request(std::string& out, const ApprovalRequest& request) {
  ObjectWriter(out)
      .text("callId", request.call_id)
      .text("taskId", request.task_id)
      .text("toolName", request.tool_name)
      .free_value("arguments", request.arguments)
      .text("risk", request.risk)
      .text("reason", request.reason)
      .text("projectPath", request.project_path)
      .finish();
}

// The order of these assignments does not set the output order; writing the free value orders the
// keys itself.
Json message_to_value(const Message& message) {
  Json value = Json::object();
  value["id"] = message.id;
  value["sessionId"] = message.session_id;
  value["role"] = message.role;
  value["content"] = message.content;
  value["createdAt"] = message.created_at;
  return value;
}

std::optional<EventEnvelopeField> visit_event_envelope_field(std::string_view key) {
  // Eight entries, searched in turn; string_view equality compares length and bytes, so a key with
  // a trailing space, another case or an embedded NUL matches none.
  static constexpr std::pair<std::string_view, EventEnvelopeField> kFields[] = {
      {"version", EventEnvelopeField::version},
      {"type", EventEnvelopeField::type},
      {"taskId", EventEnvelopeField::task_id},
      {"sessionId", EventEnvelopeField::session_id},
      {"requestId", EventEnvelopeField::request_id},
      {"sequence", EventEnvelopeField::sequence},
      {"timestamp", EventEnvelopeField::timestamp},
      {"payload", EventEnvelopeField::payload},
  };
  for (const auto& [name, field] : kFields) {
    if (key == name) return field;
  }
  // Reached for any key not in the table, the empty key included.
  return std::nullopt;
}

}  // namespace quarrin
