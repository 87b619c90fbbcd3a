// The task WebSocket's request, derived from the service base URL by the URL parser that
// set_server_url checks the base URL with and every REST request goes through, so a base URL
// that could be set gives a request that the WebSocket client takes.
#include "agent_client/agent_url.hpp"

#include "auth/url_check.hpp"

namespace quarrin {

Result<WsRequest> agent_ws_request(std::string_view base_url) {
  auto url = parse_url(base_url);
  if (!url) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") return fail("server URL must use http or https");
  WsRequest request;
  request.tls = url->scheme == "https";
  request.host = url->host;
  if (request.host.starts_with('[')) request.host = request.host.substr(1, request.host.size() - 2);
  // Both pairs of schemes share their default ports.
  request.port = url->port.value_or(request.tls ? 443 : 80);
  while (url->path.ends_with('/')) url->path.pop_back();
  request.target = url->path + "/api/v1/agent/ws";
  return request;
}

std::string bearer_header_value(std::string_view access_token) {
  return "Bearer " + std::string(access_token);
}

}  // namespace quarrin
