// The URL parser: the WHATWG basic URL parser without a base URL. Special URLs are parsed in
// full (scheme, authority, path, query, fragment) and serialised; for other schemes only what
// can make a URL fail is checked (the host of an authority and its port). Hosts go through IDNA
// (UTS #46, by ICU) and the IPv4 and IPv6 parsers.
#include "auth/url_check.hpp"

#include <unicode/uidna.h>

#include <array>
#include <vector>

#include "base/utf8.hpp"

namespace quarrin {
namespace {

// These are the reasons that follow "invalid URL: ". The tests compare the whole text, so changing
// a reason changes the expected messages.
constexpr std::string_view kNoScheme = "no scheme";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadHostChar = "invalid character in host";
constexpr std::string_view kBadDomain = "invalid domain";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";

// Every parser failure goes through here, so each message starts with "invalid URL: ";
// set_server_url wraps it under its own message.
std::unexpected<Error> url_error(std::string_view reason) {
  return fail("invalid URL: " + std::string(reason));
}

// ASCII-only tests that, unlike <cctype>, do not depend on the locale. hex_value assumes is_hex
// already held; for any other byte it returns c - 'A' + 10.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Bytes that end or split a host. The opaque hosts of other schemes are checked against this set
// alone, domains against the wider set below.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Adds every C0 control, DEL and '%' for domains. The check runs after percent-decoding and IDNA,
// so a '%' that the decoding left behind is refused.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}
// What the HTTP client and the resolver take in a host name (after IDNA, so ASCII).
bool usable_host_name_char(char c) {
  // Narrower than forbidden_domain_char: "a!b", "a$b" and "a{b" pass that check and are refused
  // here with "invalid character in host".
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The percent-encode sets, for one byte of UTF-8 (every byte from 0x7F up is encoded).
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };
// Bytes below 0x20 and from 0x7F up are in every set. The other sets nest: special_query and path
// extend query, and userinfo extends path. For example, '\'' is encoded only in the query of a
// special URL, and '{' in a path but not in a query.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}
// Writes the byte as it is, or as '%' and two upper-case hex digits: a blank (0x20) has the high
// nibble 2 and the low nibble 0, so it becomes "%20".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Decodes only a '%' followed by two hex digits; a '%' without them is copied as it is. A decoded
// byte is not decoded again, so "%252e" gives "%2e", not '.'.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Always returns at least one part, empty parts included: "a." gives "a" and "", and "" gives one
// empty part, so callers may take back() without checking.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One IPv4 part: decimal, octal with a leading 0, hex with 0x. None on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number. "0x" alone has its prefix removed and reads as 0, and "08" is read
  // as octal and fails at the '8'.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    // Saturating at 2^40 - 1 keeps the product below the uint64_t limit for a part of any length,
    // and any value that large already fails every limit in parse_ipv4.
    value = value * radix + digit;
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate; only "too big" matters
  }
  return value;
}

// One trailing empty label (a final dot) is ignored unless it is the only label. The last label
// decides: it counts as a number if it is all digits or a valid ipv4_number such as "0x7f". So
// "1.2.3.4.5" goes to parse_ipv4, which refuses it, while "example.com" does not.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

