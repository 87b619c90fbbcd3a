// The strict JSON reader: lexical steps, value kinds, records, sequences and free values.
// Error texts and the points where their positions are taken follow the serde-style reader whose
// messages the service and the stored task errors carry.
#include "base/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"

namespace quarrin {

// A number as parse_number classifies it; only the member matching `kind` holds the value, the
// other two stay zero.
struct JsonReader::Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes chosen by its range; for example U+00E9 gives 0xC3
// 0xA9 (0xC0 | 3, then 0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A float as the reader's messages show it: the shortest round-trip digits, written plainly while
// the decimal point falls within 16 digits of them (1e15 as "1000000000000000.0", 0.00001 as
// "0.00001", always with a point), otherwise with an exponent ("1e16", "1.5e-7", "-2.5e300").
std::string float_text(double value) {
  // NaN is the only value unequal to itself; the infinities are named by their sign.
  if (!std::isfinite(value)) return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
  std::string text = std::signbit(value) ? "-" : "";
  // Both zeros print as "0.0", with the sign taken from signbit so negative zero gives "-0.0".
  if (value == 0) return text + "0.0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                 std::chars_format::scientific);
  // If to_chars fails, the view is empty rather than holding garbage.
  std::string_view scientific(buffer, ec == std::errc() ? end : buffer);
  // "d.ddde+XX": the digits without the point, and the exponent of the first digit.
  std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = scientific.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // Traces: 1.5e-7 gives digits "15", exponent -7, point -6, so the last branch writes "1.5e-7";
  // 1e15 gives point 16, so 15 zeros and ".0" follow the "1"; 1e-5 gives point -4, so "0." plus
  // four zeros plus "1"; 123.45 gives point 3, so "123.45".
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    text += digits + std::string(point - length, '0') + ".0";
  } else if (point > 0 && point <= 16) {
    text += digits.substr(0, point) + "." + digits.substr(point);
  } else if (point > -5 && point <= 0) {
    text += "0." + std::string(-point, '0') + digits;
  } else {
    text += digits.substr(0, 1);
    if (length > 1) text += "." + digits.substr(1);
    text += "e" + std::to_string(point - 1);
  }
  return text;
}

// Whether a number's text that overflows or underflows a double is too large (rather than too
// small): its first significant digit stands at or above the units place once the exponent is
// applied. Only called for texts out of range, so they always hold a non-zero digit.
bool magnitude_is_large(std::string_view number) {
  std::size_t e = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // The exponent value is capped at 2^40 so an exponent with many digits cannot overflow the
    // 64-bit sum.
    for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);
    if (negative) exponent = -exponent;
  }
  std::size_t point = mantissa.find('.');
  std::size_t first = mantissa.find_first_of("123456789");
  if (point == std::string_view::npos) point = mantissa.size();
  // Place of the first significant digit: 0 for units, 1 for tens, -1 for tenths.
  std::int64_t place = first < point ? static_cast<std::int64_t>(point - first - 1)
                                     : -static_cast<std::int64_t>(first - point);
  // Traces: "0.05" has the point at 1 and the first significant digit at 3, so place -2; "120" has
  // place 2; "1e400" gives 0 + 400 and is large, while "0.001e-400" gives -3 - 400 and is small.
  return place + exponent >= 0;
}

// A string as the reader's messages quote it.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0x0F];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Names an already parsed value in the same words unexpected_value_error uses for a token read
// from the text, so both kinds of type error read alike.
std::string describe_found_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string JsonReader::position_text(std::size_t index) const {
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < index && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The position is the current index, so it lies just after the last consumed byte.
Error JsonReader::error_here(std::string_view code) const {
  return Error{std::string(code) + position_text(index_), nullptr};
}

// With SurrogateText::Plain every lone-surrogate case shares one message; otherwise the caller's
// specific text is used.
Error JsonReader::lone_surrogate_error(std::string_view serde_text) const {
  return error_here(surrogates_ == SurrogateText::Plain ? "invalid \\u escape: lone surrogate" : serde_text);
}

// Reports a position one byte further than the index, covering the byte being looked at without
// consuming it; it is clamped so it never passes the end of the text.
Error JsonReader::error_at_next(std::string_view code) const {
  return Error{std::string(code) + position_text(std::min(text_.size(), index_ + 1)), nullptr};
}

// Only space, tab, newline and carriage return are skipped; the next byte is returned without
// being consumed, or none at the end of the text.
std::optional<unsigned char> JsonReader::skip_whitespace() {
  while (index_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[index_]);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

// Each container entered costs one level of remaining_depth_; reaching zero restores the count,
// marks nesting_exceeded_ and fails, so every successful enter is paired with a leave by the
// callers below.
Result<void> JsonReader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    nesting_exceeded_ = true;
    return fail(error_at_next("recursion limit exceeded"));
  }
  return {};
}

