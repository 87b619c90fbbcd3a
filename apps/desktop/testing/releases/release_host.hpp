// Test support: runs the stand-in release host (server.mjs beside this header, under Node.js;
// the test target defines QUARRIN_RELEASE_HOST_DIR as this folder) on a free loopback port for the
// life of one object, serving the files of a given folder: over HTTPS under a test authority that
// the host makes on its first start, or over plain HTTP, which the updater must refuse.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/node_server.hpp"

namespace quarrin::testing {

class ReleaseHost {
 public:
  // Starts `node server.mjs --port 0 --root <root> --tls <tls_dir>`: HTTPS, with the test
  // authority and the server's certificate in `tls_dir` (made there unless there already). Null
  // when it did not report its port in 15 s.
  static std::unique_ptr<ReleaseHost> start_https(const std::filesystem::path& root,
                                                  const std::filesystem::path& tls_dir) {
    return start(root, {"--tls", tls_dir.string()}, "https://127.0.0.1:", tls_dir / "ca.pem");
  }
  // The same host over plain HTTP.
  static std::unique_ptr<ReleaseHost> start_plain(const std::filesystem::path& root) {
    return start(root, {}, "http://127.0.0.1:", {});
  }

  // The scheme, "127.0.0.1:<port>", then `path`.
  std::string url(const std::string& path) const { return origin_ + std::to_string(server_->port()) + path; }
  // The test authority's certificate (PEM) that an HTTPS host's certificate chains to; empty for
  // a plain host.
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  ReleaseHost() = default;
  static std::unique_ptr<ReleaseHost> start(const std::filesystem::path& root, std::vector<std::string> extra,
                                            std::string origin, std::filesystem::path ca_file) {
    std::string script = std::string(QUARRIN_RELEASE_HOST_DIR) + "/server.mjs";
    std::vector<std::string> args = {"--root", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = NodeServer::start(script, std::move(args), "the release host");
    if (!server) return nullptr;
    std::unique_ptr<ReleaseHost> host(new ReleaseHost());
    host->server_ = std::move(*server);
    host->origin_ = std::move(origin);
    host->ca_file_ = std::move(ca_file);
    return host;
  }

  std::unique_ptr<NodeServer> server_;
  std::string origin_;
  std::filesystem::path ca_file_;
};

}  // namespace quarrin::testing
