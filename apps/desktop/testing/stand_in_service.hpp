// Test fixture: runs the stand-in agent service (service/server.mjs under Node.js) on a free
// loopback port for the life of one object, and offers its base URL and its control calls.
// The child is killed when the object goes away, and also when the thread that started it ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace quarrin::testing {

class StandInService {
 public:
  // Starts `node server.mjs --port 0 <extra_args>` and waits (up to 15 s) for "LISTENING <port>".
  static Result<std::unique_ptr<StandInService>> start(std::vector<std::string> extra_args = {});
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing '/'.
  std::string base_url() const;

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
  int pid_ = -1;
  int port_ = 0;
  int stdout_fd_ = -1;
  std::thread drain_;
};

}  // namespace quarrin::testing