// Called after the first letter has been consumed; each byte is consumed before it is compared, so
// a mismatch is reported just after the wrong byte.
Result<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    char c = text_[index_++];
    if (c != expected) return fail(error_here("expected ident"));
  }
  return {};
}

// Called after the opening quote. Decoded text builds up in `out` and is checked as UTF-8 only at
// the closing quote, so bad raw bytes are reported at the position after that quote.
Result<std::string> JsonReader::parse_string_body() {
  std::string out;
  for (;;) {
    // Copy the run of plain bytes at once.
    std::size_t start = index_;
    while (index_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ > start) {
      std::string_view run = text_.substr(start, index_ - start);
      out.append(run);
    }
    if (index_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      if (!is_valid_utf8(out)) return fail(error_here("invalid unicode code point"));
      return out;
    }
    // The control character is consumed first, so the error position includes it.
    if (c < 0x20) {
      ++index_;
      return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A backslash escape.
    ++index_;
    if (index_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    char e = text_[index_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> Result<std::uint32_t> {
          // With fewer than four bytes left, the index jumps to the end so the EOF error reports
          // the end of the text.
          if (text_.size() - index_ < 4) {
            index_ = text_.size();
            return fail(error_here("EOF while parsing a string"));
          }
          std::uint32_t n = 0;
          for (int k = 0; k < 4; ++k) {
            int v = hex_value(static_cast<unsigned char>(text_[index_ + k]));
            if (v < 0) {
              // A bad hex digit is reported after all four bytes of the escape, wherever the bad
              // one stands.
              index_ += 4;
              return fail(error_here("invalid escape"));
            }
            n = n * 16 + static_cast<std::uint32_t>(v);
          }
          index_ += 4;
          return n;
        };
        auto first = hex4();
        if (!first) return fail(first.error());
        std::uint32_t n = *first;
        // A low surrogate cannot come first.
        if (n >= 0xDC00 && n <= 0xDFFF) return fail(lone_surrogate_error("lone leading surrogate in hex escape"));
        // Any escape outside the surrogate ranges is a complete code point below 0x10000.
        if (n < 0xD800 || n > 0xDBFF) {
          append_utf8(out, n);
          break;
        }
        for (char expected : {'\\', 'u'}) {
          if (index_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
          bool matches = text_[index_] == expected;
          ++index_;
          if (!matches) return fail(lone_surrogate_error("unexpected end of hex escape"));
        }
        auto second = hex4();
        if (!second) return fail(second.error());
        if (*second < 0xDC00 || *second > 0xDFFF)
          return fail(lone_surrogate_error("lone leading surrogate in hex escape"));
        append_utf8(out, (((n - 0xD800) << 10) | (*second - 0xDC00)) + 0x10000);
        break;
      }
      default:
        return fail(error_here("invalid escape"));
    }
  }
}

// A skipped string is only checked for its syntax: escapes must be well-formed (four hex digits
// after \u) but may name lone surrogates, its bytes are not checked as UTF-8, and a control
// character is reported at its own position rather than after it.
Result<void> JsonReader::skip_string_body() {
  for (;;) {
    while (index_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    // The scan stops only at a quote, a backslash or a byte below 0x20, so anything else here is a
    // control character; it is not consumed.
    if (c != '\\') return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    ++index_;
    if (index_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    switch (text_[index_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        if (text_.size() - index_ < 4) {
          index_ = text_.size();
          return fail(error_here("EOF while parsing a string"));
        }
        bool hex = true;
        // All four bytes are checked before the index moves, so a bad digit is reported after the
        // whole escape, as in parse_string_body.
        for (int k = 0; k < 4; ++k) hex = hex && hex_value(static_cast<unsigned char>(text_[index_ + k])) >= 0;
        index_ += 4;
        if (!hex) return fail(error_here("invalid escape"));
        break;
      }
      default:
        return fail(error_here("invalid escape"));
    }
  }
}

// A skipped number is only checked for its syntax; its value is never out of range.
Result<void> JsonReader::skip_number() {
  // Reads one number after any minus sign has been consumed; the grammar is an integer part
  // without leading zeros, an optional fraction and an optional exponent.
  auto peek_digit = [this] {
    return index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]));
  };
  auto next_or_nul = [this]() -> unsigned char {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
  };
  auto first = next_or_nul();
  if (first == '0') {
    // A zero followed by another digit, as in "01", is refused at that digit.
    if (peek_digit()) return fail(error_at_next("invalid number"));
  } else if (is_digit(first)) {
    while (peek_digit()) ++index_;
  } else {
    return fail(error_here("invalid number"));
  }
  if (index_ < text_.size() && text_[index_] == '.') {
    ++index_;
    // The fraction needs at least one digit, so "1." and "1.e5" are refused.
    if (!peek_digit()) return fail(error_at_next("invalid number"));
    while (peek_digit()) ++index_;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (!is_digit(next_or_nul())) return fail(error_here("invalid number"));
    while (peek_digit()) ++index_;
  }
  return {};
}

Result<JsonReader::Number> JsonReader::parse_number(bool positive) {
  // The sign, if any, has been consumed; `start` includes it for the float conversion.
  std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
  auto first = static_cast<unsigned char>(text_[index_++]);
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    if (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_])))
      return fail(error_at_next("invalid number"));
  } else if (is_digit(first)) {
    significand = first - '0';
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
      unsigned digit = static_cast<unsigned char>(text_[index_]) - '0';
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      // The limit is kMax / 10 = 1844674407370955161 with a last digit of at most 5, so
      // "18446744073709551616" sets `overflow`; later digits are only consumed.
      if (!overflow && (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10)))
        overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return fail(error_here("invalid number"));
  }
  // An integer too large for 64 bits is read as a float from its full text.
  bool is_float = overflow;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    if (index_ >= text_.size()) return fail(error_at_next("EOF while parsing a value"));
    if (!is_digit(static_cast<unsigned char>(text_[index_]))) return fail(error_at_next("invalid number"));
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) ++index_;
  }
  bool negative_exponent = false;
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    // Records whether the integer or fraction part has a non-zero digit, checked before the
    // exponent is consumed.
    const bool nonzero = text_.substr(start, index_ - start).find_first_of("123456789") != std::string_view::npos;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) {
      negative_exponent = text_[index_] == '-';
      ++index_;
    }
    if (index_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    auto digit = static_cast<unsigned char>(text_[index_++]);
    if (!is_digit(digit)) return fail(error_here("invalid number"));
    // An exponent beyond the 32-bit range is refused at the digit that leaves it, unless the
    // number is then zero (a zero significand, or a negative exponent).
    std::int64_t exponent = digit - '0';
    // For example, "1e2147483648" is refused at its last digit, while "0e99999999999" and
    // "1e-99999999999" read on and become zero.
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text_[index_] - '0'), std::int64_t{1} << 40);
      ++index_;
      if (exponent > std::numeric_limits<std::int32_t>::max() && nonzero && !negative_exponent)
        return fail(error_here("number out of range"));
    }
  }
  Number number;
  if (!is_float) {
    if (positive) {
      number.kind = Number::Kind::Unsigned;
      number.u = significand;
      return number;
    }
    // Negation in unsigned arithmetic: a significand of 0 stays 0 (negative zero, kept as -0.0),
    // up to 2^63 gives a negative int64, and anything larger wraps to a non-negative value and
    // becomes a float; for example, -9223372036854775809 is returned as a double.
    auto negated = static_cast<std::int64_t>(0 - significand);
    if (negated >= 0) {  // minus zero, or below the signed range
      number.kind = Number::Kind::Float;
      number.f = -static_cast<double>(significand);
    } else {
      number.kind = Number::Kind::Signed;
      number.i = negated;
    }
    return number;
  }
  number.kind = Number::Kind::Float;
  const char* begin = text_.data() + start;
  // Converts the whole text from `start`, sign included, so fraction, exponent and overflowed
  // integers all round in one step.
  auto [end, ec] = std::from_chars(begin, text_.data() + index_, number.f);
  if (ec == std::errc::result_out_of_range) {
    // Too large is refused; too small (1e-400, or 0.000...001 written out) is zero.
    if (magnitude_is_large(text_.substr(start, index_ - start))) return fail(error_here("number out of range"));
    // Underflow keeps the number's sign, so "-1e-400" gives -0.0.
    number.f = positive ? 0.0 : -0.0;
  } else if (ec != std::errc()) {
    return fail(error_here("invalid number"));
  }
  return number;
}

