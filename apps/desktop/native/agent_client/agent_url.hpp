// Where a task's WebSocket goes: the agent service's URL derived from the service base URL, and
// the value of the "Authorization" header.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarrin {

// The base URL with its scheme changed to ws (http) or wss (https), its path's trailing '/'
// removed and "/api/v1/agent/ws" appended, and no query or fragment; host, port, user name and
// password stay as parsed. Errors: the URL parser's message; "server URL must use http or https".
Result<std::string> agent_ws_url(std::string_view base_url);

// "Bearer " followed by the token, unchanged.
std::string bearer_header_value(std::string_view access_token);

}  // namespace quarrin
