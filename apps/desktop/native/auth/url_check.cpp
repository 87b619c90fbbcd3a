// An absolute-URL check that follows the WHATWG URL parser's failure rules: the scheme, the
// authority of special schemes (credentials, host, port), host parsing with IDNA through ICU,
// IPv4 and IPv6 literals. Paths, queries and fragments never make a URL fail, so they are not
// parsed here.
#include "auth/url_check.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/utf8.hpp"

namespace quarrin {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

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

// One IPv4 part: decimal, octal with a leading 0, hex with 0x. None on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate; only "too big" matters
  }
  return value;
}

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

Result<void> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address part");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return fail("IPv4 address out of range");
  return {};
}

Result<void> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("invalid IPv6 address");
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail("IPv6 address too long");
    if (at(p) == ':') {
      if (compress != -1) return fail("IPv6 address with two compressions");
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail("invalid IPv4 part of an IPv6 address");
      p -= length;
      if (piece > 6) return fail("invalid IPv4 part of an IPv6 address");
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail("invalid IPv4 part of an IPv6 address");
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p))))
          return fail("invalid IPv4 part of an IPv6 address");
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return fail("invalid IPv4 part of an IPv6 address");
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail("invalid IPv4 part of an IPv6 address");
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("invalid IPv4 part of an IPv6 address");
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail("invalid IPv6 address");
    } else if (at(p) != -1) {
      return fail("invalid IPv6 address");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress == -1 && piece != 8) return fail("IPv6 address too short");
  return {};
}

Result<std::string> domain_to_ascii(const std::string& domain) {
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
  if (U_FAILURE(status)) return fail("IDNA is not available");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status)) return fail("host is not a valid domain");
  // Hyphen placement and DNS lengths are not checked by URL parsing.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return fail("host is not a valid domain");
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return fail("empty host");
  return out;
}

// The host parser of special URLs.
Result<void> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = to_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return fail(ascii.error());
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return fail("host contains a forbidden code point");
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return {};
}

// The host parser of other schemes (an opaque host).
Result<void> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  for (unsigned char c : input)
    if (forbidden_host_char(c)) return fail("host contains a forbidden code point");
  return {};
}

Result<void> parse_port(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return fail("invalid port");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail("port out of range");
  }
  return {};
}

// An authority "[credentials@]host[:port]"; `special` selects the host parser.
Result<void> parse_authority(std::string_view authority, bool special) {
  std::size_t at = authority.rfind('@');
  bool has_credentials = at != std::string_view::npos;
  std::string_view host_port = has_credentials ? authority.substr(at + 1) : authority;
  if (has_credentials && host_port.empty()) return fail("credentials without a host");
  // The port starts at the first ':' outside brackets.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    else if (host_port[i] == ']') in_brackets = false;
    else if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = host_port.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view{} : host_port.substr(colon + 1);
  if (host.empty()) {
    if (special) return fail("empty host");
    if (has_credentials || colon != std::string_view::npos) return fail("empty host");
    return {};
  }
  auto host_ok = special ? parse_special_host(host) : parse_opaque_host(host);
  if (!host_ok) return host_ok;
  return parse_port(port);
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

Result<std::string> parse_absolute_url_scheme(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are stripped; tabs and newlines anywhere removed.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  for (char c : raw.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  if (input.empty() || !is_alpha(input[0])) return fail("relative URL without a base");
  std::size_t colon = 0;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) ||
                                   input[colon] == '+' || input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return fail("relative URL without a base");
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme += lower(input[i]);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  auto slash = [](char c, bool special) { return c == '/' || (special && c == '\\'); };
  if (scheme == "file") {
    if (rest.size() >= 2 && slash(rest[0], true) && slash(rest[1], true)) {
      rest.remove_prefix(2);
      std::size_t stop = 0;
      while (stop < rest.size() && !slash(rest[stop], true) && rest[stop] != '?' && rest[stop] != '#')
        ++stop;
      std::string_view host = rest.substr(0, stop);
      if (!host.empty() && !windows_drive_letter(host)) {
        auto ok = parse_special_host(host);
        if (!ok) return fail(ok.error());
      }
    }
    return scheme;
  }
  if (is_special(scheme)) {
    while (!rest.empty() && slash(rest[0], true)) rest.remove_prefix(1);
    std::size_t stop = 0;
    while (stop < rest.size() && !slash(rest[stop], true) && rest[stop] != '?' && rest[stop] != '#')
      ++stop;
    auto ok = parse_authority(rest.substr(0, stop), true);
    if (!ok) return fail(ok.error());
    return scheme;
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    std::size_t stop = 0;
    while (stop < rest.size() && rest[stop] != '/' && rest[stop] != '?' && rest[stop] != '#') ++stop;
    auto ok = parse_authority(rest.substr(0, stop), false);
    if (!ok) return fail(ok.error());
  }
  return scheme;
}

}  // namespace quarrin