// Consumes the offending scalar before building the message, so its position lies after the token;
// containers are named at their opening byte without being consumed. A token that itself fails to
// parse reports that error instead of the type error.
Error JsonReader::unexpected_value_error(std::string_view expecting) {
  auto invalid = [&](const std::string& found) {
    return error_here("invalid type: " + found + ", expected " + std::string(expecting));
  };
  auto peek = skip_whitespace();
  if (!peek) return error_at_next("EOF while parsing a value");
  switch (*peek) {
    case 'n':
      advance();
      if (auto ok = parse_ident("ull"); !ok) return ok.error();
      return invalid("null");
    case 't':
      advance();
      if (auto ok = parse_ident("rue"); !ok) return ok.error();
      return invalid("boolean `true`");
    case 'f':
      advance();
      if (auto ok = parse_ident("alse"); !ok) return ok.error();
      return invalid("boolean `false`");
    case '"': {
      advance();
      auto text = parse_string_body();
      if (!text) return text.error();
      return invalid("string " + debug_quoted(*text));
    }
    case '[':
      return invalid("sequence");
    case '{':
      return invalid("map");
    default:
      break;
  }
  if (*peek == '-' || is_digit(*peek)) {
    bool positive = *peek != '-';
    if (!positive) advance();
    auto number = parse_number(positive);
    if (!number) return number.error();
    switch (number->kind) {
      case Number::Kind::Unsigned: return invalid("integer `" + std::to_string(number->u) + "`");
      case Number::Kind::Signed: return invalid("integer `" + std::to_string(number->i) + "`");
      case Number::Kind::Float: return invalid("floating point `" + float_text(number->f) + "`");
    }
  }
  return error_at_next("expected value");
}