// The IPv4 parser; the address in dotted decimal.
Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return url_error(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return url_error(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return url_error(kBadIpv4);
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return url_error(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// The IPv6 parser; the address compressed, between brackets.
Result<std::string> parse_ipv6(std::string_view in) {
  // The eight 16-bit pieces start at zero, so the pieces that "::" stands for need no writing.
  // compress is the piece index where "::" stood, or -1 when there is none. at() returns -1 past
  // the end, so lookahead never reads outside in.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return url_error(kBadIpv6);
    p += 2;
    // A leading "::" already counts as one piece, so the following pieces start at index 1.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return url_error(kBadIpv6);
    if (at(p) == ':') {
      if (compress != -1) return url_error(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // A piece has at most four hex digits. A fifth digit leaves p on a hex digit, which the
    // branches below refuse.
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return url_error(kBadIpv6);
      p -= length;
      if (piece > 6) return url_error(kBadIpv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return url_error(kBadIpv6);
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return url_error(kBadIpv6);
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return url_error(kBadIpv6);
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return url_error(kBadIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return url_error(kBadIpv6);
      break;
    } else if (at(p) == ':') {
      // A ':' that ends a piece must have text after it, so a single trailing ':' fails.
      ++p;
      if (at(p) == -1) return url_error(kBadIpv6);
    } else if (at(p) != -1) {
      return url_error(kBadIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces written after "::" are moved to the end. For "1::2", piece 0 holds 1, the "::" sets
  // compress to 2, and the 2 lands in piece 2, leaving piece at 3. One swap then moves it to piece
  // 7, giving 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    int swaps = piece - compress;
    for (int i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(address[i], address[compress + swaps - 1]);
  } else if (piece != 8) {
    return url_error(kBadIpv6);
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_length = 1;
  // best_length starts at 1, so a single zero piece is always written out, and the strict > keeps
  // the first of equal runs. "1:0:0:2:0:0:0:3" has runs of 2 and 3 zero pieces, so "::" replaces
  // the second run: "[1:0:0:2::3]".
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A run at piece 0 needs "::" because no ':' comes before it; elsewhere the previous piece
      // has already written one. Skipping to the run's last piece lets the loop's ++i move past
      // it, so a run that reaches piece 7 ends the text with "::".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string hex;
    // Writes lower-case hex without leading zeros, and a single "0" for a zero piece.
    for (unsigned v = address[i]; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Domain to ASCII: lower-casing alone for ASCII without punycode labels, else UTS #46 ToASCII
// (non-transitional, bidi and joiner checks, no STD3 rules, no DNS length checks).
Result<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII with no label starting with "xn--" (in any case) needs only lower-casing. A
  // punycode label goes through ICU so that it is decoded and checked, which is how "xn--a" is
  // refused with "invalid domain".
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    bool punycode = false;
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
          label[3] == '-')
        punycode = true;
    if (!punycode) {
      std::string out;
      for (char c : domain) out += lower(c);
      return out;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return url_error(kBadDomain);
  // ICU writes into a buffer of four bytes per input byte plus 64. When that is too small, it
  // reports the length it needs, and the call is made again with a buffer of exactly that size.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(length), '\0');
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  // The handle is closed before the status is judged, so a failed conversion does not leave it
  // open.
  uidna_close(idna);
  if (U_FAILURE(status)) return url_error(kBadDomain);
  // Hyphen placement and DNS lengths are not checked by URL parsing.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Any other error bit, such as a bidi or joiner failure, refuses the domain.
  if ((info.errors & ~ignored) != 0) return url_error(kBadDomain);
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return url_error(kEmptyHost);
  return out;
}

// The host parser of special URLs; the host in its serialised form.
Result<std::string> parse_special_host(std::string_view input) {
  // Bracketed text is an IPv6 address, parsed without its brackets; its serialisation puts the
  // brackets back.
  if (input.starts_with('[')) {
    if (input.size() < 2 || input.back() != ']') return url_error(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // The host is percent-decoded before IDNA, so "ex%61mple.com" is read as "example.com", and
  // "%00" becomes a NUL that the forbidden-character check below refuses.
  std::string domain = to_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return url_error(kBadHostChar);
  // A host whose last label is numeric must be a valid IPv4 address; it is never kept as a name.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  // Names must also pass the narrower usable_host_name_char check; IPv4 results never reach it.
  for (char c : *ascii)
    if (!usable_host_name_char(c)) return url_error(kBadHostChar);
  return ascii;
}

// The host parser of other schemes (an opaque host), as a check.
Result<void> check_opaque_host(std::string_view input) {
  // Other schemes keep their host opaque: only an IPv6 literal is parsed, and any other host is
  // only scanned for forbidden bytes. Nothing is decoded or stored.
  if (input.starts_with('[')) {
    if (input.size() < 2 || input.back() != ']') return url_error(kBadIpv6);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return fail(v6.error());
    return {};
  }
  for (unsigned char c : input)
    if (forbidden_host_char(c)) return url_error(kBadHostChar);
  return {};
}

// A port's digits: none for an empty text or the scheme's default.
Result<std::optional<std::uint16_t>> parse_port(std::string_view digits, std::string_view scheme) {
  // The value is checked after each digit, so a long run of digits cannot overflow; "65536" fails
  // at its last digit. "0080" is 80, which https keeps, while "443" for https gives no port.
  if (digits.empty()) return std::optional<std::uint16_t>();
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return url_error(kBadPort);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return url_error(kBadPort);
  }
  auto port = static_cast<std::uint16_t>(value);
  if (default_port(scheme) == port) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(port);
}

// Where the host and port of an authority part: the port begins at the first ':' outside
// brackets.
std::size_t port_colon(std::string_view host_port) {
  // Colons inside brackets belong to an IPv6 address, so in "[::1]:8000" the port starts after the
  // ']'. In "h:1:2" the first colon splits host and port, and the port text "1:2" then fails in
  // parse_port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    else if (host_port[i] == ']') in_brackets = false;
    else if (host_port[i] == ':' && !in_brackets) return i;
  }
  return std::string_view::npos;
}

// A percent-encoded dot counts as a dot, whatever the case of its hex digit, so "%2e%2E" is a ".."
// segment.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string folded;
  for (char c : s) folded += lower(c);
  return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// The authority, path, query and fragment of a special URL other than file.
Result<ParsedUrl> parse_special(ParsedUrl url, std::string_view rest) {
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  while (!rest.empty() && slash(rest[0])) rest.remove_prefix(1);
  std::size_t stop = 0;
  while (stop < rest.size() && !slash(rest[stop]) && rest[stop] != '?' && rest[stop] != '#') ++stop;
  std::string_view authority = rest.substr(0, stop);
  rest.remove_prefix(stop);

  // User information: everything before the last '@'; a later '@' of it is kept encoded.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    // Only the first ':' splits the user from the password; later colons are encoded into the
    // password. ":@" leaves both empty, so serialize_url writes no user information.
    bool password_seen = false;
    for (char c : authority.substr(0, at)) {
      if (c == ':' && !password_seen) {
        password_seen = true;
        continue;
      }
      std::string& part = password_seen ? url.password : url.username;
      if (c == '@') part += "%40";
      else append_encoded(part, static_cast<unsigned char>(c), EncodeSet::userinfo);
    }
    authority.remove_prefix(at + 1);
  }
  std::size_t colon = port_colon(authority);
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) return url_error(kEmptyHost);
  auto parsed_host = parse_special_host(host);
  if (!parsed_host) return fail(parsed_host.error());
  url.host = std::move(*parsed_host);
  if (colon != std::string_view::npos) {
    auto port = parse_port(authority.substr(colon + 1), url.scheme);
    if (!port) return fail(port.error());
    url.port = *port;
  }

  // Path: segments split at '/' or '\', "." dropped, ".." going up one.
  std::size_t path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end);
  if (!path.empty()) path.remove_prefix(1);  // the '/' or '\' that ended the authority
  std::vector<std::string> segments;
  while (true) {
    std::size_t end = 0;
    while (end < path.size() && !slash(path[end])) ++end;
    std::string_view segment = path.substr(0, end);
    bool last = end == path.size();
    // A ".." segment drops the previous segment and a "." segment adds nothing; either one at the
    // end leaves an empty segment, so the path keeps its trailing '/'. "/a/../b/./c/%2e%2E/d" ends
    // as "/b/d".
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      for (char c : segment) append_encoded(encoded, static_cast<unsigned char>(c), EncodeSet::path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    path.remove_prefix(end + 1);
  }
  for (const auto& segment : segments) url.path += "/" + segment;

  if (rest.starts_with('?')) {
    std::size_t hash = rest.find('#');
    std::string query;
    // The query runs from after the '?' up to the '#'. hash counts from the '?', hence hash - 1
    // characters.
    for (char c : rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1))
      append_encoded(query, static_cast<unsigned char>(c), EncodeSet::special_query);
    url.query = std::move(query);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (rest.starts_with('#')) {
    std::string fragment;
    // The fragment takes the rest of the text, and a later '#' stays in it unencoded.
    for (char c : rest.substr(1)) append_encoded(fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
    url.fragment = std::move(fragment);
  }
  return url;
}

// Two bytes, a letter and ':' or '|', which a file URL takes as a drive rather than a host.
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are stripped; tabs and newlines anywhere removed.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  for (char c : raw.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  // A scheme is a letter followed by letters, digits, '+', '-' or '.', and then a ':'. Without the
  // ':' the text fails with "no scheme", as "example.com" does.
  if (input.empty() || !is_alpha(input[0])) return url_error(kNoScheme);
  std::size_t colon = 0;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) ||
                                   input[colon] == '+' || input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return url_error(kNoScheme);
  ParsedUrl url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme += lower(input[i]);
  url.special = is_special(url.scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // A file URL is checked only for its host. A host that is neither empty nor a drive letter goes
  // through the special host parser, and "localhost" is left out. No path, query or fragment is
  // read.
  if (url.scheme == "file") {
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t stop = 0;
      while (stop < rest.size() && !slash(rest[stop]) && rest[stop] != '?' && rest[stop] != '#') ++stop;
      std::string_view host = rest.substr(0, stop);
      if (!host.empty() && !windows_drive_letter(host)) {
        auto parsed = parse_special_host(host);
        if (!parsed) return fail(parsed.error());
        if (*parsed != "localhost") url.host = std::move(*parsed);
      }
    }
    return url;
  }
  if (url.special) return parse_special(std::move(url), rest);

  // Other schemes: an authority only after "//"; its host is opaque.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t stop = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, stop);
    std::size_t at = authority.rfind('@');
    bool has_credentials = at != std::string_view::npos;
    std::string_view host_port = has_credentials ? authority.substr(at + 1) : authority;
    std::size_t port_at = port_colon(host_port);
    std::string_view host = host_port.substr(0, port_at);
    if (host.empty()) {
      // An empty host is allowed only when there is neither user information nor a port.
      if (has_credentials || port_at != std::string_view::npos) return url_error(kEmptyHost);
      return url;
    }
    if (auto ok = check_opaque_host(host); !ok) return fail(ok.error());
    if (port_at != std::string_view::npos) {
      auto port = parse_port(host_port.substr(port_at + 1), url.scheme);
      if (!port) return fail(port.error());
    }
  }
  return url;
}

// Writes "://" after every scheme, then the parts the parser filled in. User information appears
// only when a name or password exists, and the port only when the parser kept one. Passing false
// leaves the fragment out.
std::string serialize_url(const ParsedUrl& url, bool with_fragment) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += '@';
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (with_fragment && url.fragment) out += "#" + *url.fragment;
  return out;
}

Result<std::string> parse_absolute_url_scheme(std::string_view text) {
  // Returns the scheme in lower case, or the parser's error unchanged.
  auto url = parse_url(text);
  if (!url) return fail(url.error());
  return std::move(url->scheme);
}

bool is_valid_header_value(std::string_view value) {
  // Refuses every control byte except tab, and DEL; bytes from 0x80 up and an empty value are
  // accepted.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace quarrin
