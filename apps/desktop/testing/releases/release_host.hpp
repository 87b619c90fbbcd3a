// Test support: runs the stand-in release host (server.mjs beside this header, under Node.js;
// the test target defines QUARRIN_RELEASE_HOST_DIR as this folder) on a free loopback port for the life of one object, serving the files of a given folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testing/node_server.hpp"

namespace quarrin::testing {

class ReleaseHost {
 public:
  // Starts `node server.mjs --port 0 --root <root>`; null when it did not report its port in 15 s.
  static std::unique_ptr<ReleaseHost> start(const std::filesystem::path& root) {
    std::string script = std::string(QUARRIN_RELEASE_HOST_DIR) + "/server.mjs";
    auto server = NodeServer::start(script, {"--root", root.string()}, "the release host");
    if (!server) return nullptr;
    std::unique_ptr<ReleaseHost> host(new ReleaseHost());
    host->server_ = std::move(*server);
    return host;
  }

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const { return server_->base_url() + path; }

 private:
  ReleaseHost() = default;
  std::unique_ptr<NodeServer> server_;
};

}  // namespace quarrin::testing