// Only a string is accepted; any other value gives an "invalid type" error naming `expecting`.
Result<std::string> JsonReader::read_string(std::string_view expecting) {
  auto peek = skip_whitespace();
  if (!peek) return fail(error_at_next("EOF while parsing a value"));
  if (*peek != '"') return fail(unexpected_value_error(expecting));
  advance();
  return parse_string_body();
}

// "null" gives an empty optional. Anything else goes to read_string, so its errors name
// `expecting`; a word starting with 'n' that is not "null" fails in parse_ident.
Result<std::optional<std::string>> JsonReader::read_optional_string(std::string_view expecting) {
  auto peek = skip_whitespace();
  if (peek && *peek == 'n') {
    advance();
    if (auto ok = parse_ident("ull"); !ok) return fail(ok.error());
    return std::optional<std::string>();
  }
  auto text = read_string(expecting);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Out-of-range and negative integers are reported as "invalid value", floats as "invalid type";
// for example, 300 with max 255 gives "invalid value: integer `300`, expected u8", and "-0" is
// read as -0.0 and reported as a floating point.
Result<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expecting) {
  auto peek = skip_whitespace();
  if (!peek) return fail(error_at_next("EOF while parsing a value"));
  if (*peek != '-' && !is_digit(*peek)) return fail(unexpected_value_error(expecting));
  bool positive = *peek != '-';
  if (!positive) advance();
  auto number = parse_number(positive);
  if (!number) return fail(number.error());
  const std::string expected = ", expected " + std::string(expecting);
  switch (number->kind) {
    case Number::Kind::Unsigned:
      if (number->u > max)
        return fail(error_here("invalid value: integer `" + std::to_string(number->u) + "`" + expected));
      return number->u;
    case Number::Kind::Signed:
      return fail(error_here("invalid value: integer `" + std::to_string(number->i) + "`" + expected));
    case Number::Kind::Float:
      break;
  }
  return fail(error_here("invalid type: floating point `" + float_text(number->f) + "`" + expected));
}

