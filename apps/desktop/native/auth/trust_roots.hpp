// The TLS trust anchors of both clients of the agent service, the REST requests and the task's
// WebSocket: the system's roots where OpenSSL finds them, or where the environment's
// SSL_CERT_FILE and SSL_CERT_DIR name them instead. One setting for both, so that a sign-in
// trusts exactly the servers that a task connects to.
#pragma once

#include <string>

namespace quarrin {

struct TrustRoots {
  std::string file;  // a bundle of certificates in PEM, or empty when there is none
  std::string dir;   // a folder of hashed certificates, or empty when there is none
};

// Read afresh for every connection. A file that is not there, or a folder that is not one, is
// left out, by both clients alike.
TrustRoots system_trust_roots();

}  // namespace quarrin
