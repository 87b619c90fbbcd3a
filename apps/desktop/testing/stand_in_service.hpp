// Test fixture: runs the stand-in agent service (service/server.mjs under Node.js) on a free
// loopback port for the life of one object, and offers its base URL and its control calls.
// The child is killed when the object goes away, and also when the thread that started it ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "testing/node_server.hpp"

namespace quarrin::testing {

class StandInService {
 public:
  // Starts `node server.mjs --port 0 <extra_args>` and waits (up to 15 s) for "LISTENING <port>".
  static Result<std::unique_ptr<StandInService>> start(std::vector<std::string> extra_args = {});
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  int port() const { return server_->port(); }
  // "http://127.0.0.1:<port>", no trailing '/'.
  std::string base_url() const { return server_->base_url(); }

  // One plain request to the service; the answer's body text. A status outside 200..299 fails.
  Result<std::string> control(std::string_view method, std::string_view path,
                              std::string_view body = {});

  // POST /__control/override: answer requests to answer["path"] as answer says (see server.mjs).
  Result<void> override_response(const nlohmann::json& answer);
  Result<void> clear_overrides();
  // POST /__control/reset: accounts, tokens, overrides and the request log cleared.
  Result<void> reset();
  // GET /__control/requests: every API request received, oldest first.
  Result<nlohmann::json> requests();

 private:
  StandInService() = default;
  std::unique_ptr<NodeServer> server_;
};

}  // namespace quarrin::testing