Result<std::uint8_t> JsonReader::read_u8() {
  auto value = read_unsigned(255, "u8");
  if (!value) return fail(value.error());
  return static_cast<std::uint8_t>(*value);
}

Result<std::uint64_t> JsonReader::read_u64() {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::int64_t> JsonReader::read_i64() {
  auto peek = skip_whitespace();
  if (!peek) return fail(error_at_next("EOF while parsing a value"));
  if (*peek != '-' && !is_digit(*peek)) return fail(unexpected_value_error("i64"));
  bool positive = *peek != '-';
  if (!positive) advance();
  auto number = parse_number(positive);
  if (!number) return fail(number.error());
  switch (number->kind) {
    case Number::Kind::Unsigned:
      // Unsigned values above INT64_MAX, for example 9223372036854775808, are refused; negative
      // values arrive as Signed.
      if (number->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(error_here("invalid value: integer `" + std::to_string(number->u) + "`, expected i64"));
      return static_cast<std::int64_t>(number->u);
    case Number::Kind::Signed:
      return number->i;
    case Number::Kind::Float:
      break;
  }
  return fail(error_here("invalid type: floating point `" + float_text(number->f) + "`, expected i64"));
}

// The _into helpers leave `out` unchanged when reading fails.
Result<void> JsonReader::read_string_into(std::string& out) {
  auto text = read_string();
  if (!text) return fail(text.error());
  out = std::move(*text);
  return {};
}

Result<void> JsonReader::read_optional_string_into(std::optional<std::string>& out) {
  auto text = read_optional_string();
  if (!text) return fail(text.error());
  out = std::move(*text);
  return {};
}

Result<void> JsonReader::read_i64_into(std::int64_t& out) {
  auto value = read_i64();
  if (!value) return fail(value.error());
  out = *value;
  return {};
}

// After an array's contents: the closing bracket, or the error for what stands there.
Result<void> JsonReader::end_array() {
  auto peek = skip_whitespace();
  if (!peek) return fail(error_at_next("EOF while parsing a list"));
  if (*peek == ']') {
    advance();
    return {};
  }
  if (*peek == ',') {
    advance();
    auto next = skip_whitespace();
    if (next && *next == ']') return fail(error_at_next("trailing comma"));
  }
  return fail(error_at_next("trailing characters"));
}

// Unlike end_array, a comma is reported as a trailing comma whatever follows it.
Result<void> JsonReader::end_object() {
  auto peek = skip_whitespace();
  if (!peek) return fail(error_at_next("EOF while parsing an object"));
  if (*peek == '}') {
    advance();
    return {};
  }
  if (*peek == ',') return fail(error_at_next("trailing comma"));
  return fail(error_at_next("trailing characters"));
}

// Before each array element: true when one follows (the reader stands at it), false at the
// closing bracket (not consumed).
Result<bool> JsonReader::next_element(bool& first) {
  // The caller owns `first`, which is cleared on the first element; every later element must be
  // preceded by a comma, and a comma just before ']' is refused.
  auto next = skip_whitespace();
  if (!next) return fail(error_at_next("EOF while parsing a list"));
  if (*next == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*next != ',') return fail(error_at_next("expected `,` or `]`"));
  advance();
  auto after = skip_whitespace();
  if (!after) return fail(error_at_next("EOF while parsing a value"));
  if (*after == ']') return fail(error_at_next("trailing comma"));
  return true;
}

// Before each object member: the member's key with the reader after its closing quote, or none
// at the closing brace (not consumed).
Result<std::optional<std::string>> JsonReader::next_key(bool& first) {
  // The colon is not consumed here; the caller reads it with parse_colon before the value.
  auto next = skip_whitespace();
  if (!next) return fail(error_at_next("EOF while parsing an object"));
  if (*next == '}') return std::optional<std::string>();
  if (first) {
    first = false;
  } else if (*next == ',') {
    advance();
    next = skip_whitespace();
    if (!next) return fail(error_at_next("EOF while parsing a value"));
    if (*next == '}') return fail(error_at_next("trailing comma"));
  } else {
    return fail(error_at_next("expected `,` or `}`"));
  }
  if (*next != '"') return fail(error_at_next("key must be a string"));
  advance();
  auto key = parse_string_body();
  if (!key) return fail(key.error());
  return std::optional<std::string>(std::move(*key));
}

// The colon between a member's key and its value.
Result<void> JsonReader::parse_colon() {
  auto colon = skip_whitespace();
  if (!colon) return fail(error_at_next("EOF while parsing an object"));
  if (*colon != ':') return fail(error_at_next("expected `:`"));
  advance();
  return {};
}

namespace {

// Outcome of a record's visit before its closing bracket or brace is checked: an error that
// already has its position, or a code whose position is taken after the close.
struct VisitOutcome {
  // Errors from reading keep their own position; a code is turned into an error only after the
  // close has been attempted.
  std::optional<Error> error;
  std::string code;
};

}  // namespace

// Fills a record from either an object whose members may come in any order or an array whose
// elements follow the order of `fields`. Unknown keys are skipped with skip_value. Every field
// must appear exactly once in the object form, and exactly `fields.size()` elements in the array
// form.
Result<void> JsonReader::read_record(std::string_view expecting, std::span<const Field> fields) {
  auto peek = skip_whitespace();
  if (!peek) return fail(error_at_next("EOF while parsing a value"));
  if (*peek != '{' && *peek != '[') return fail(unexpected_value_error(expecting));
  const bool object_form = *peek == '{';
  if (auto ok = enter(); !ok) return ok;
  advance();

  VisitOutcome outcome;
  bool first = true;
  if (object_form) {
    // Indexed like `fields`; it detects duplicates and, after the loop, the first missing field in
    // declaration order.
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      auto key = next_key(first);
      if (!key) {
        outcome.error = key.error();
        break;
      }
      if (!*key) break;
      // A linear search; `field == fields.size()` marks a key that matches no field.
      std::size_t field = fields.size();
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].name == **key) {
          field = k;
          break;
        }
      }
      // A repeated field stops the visit at its second key, before the colon.
      if (field < fields.size() && seen[field]) {
        outcome.code = "duplicate field `" + **key + "`";
        break;
      }
      Result<void> value = parse_colon();
      if (value && field == fields.size()) {
        value = skip_value();
      } else if (value) {
        seen[field] = true;
        value = fields[field].read(*this);
      }
      if (!value) {
        outcome.error = value.error();
        break;
      }
    }
    if (!outcome.error && outcome.code.empty()) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (!seen[k]) {
          outcome.code = "missing field `" + std::string(fields[k].name) + "`";
          break;
        }
      }
    }
  } else {
    // Too few elements report how many were found; for example, "[1]" against two fields gives
    // "invalid length 1, expected X with 2 elements", where X is `expecting`.
    for (std::size_t k = 0; k < fields.size(); ++k) {
      auto more = next_element(first);
      Result<void> value = more ? Result<void>() : fail(more.error());
      if (value && !*more) {
        outcome.code = "invalid length " + std::to_string(k) + ", expected " +
                       std::string(expecting) + " with " + std::to_string(fields.size()) +
                       " elements";
        break;
      }
      if (value) value = fields[k].read(*this);
      if (!value) {
        outcome.error = value.error();
        break;
      }
    }
  }
  // The close is attempted even after a failure, so a code error is positioned past the closing
  // byte when one is there; leave always balances the enter above.
  auto closed = object_form ? end_object() : end_array();
  leave();
  // A reading error takes precedence, then a code, and the close is reported only when the visit
  // itself succeeded.
  if (outcome.error) return fail(*outcome.error);
  if (!outcome.code.empty()) return fail(error_here(outcome.code));
  return closed;
}

