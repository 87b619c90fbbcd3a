// The records that the store and the agent session hand to the web interface, and their JSON
// writers. Declared records are written in declared field order with camel-case keys; free values
// (payloads, arguments) keep their object keys in byte order at every depth.
// These records are only written; the envelope's reader lives with the agent session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "base/time.hpp"

namespace quarrin {

// One registered project folder.
struct Project {
  std::string id;
  std::string name;
  std::string path;
  std::string project_type;
  std::optional<std::string> git_branch;  // none when the folder has no current branch
  bool favorite = false;
  std::string last_opened_at;  // stored time text, passed through unchanged

  friend bool operator==(const Project&, const Project&) = default;
};

// One conversation about a project.
struct Session {
  std::string id;
  std::string project_id;
  std::string title;
  std::string created_at;
  std::string updated_at;  // moves whenever a message is stored in the session

  friend bool operator==(const Session&, const Session&) = default;
};

// One message of a session; role is "user" or "assistant".
struct Message {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::string created_at;

  friend bool operator==(const Message&, const Message&) = default;
};

// One recorded file change as the interface sees it (no restored flag).
struct FileChange {
  std::string id;  // the snapshot id
  std::string task_id;
  std::string relative_path;
  std::string diff;
  std::string created_at;

  friend bool operator==(const FileChange&, const FileChange&) = default;
};

// One configured MCP server of a project.
struct McpServer {
  std::string id;
  std::string project_id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  bool enabled = true;

  friend bool operator==(const McpServer&, const McpServer&) = default;
};

// The one message form of the agent service WebSocket.
struct EventEnvelope {
  std::uint8_t version = 0;
  std::string type;
  std::string task_id;
  std::string session_id;
  std::string request_id;
  std::uint64_t sequence = 0;
  UtcDateTime timestamp;
  Json payload;  // any JSON

  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};

// A tool call that waits for the user's decision (payload of "approval-request").
struct ApprovalRequest {
  std::string call_id;
  std::string task_id;
  std::string tool_name;
  Json arguments;  // {} when the request had none
  std::string risk;  // "low", "medium" or "high"
  std::string reason;
  std::string project_path;

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// Writers: each appends the record's compact JSON object to `out`. They cannot fail.
void serialize_project(std::string& out, const Project& project);
void serialize_session(std::string& out, const Session& session);
void serialize_message(std::string& out, const Message& message);
void serialize_file_change(std::string& out, const FileChange& change);
void serialize_mcp_server(std::string& out, const McpServer& server);
// The timestamp goes out in UTC ending in "Z"; the payload's keys in byte order.
void serialize_event_envelope(std::string& out, const EventEnvelope& envelope);
void serialize_approval_request(std::string& out, const ApprovalRequest& request);

// A message as a free JSON object (keys therefore in byte order: content, createdAt, id, role,
// sessionId), as it goes into "recentMessages".
Json message_to_value(const Message& message);

// The eight members of an envelope, numbered in declared order.
enum class EventEnvelopeField : std::uint8_t {
  version = 0,
  type = 1,
  task_id = 2,
  session_id = 3,
  request_id = 4,
  sequence = 5,
  timestamp = 6,
  payload = 7,
};

// The field that an envelope member key names ("version", "type", "taskId", "sessionId",
// "requestId", "sequence", "timestamp", "payload"), compared byte for byte; none for any other
// key, whose value the reader skips.
std::optional<EventEnvelopeField> visit_event_envelope_field(std::string_view key);

}  // namespace quarrin
