// The one URL parser of the service's addresses: set_server_url checks the typed text with it,
// every REST request hands the HTTP client its serialisation of the joined URL, and the task's
// WebSocket URL is derived from what it parses. So a base URL that set_server_url accepts is one
// that both clients can use, and one that either would refuse is refused when it is set. The
// header values that both clients send are checked here too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarrin {

// An absolute URL as the WHATWG URL parser leaves it (no base URL). The parts after the scheme
// are filled for http, https, ws, wss and ftp; file URLs and other schemes are only checked.
// Texts are in their serialised form: percent-encoded user information, path, query and
// fragment; the host lower-cased and in ASCII (IDNA), an IPv4 address in dotted decimal, an
// IPv6 address compressed between brackets.
struct ParsedUrl {
  std::string scheme;  // lower case
  bool special = false;
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // "/" and the segments joined by "/"
  std::optional<std::string> query;   // without the '?'
  std::optional<std::string> fragment;  // without the '#'
};

// Parses `text` by the WHATWG URL Standard's rules, with one rule more for the special schemes:
// a host name may hold only ASCII letters, digits, '-', '.', '_' and '~' once mapped to ASCII
// (the HTTP client refuses the other characters those rules let through, and no resolver
// knows such a name). Errors are "invalid URL: " followed by the reason.
Result<ParsedUrl> parse_url(std::string_view text);

// The URL's text: scheme, "//", user information, host, port, path, then "?" and the query and,
// when `with_fragment`, "#" and the fragment. Only for the schemes whose parts are filled.
std::string serialize_url(const ParsedUrl& url, bool with_fragment = true);

// The lower-cased scheme of `text` when it parses as an absolute URL; otherwise the parser's
// error.
Result<std::string> parse_absolute_url_scheme(std::string_view text);

// True when `value` may be sent as an HTTP header value by either client: visible ASCII, spaces,
// tabs and bytes from 0x80 up; no other control byte and no 127.
bool is_valid_header_value(std::string_view value);

}  // namespace quarrin
