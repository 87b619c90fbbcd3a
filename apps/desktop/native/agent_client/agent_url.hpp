// Where a task's WebSocket goes: the agent service's WebSocket request derived from the service
// base URL, and the value of the "Authorization" header.
#pragma once

#include <string>
#include <string_view>

#include "agent_client/ws_client.hpp"
#include "base/error.hpp"

namespace quarrin {

// The request for the base URL as the URL parser reads it: TLS for https; its host (an IPv6
// address without brackets) and port (80 or 443 unless the URL names another); as target its
// path without trailing '/' followed by "/api/v1/agent/ws", with no query. User name and password
// are not sent. Errors: the URL parser's message; "server URL must use http or https".
Result<WsRequest> agent_ws_request(std::string_view base_url);

// "Bearer " followed by the token, unchanged.
std::string bearer_header_value(std::string_view access_token);

}  // namespace quarrin
