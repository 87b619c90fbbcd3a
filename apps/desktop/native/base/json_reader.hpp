// The strict JSON reader shared by every place that must reproduce exact reader messages:
// the service's account records and the WebSocket envelopes. It reads straight into records,
// one pass, no document tree (except for free values that the caller asks for).
//
// Every error reads "{what} at line L column C" (line from 1, column in bytes on that line,
// counted the way a serde-style reader counts them) and carries no cause. What it says:
//   "missing field `x`", "duplicate field `x`", "invalid type: string \"abc\", expected a string",
//   "invalid value: integer `256`, expected u8", "invalid length 7, expected struct X with 8
//   elements", "recursion limit exceeded", "trailing characters", "EOF while parsing a value"...
//
// Usage:
//   Result<UserInfo> parse_user(std::string_view text) {
//     return parse_json(text, [](JsonReader& r) -> Result<UserInfo> {
//       UserInfo user;
//       JsonReader::Field fields[] = {
//           {"id", [&](JsonReader& f) { return f.read_string_into(user.id); }},
//           {"email", [&](JsonReader& f) { return f.read_string_into(user.email); }},
//       };
//       if (auto ok = r.read_record("struct UserInfo", fields); !ok) return fail(ok.error());
//       return user;
//     });
//   }
// Nesting of arrays and objects is limited to 127 levels (the outermost record counts as one);
// values of unknown members are skipped without that limit and without recursion.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace quarrin {

class JsonReader {
 public:
  // The deepest nesting of arrays and objects that is read.
  static constexpr int kMaxNesting = 127;

  // How a \u escape that leaves half of a surrogate pair alone is reported. Serde: the two texts
  // that the service's readers reproduce, "lone leading surrogate in hex escape" and, where no
  // second escape follows a leading half, "unexpected end of hex escape". Plain: one text that
  // says what is wrong, "invalid \u escape: lone surrogate" (the page's calls). Every other fault
  // reads the same in both.
  enum class SurrogateText { Serde, Plain };

  explicit JsonReader(std::string_view text, SurrogateText surrogates = SurrogateText::Serde)
      : text_(text), surrogates_(surrogates) {}

  // True once a read failed for nesting deeper than kMaxNesting ("recursion limit exceeded").
  bool nesting_exceeded() const { return nesting_exceeded_; }

  struct Field {
    std::string_view name;
    std::function<Result<void>(JsonReader&)> read;
  };

  // A record given as an object (members in any order, unknown ones skipped, names matched
  // byte for byte, each at most once, all required) or as an array of its values in declared
  // order. `expecting` is the record's expectation text, e.g. "struct UserInfo"; the array form's
  // is `expecting` + " with N elements".
  Result<void> read_record(std::string_view expecting, std::span<const Field> fields);

  // A JSON array; `element` is called once per element. `expecting` names it in type errors.
  Result<void> read_sequence(const std::function<Result<void>(JsonReader&)>& element,
                             std::string_view expecting = "a sequence");

  Result<std::string> read_string(std::string_view expecting = "a string");
  // null gives none.
  Result<std::optional<std::string>> read_optional_string(std::string_view expecting = "a string");
  Result<std::uint8_t> read_u8();
  Result<std::uint64_t> read_u64();
  Result<std::int64_t> read_i64();
  // Any JSON value as a free value (objects keep a repeated name's last value).
  Result<Json> read_value();
  // Checks the syntax of one value of any depth and skips it, without recursion and without the
  // depth limit. Only the syntax: its strings are not checked as UTF-8 nor its \u escapes as
  // surrogate pairs, and its numbers are never out of range.
  Result<void> skip_value();
  // The kind of the next value, judged by its first byte after white space (which it consumes):
  // End at the end of the text, Invalid for a byte that starts no JSON value.
  enum class Kind { Null, Boolean, Number, String, Array, Object, End, Invalid };
  Kind peek_kind();
  // Only white space may remain.
  Result<void> finish();

  // Conveniences for field readers.
  Result<void> read_string_into(std::string& out);
  Result<void> read_optional_string_into(std::optional<std::string>& out);
  Result<void> read_i64_into(std::int64_t& out);

  // "{code} at line L column C" at the reader's position (after what was consumed), or at the
  // byte it looks at next.
  Error error_here(std::string_view code) const;
  Error error_at_next(std::string_view code) const;

 private:
  struct Number;
  std::optional<unsigned char> skip_whitespace();
  void advance() { ++index_; }
  Result<void> enter();  // depth check before an array or object
  void leave() { ++remaining_depth_; }
  Result<void> parse_ident(std::string_view rest);
  Result<std::string> parse_string_body();  // after the opening quote
  Result<void> skip_string_body();
  Result<Number> parse_number(bool positive);
  Result<void> skip_number();
  Error unexpected_value_error(std::string_view expecting);  // peeked value of the wrong kind
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expecting);
  Result<Json> read_value_at_depth();
  Result<bool> next_element(bool& first);
  Result<std::optional<std::string>> next_key(bool& first);
  Result<void> parse_colon();
  Result<void> end_array();
  Result<void> end_object();
  std::string position_text(std::size_t index) const;

  Error lone_surrogate_error(std::string_view serde_text) const;

  std::string_view text_;
  SurrogateText surrogates_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxNesting + 1;
  bool nesting_exceeded_ = false;
};

// How the reader's messages name a value that was found where another kind was expected:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map". For messages about values that were already parsed (command arguments).
std::string describe_found_value(const Json& value);

// An upper estimate of the memory that a free value read from `text` takes (read_value): its
// bytes and a cost per value (the value itself, its place in an array with the array's spare room,
// or an object's node and key), the values counted as the arrays and objects opened plus the
// commas between elements and members (plus one), outside strings. A parsed value takes up to some
// 60 times its text; a message from outside is refused when this passes its budget, before it is
// read.
std::size_t parsed_size_estimate(std::string_view text);

// Reads one whole text with `read` and checks that only white space follows.
template <class Read>
auto parse_json(std::string_view text, Read&& read) -> decltype(read(std::declval<JsonReader&>())) {
  JsonReader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return value;
}

}  // namespace quarrin
