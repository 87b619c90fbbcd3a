// The trust anchors of both clients: OpenSSL's default places and the environment variables
// that OpenSSL itself reads to override them.
#include "auth/trust_roots.hpp"

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quarrin {
namespace {

std::string chosen(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? value : fallback;
}

}  // namespace

TrustRoots system_trust_roots() {
  TrustRoots roots{chosen(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
                   chosen(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(roots.file, ec)) roots.file.clear();
  if (!std::filesystem::is_directory(roots.dir, ec)) roots.dir.clear();
  return roots;
}

}  // namespace quarrin