// Calls `element` once per array element, with the reader standing at it; the first failure stops
// the loop, but the close is still attempted and leave still runs.
Result<void> JsonReader::read_sequence(const std::function<Result<void>(JsonReader&)>& element,
                                       std::string_view expecting) {
  auto peek = skip_whitespace();
  if (!peek) return fail(error_at_next("EOF while parsing a value"));
  if (*peek != '[') return fail(unexpected_value_error(expecting));
  if (auto ok = enter(); !ok) return ok;
  advance();
  Result<void> outcome;
  for (bool first = true;;) {
    auto more = next_element(first);
    if (!more) {
      outcome = fail(more.error());
      break;
    }
    if (!*more) break;
    outcome = element(*this);
    if (!outcome) break;
  }
  auto closed = end_array();
  leave();
  if (!outcome) return outcome;
  return closed;
}

// Builds a Json tree; depth is limited only by enter, one level per container.
Result<Json> JsonReader::read_value() { return read_value_at_depth(); }

Result<Json> JsonReader::read_value_at_depth() {
  auto peek = skip_whitespace();
  if (!peek) return fail(error_at_next("EOF while parsing a value"));
  switch (*peek) {
    case 'n':
      advance();
      if (auto ok = parse_ident("ull"); !ok) return fail(ok.error());
      return Json(nullptr);
    case 't':
      advance();
      if (auto ok = parse_ident("rue"); !ok) return fail(ok.error());
      return Json(true);
    case 'f':
      advance();
      if (auto ok = parse_ident("alse"); !ok) return fail(ok.error());
      return Json(false);
    case '"': {
      advance();
      auto text = parse_string_body();
      if (!text) return fail(text.error());
      return Json(std::move(*text));
    }
    case '[':
    case '{': {
      // The container is built element by element; every error breaks out, and leave runs before
      // the close is checked.
      if (auto ok = enter(); !ok) return fail(ok.error());
      advance();
      const bool is_array = *peek == '[';
      Json container = is_array ? Json::array() : Json::object();
      std::optional<Error> error;
      for (bool first = true; !error;) {
        std::optional<std::string> key;
        if (is_array) {
          auto more = next_element(first);
          if (!more) error = more.error();
          if (!more || !*more) break;
        } else {
          auto next = next_key(first);
          if (!next) error = next.error();
          if (!next || !*next) break;
          key = std::move(**next);
          if (auto colon = parse_colon(); !colon) {
            error = colon.error();
            break;
          }
        }
        auto item = read_value_at_depth();
        if (!item) {
          error = item.error();
          break;
        }
        if (is_array) {
          container.push_back(std::move(*item));
        } else {
          // An object member is stored under its key; with the same name twice, the later value
          // replaces the earlier one.
          container[*key] = std::move(*item);  // a repeated name keeps its last value
        }
      }
      leave();
      if (error) return fail(*error);
      if (auto ok = is_array ? end_array() : end_object(); !ok) return fail(ok.error());
      return container;
    }
    default:
      break;
  }
  if (*peek == '-' || is_digit(*peek)) {
    bool positive = *peek != '-';
    if (!positive) advance();
    auto number = parse_number(positive);
    if (!number) return fail(number.error());
    switch (number->kind) {
      case Number::Kind::Unsigned: return Json(number->u);
      case Number::Kind::Signed: return Json(number->i);
      case Number::Kind::Float: return Json(number->f);
    }
  }
  return fail(error_at_next("expected value"));
}

