// The service base URL setting and the access token of the signed-in user.
#include "auth/service_state.hpp"

#include <mutex>

#include "auth/url_check.hpp"
#include "db/database.hpp"

namespace quarrin {
namespace {

constexpr std::string_view kServerUrlKey = "server_url";

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Result<std::string> server_base_url(const ServiceState& state) {
  auto stored = state.database->get_setting(kServerUrlKey);
  if (!stored) return fail(stored.error());
  return without_trailing_slashes(stored->has_value() ? std::string_view(**stored) : kDefaultServerUrl);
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
  // The text is stored as typed; the parser that checks it here is the one that reads it for
  // every request and for the task's WebSocket, so what passes here works there.
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error().wrap("invalid server URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https") return fail("server URL must use http or https");
  return state.database->set_setting(kServerUrlKey, without_trailing_slashes(url));
}

}  // namespace quarrin
