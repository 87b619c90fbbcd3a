// The account client's shared state: the one HTTP client, the database handle (for the
// "server_url" setting) and the signed-in state behind one read-write lock. Also where the
// service lives (`server_base_url`, `set_server_url`) and the access token of the signed-in user
// (`current_access_token`), which the agent session uses for its WebSocket.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "auth/credential_vault.hpp"
#include "auth/records.hpp"
#include "base/error.hpp"

namespace quarrin {

class Database;

// The base URL used when no "server_url" setting is stored. Never written to the store.
inline constexpr std::string_view kDefaultServerUrl = "http://127.0.0.1:8000";

// The one HTTP client of the account client, shared by every request so that connections can be
// reused. Each request is bounded by `timeout` as a whole (connect, send, head and body).
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  struct Shared;  // the connection cache and its locks (rest.cpp)
  Shared& shared() { return *shared_; }

 private:
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Shared> shared_;
};

// The signed-in state. Both slots are filled together by a sign-in and emptied together by
// logout, always under the write lock.
struct AuthSession {
  std::optional<std::string> access_token;
  std::optional<UserInfo> user;
};

struct ServiceState {
  explicit ServiceState(std::shared_ptr<Database> database,
                        std::chrono::milliseconds http_timeout = std::chrono::seconds(30))
      : http(http_timeout), database(std::move(database)) {}

  HttpClient http;
  std::shared_ptr<Database> database;
  // The vault entry of the refresh token. Always (kVaultService, kVaultAccount) in the
  // application; tests that share one Secret Service give each process its own service name.
  std::string vault_service{kVaultService};
  std::string vault_account{kVaultAccount};
  // Held only to copy or assign the slots, never across a request or a vault call.
  mutable std::shared_mutex session_mutex;
  AuthSession session;
};

// The service base URL: the "server_url" setting, or kDefaultServerUrl when none is stored,
// without trailing blanks, control bytes, '/' and '\\'. A store failure is returned unchanged.
Result<std::string> server_base_url(const ServiceState& state);

// A copy of the access token, or "not authenticated" when nobody is signed in.
Result<std::string> current_access_token(const ServiceState& state);

// The `set_server_url` command: the text must parse as an absolute URL ("invalid server URL")
// with the scheme http or https ("server URL must use http or https"); it is stored as typed,
// less what server_base_url drops from its end, and checked in that form. A store failure is
// returned unchanged.
Result<void> set_server_url(ServiceState& state, std::string_view url);
inline Result<void> store_server_url(ServiceState& state, std::string_view url) {
  return set_server_url(state, url);
}

}  // namespace quarrin
