// The service base URL setting and the access token of the signed-in user.
#include "auth/service_state.hpp"

#include <mutex>

#include "auth/url_check.hpp"
#include "db/database.hpp"

namespace quarrin {
namespace {

constexpr std::string_view kServerUrlKey = "server_url";

// The base URL that both clients use: the text without what the URL parser drops from its end
// (blanks and control bytes) and without trailing path separators ('/', and '\\', which http and
// https read as '/'). The REST path is appended to this text and the WebSocket path to its
// parsed path, so an end that the parser would drop there and keep before the REST path (a
// "/ ", a "\\", a blank or a control byte) would send the two clients to different places.
std::string base_url_text(std::string_view text) {
  auto droppable = [](unsigned char c) { return c <= 0x20 || c == '/' || c == '\\'; };
  while (!text.empty() && droppable(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Result<std::string> server_base_url(const ServiceState& state) {
  auto stored = state.database->get_setting(kServerUrlKey);
  if (!stored) return fail(stored.error());
  return base_url_text(stored->has_value() ? std::string_view(**stored) : kDefaultServerUrl);
}

Result<std::string> current_access_token(const ServiceState& state) {
  std::optional<std::string> token;
  {
    std::shared_lock lock(state.session_mutex);
    token = state.session.access_token;
  }
  if (!token) return fail("not authenticated");
  return std::move(*token);
}

Result<void> set_server_url(ServiceState& state, std::string_view url) {
  // The text is stored as typed but for its ends (base_url_text), and checked as stored; the
  // parser that checks it here is the one that reads it for every request and for the task's
  // WebSocket, so what passes here works there.
  std::string text = base_url_text(url);
  auto parsed = parse_url(text);
  if (!parsed) return fail(parsed.error().wrap("invalid server URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https") return fail("server URL must use http or https");
  // The REST paths follow the text, the WebSocket path follows the parsed path: after a query or
  // a fragment the two part ways (a REST path would land in the query or be cut off).
  if (parsed->query || parsed->fragment) {
    return fail(Error{"a query or a fragment", nullptr}.wrap("invalid server URL"));
  }
  return state.database->set_setting(kServerUrlKey, text);
}

}  // namespace quarrin
