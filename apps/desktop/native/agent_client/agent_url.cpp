// The task WebSocket's URL, derived from the service base URL by the URL parser that
// set_server_url checks the base URL with and every REST request goes through, so a base URL
// that could be set gives a WebSocket URL that the WebSocket client takes.
#include "agent_client/agent_url.hpp"

#include "auth/url_check.hpp"

namespace quarrin {

Result<std::string> agent_ws_url(std::string_view base_url) {
  auto url = parse_url(base_url);
  if (!url) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") return fail("server URL must use http or https");
  // Both pairs share their default ports, so the port stays as parsed.
  url->scheme = url->scheme == "http" ? "ws" : "wss";
  while (url->path.ends_with('/')) url->path.pop_back();
  url->path += "/api/v1/agent/ws";
  url->query.reset();
  url->fragment.reset();
  return serialize_url(*url);
}

std::string bearer_header_value(std::string_view access_token) {
  return "Bearer " + std::string(access_token);
}

}  // namespace quarrin
