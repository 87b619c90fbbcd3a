// The project-wide permission switch and the project's MCP server entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/app_handle.hpp"
#include "base/error.hpp"

namespace quarrin {

// The payload of "project-permission-changed" for a grant: {"granted":true,"projectId":"..."}.
std::string permission_changed_payload(std::string_view project_id);

Result<std::string> has_project_permission(const AppState& state, std::string_view project_id);
// Stores the permission, then emits "project-permission-changed"; an emit failure fails the
// command with its text (the permission stays stored).
Result<std::string> grant_project_permission(const AppHandle& app, const AppState& state,
                                             std::string_view project_id);
Result<std::string> revoke_project_permission(const AppState& state, std::string_view project_id);

// 1 to 50 bytes, each an ASCII letter, an ASCII digit, '-' or '_'.
bool is_valid_mcp_server_name(std::string_view name);

Result<std::string> list_mcp_servers(const AppState& state, std::string_view project_id);
// "MCP server name may contain only letters, numbers, '-' and '_'" when the name breaks the rule
// (nothing stored); otherwise the saved entry as read back.
Result<std::string> save_mcp_server(const AppState& state, std::string_view project_id,
                                    std::string_view name, std::string_view command,
                                    const std::vector<std::string>& args);

}  // namespace quarrin
