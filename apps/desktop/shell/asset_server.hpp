// How the window's requests under quarrin://localhost/ are answered from the asset table:
// the path's fallbacks, the Content-Type of the found key and the content security policy that
// HTML pages (and only they) carry. Free of GTK so the tests can call it directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/asset_table.hpp"

namespace quarrin::shell {

struct ServedAsset {
  int status = 200;                      // 200, or 404 when not even the start page exists
  std::string key;                       // the table key that answered
  std::string content_type;              // from the key's extension
  std::string body;                      // decompressed bytes
  std::optional<std::string> policy;     // Content-Security-Policy, HTML only
};

// `path` is the request path as it came (percent-encoded, maybe with a trailing "/").
// It loses one trailing "/", is percent-decoded ("" means "index.html"), and is tried as a key,
// then with ".html", then with "/index.html", and last the start page "/index.html" is served.
ServedAsset serve_asset(const AssetTable& table, std::string_view configured_policy, std::string_view path);

// The configured policy with "script-src" made to hold "'self'" followed by `sources`
// (created when the policy lacks it). Directive order is kept; new directives go last.
std::string policy_with_script_sources(std::string_view configured_policy, const std::vector<CspHash>& sources);

// The MIME type for a key's extension ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view key);

// Percent-decoding; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace quarrin::shell
