// One REST request to the agent service: the base URL joined with the path, an optional JSON
// body, the bearer token when authenticated, judged by its status and decoded. No retry.
#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/records.hpp"
#include "auth/service_state.hpp"
#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace quarrin {

enum class HttpMethod { get, post };

// What a 2xx body is read as.
enum class AnswerKind { auth_response, model_list, usage_info, any_json };

using ApiAnswer = std::variant<AuthResponse, std::vector<ModelInfo>, UsageInfo, Json>;

// Errors: the store's error for the base URL; "not authenticated" (nothing sent); "server
// request failed" (no response head); "server returned {code} {reason}: {body}" for a status
// outside 200..299; "invalid server response" for a 2xx body that cannot be read or decoded.
Result<ApiAnswer> api_request(ServiceState& state, HttpMethod method, std::string_view path,
                              const std::optional<Json>& body, bool authenticated,
                              AnswerKind kind);

// The URL a request is sent to: the base URL and the path joined as plain text, parsed and
// serialised (without its fragment) so that the HTTP client gets the URL that set_server_url
// checked. Errors: the URL parser's, or "server URL must use http or https".
Result<std::string> rest_request_url(std::string_view base_url, std::string_view path);

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long code);

}  // namespace quarrin
