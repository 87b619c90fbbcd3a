// A small absolute-URL parser, enough for the service base URL: scheme, authority (user
// information, host, port), path, query and fragment. Schemes and domain names are lower-cased,
// a default port is dropped, and "." and ".." path segments are resolved.
#include "agent_client/agent_url.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

namespace quarrin {
namespace {

struct Url {
  std::string scheme;
  std::string userinfo;  // with its trailing '@' left out; empty when none
  std::string host;      // IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;
  std::string path;
  bool special = false;  // http, https, ws, wss: an authority is required
};

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Percent-encodes what may not stand in a path as it is.
void append_path_byte(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string normalize_path(std::string_view raw) {
  std::vector<std::string> segments;
  std::size_t pos = 0;
  if (raw.starts_with('/')) pos = 1;
  bool trailing_slash = false;
  while (pos <= raw.size()) {
    auto next = raw.find('/', pos);
    std::string_view seg = raw.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    bool last = next == std::string_view::npos;
    if (seg == "." || seg == "%2e" || seg == "%2E") {
      trailing_slash = last;
    } else if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else {
      std::string encoded;
      for (unsigned char c : seg) append_path_byte(encoded, c);
      segments.push_back(std::move(encoded));
      trailing_slash = false;
    }
    if (last) break;
    pos = next + 1;
  }
  std::string path;
  for (const auto& seg : segments) path += "/" + seg;
  if (trailing_slash || path.empty()) path += "/";
  return path;
}

Result<Url> parse_url(std::string_view text) {
  // Leading and trailing blanks and control characters are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  Url url;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return fail("invalid URL: no scheme");
  }
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return fail("invalid URL: no scheme");
    }
    url.scheme += lower(c);
  }
  url.special = is_special(url.scheme);
  std::string_view rest = text.substr(colon + 1);
  if (!url.special) {
    // Other schemes are kept only to be refused by the caller.
    url.path = std::string(rest);
    return url;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid URL: invalid IPv6 address");
    for (char c : authority.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return fail("invalid URL: invalid IPv6 address");
      }
      url.host += lower(c);
    }
    if (url.host.empty()) return fail("invalid URL: invalid IPv6 address");
    url.host = "[" + url.host + "]";
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid URL: invalid port number");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    auto port_colon = authority.rfind(':');
    std::string_view host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(port_colon + 1);
    }
    for (char c : host) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
        return fail("invalid URL: invalid character in host");
      }
      url.host += lower(c);
    }
  }
  if (url.host.empty()) return fail("invalid URL: empty host");
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
      return fail("invalid URL: invalid port number");
    }
    if (value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  url.path = normalize_path(slashed);
  return url;
}

}  // namespace

Result<std::string> agent_ws_url(std::string_view base_url) {
  auto url = parse_url(base_url);
  if (!url) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") return fail("server URL must use http or https");
  std::string scheme = url->scheme == "http" ? "ws" : "wss";
  std::string path = url->path;
  while (path.ends_with('/')) path.pop_back();
  path += "/api/v1/agent/ws";
  std::string out = scheme + "://";
  if (!url->userinfo.empty()) out += url->userinfo + "@";
  out += url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  out += path;
  return out;
}

std::string bearer_header_value(std::string_view access_token) {
  return "Bearer " + std::string(access_token);
}

}  // namespace quarrin
