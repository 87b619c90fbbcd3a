// Permission and MCP server entry commands: thin checks over the store.
#include "app/permission_commands.hpp"

#include "base/json_writer.hpp"
#include "db/records.hpp"

namespace quarrin {

// Only a grant emits this event, so "granted" is always true here; the test expects the exact text
// {"granted":true,"projectId":"..."}, keys in that order.
std::string permission_changed_payload(std::string_view project_id) {
  Json payload = Json::object();
  payload["granted"] = true;
  payload["projectId"] = std::string(project_id);
  return to_json_text(payload);
}

// The reply is the JSON literal "true" or "false" as text, not a bool, so the command's result is
// JSON like every other reply; a store error is passed on unchanged.
Result<std::string> has_project_permission(const AppState& state, std::string_view project_id) {
  auto granted = state.database->has_project_permission_db(project_id);
  if (!granted) return fail(std::move(granted.error()));
  return std::string(*granted ? "true" : "false");
}

// The emit runs on every successful store call, so granting twice emits twice; because it comes
// after the store, a failed store call emits nothing.
Result<std::string> grant_project_permission(const AppHandle& app, const AppState& state,
                                             std::string_view project_id) {
  auto granted = state.database->grant_project_permission_db(project_id);
  if (!granted) return fail(std::move(granted.error()));
  auto emitted = app.emit("project-permission-changed", permission_changed_payload(project_id));
  if (!emitted) return fail(std::move(emitted.error()));
  return std::string("null");
}

// No event is emitted; the test shows that revoking a permission that was never granted, or for an
// unknown project, still replies "null".
Result<std::string> revoke_project_permission(const AppState& state, std::string_view project_id) {
  auto revoked = state.database->revoke_project_permission_db(project_id);
  if (!revoked) return fail(std::move(revoked.error()));
  return std::string("null");
}

// Plain ASCII ranges are used rather than the <cctype> classifiers, so the locale plays no part
// and every byte of a multi-byte UTF-8 character is refused; the size is in bytes, so 48 letters
// plus a two-byte letter is 50 bytes and still refused.
bool is_valid_mcp_server_name(std::string_view name) {
  if (name.empty() || name.size() > 50) return false;
  for (char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// write_list serializes each entry with serialize_mcp_server into one JSON array; an empty list
// gives "[]".
Result<std::string> list_mcp_servers(const AppState& state, std::string_view project_id) {
  auto servers = state.database->list_mcp_servers_db(project_id);
  if (!servers) return fail(std::move(servers.error()));
  return write_list(*servers, serialize_mcp_server);
}

// Only the name is checked, and before the store is touched; the command and the arguments are
// stored as given, blank ones included.
Result<std::string> save_mcp_server(const AppState& state, std::string_view project_id,
                                    std::string_view name, std::string_view command,
                                    const std::vector<std::string>& args) {
  if (!is_valid_mcp_server_name(name)) {
    return fail("MCP server name may contain only letters, numbers, '-' and '_'");
  }
  // The test shows that saving an existing name again keeps the entry's id; the reply is built
  // from the record the upsert returns.
  auto saved = state.database->upsert_mcp_server(project_id, name, command, args);
  if (!saved) return fail(std::move(saved.error()));
  std::string out;
  serialize_mcp_server(out, *saved);
  return out;
}

}  // namespace quarrin