// Validates one value and moves past it without building anything or calling enter. `enclosing` is
// the container just returned to after a value, `open` holds the further-out containers as their
// opening bytes, and `frame` marks a container opened in this pass.
Result<void> JsonReader::skip_value() {
  // Iterative: `open` holds the enclosing brackets, so no depth can exhaust the stack.
  std::string open;
  std::optional<char> enclosing;
  for (;;) {
    auto peek = skip_whitespace();
    if (!peek) return fail(error_at_next("EOF while parsing a value"));
    std::optional<char> frame;
    switch (*peek) {
      case 'n':
        advance();
        if (auto ok = parse_ident("ull"); !ok) return ok;
        break;
      case 't':
        advance();
        if (auto ok = parse_ident("rue"); !ok) return ok;
        break;
      case 'f':
        advance();
        if (auto ok = parse_ident("alse"); !ok) return ok;
        break;
      case '"':
        advance();
        if (auto ok = skip_string_body(); !ok) return ok;
        break;
      case '[':
      case '{':
        // Opening a container pushes the one it sits in onto `open`.
        if (enclosing) open += *enclosing;
        enclosing.reset();
        advance();
        frame = static_cast<char>(*peek);
        break;
      default:
        if (*peek == '-' || is_digit(*peek)) {
          if (*peek == '-') advance();
          if (auto ok = skip_number(); !ok) return ok;
          break;
        }
        return fail(error_at_next("expected value"));
    }
    // A container just opened takes no comma and must either close at once or start its first
    // member; a container returned to must see a comma or its close.
    bool accept_comma;
    char current;
    if (frame) {
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!open.empty()) {
      accept_comma = true;
      current = open.back();
      open.pop_back();
    } else {
      return {};
    }
    // Consumes closing bytes, popping outward until the stack is empty (done) or a comma starts
    // the next member. For example, in `[[1]]` after the 1 both ']' are consumed here and the
    // function returns.
    for (;;) {
      auto next = skip_whitespace();
      if (!next) {
        return fail(error_at_next(current == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (*next == ',' && accept_comma) {
        advance();
        break;
      }
      // A mismatched close, as in "[}", does not count as a close and gets the "expected `,`"
      // error of the current container.
      bool closes = (*next == ']' && current == '[') || (*next == '}' && current == '{');
      if (!closes) {
        if (accept_comma)
          return fail(error_at_next(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        break;
      }
      advance();
      if (open.empty()) return {};
      current = open.back();
      open.pop_back();
      accept_comma = true;
    }
    // Inside an object, each member's key and colon are checked before the loop reads its value.
    if (current == '{') {
      auto quote = skip_whitespace();
      if (!quote) return fail(error_at_next("EOF while parsing an object"));
      if (*quote != '"') return fail(error_at_next("key must be a string"));
      advance();
      if (auto ok = skip_string_body(); !ok) return ok;
      auto colon = skip_whitespace();
      if (!colon) return fail(error_at_next("EOF while parsing an object"));
      if (*colon != ':') return fail(error_at_next("expected `:`"));
      advance();
    }
    // The value about to be read sits in `current`.
    enclosing = current;
  }
}

// Looks at the first byte only, consuming and checking nothing, so "nul" still reports Null.
JsonReader::Kind JsonReader::peek_kind() {
  auto peek = skip_whitespace();
  if (!peek) return Kind::End;
  switch (*peek) {
    case 'n': return Kind::Null;
    case 't': case 'f': return Kind::Boolean;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return *peek == '-' || is_digit(*peek) ? Kind::Number : Kind::Invalid;
  }
}

// Only whitespace may follow the top value.
Result<void> JsonReader::finish() {
  if (skip_whitespace()) return fail(error_at_next("trailing characters"));
  return {};
}

// Counts values as 1 plus each comma, '[' and '{' outside strings (a backslash hides the next
// byte, so \" does not end a string) and charges 96 bytes each on top of the text length; for
// example, "[1,2]" counts 3 values and gives 5 + 3 * 96 = 293.
std::size_t parsed_size_estimate(std::string_view text) {
  constexpr std::size_t kParsedValueCost = 96;
  std::size_t values = 1;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{') {
      ++values;
    }
  }
  return text.size() + values * kParsedValueCost;
}

}  // namespace quarrin
