// JSON output. Free values are nlohmann::json (objects keep keys in byte order at every depth);
// declared records are written field by field, in declared order, by ObjectWriter.
// Output is compact; only '"', '\\' and control characters are escaped; non-ASCII goes out as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarrin {

using Json = nlohmann::json;

// Compact text of a free value. Invalid UTF-8 inside strings is replaced by U+FFFD, never thrown.
std::string to_json_text(const Json& value);
void append_json_text(std::string& out, const Json& value);

// Appends `text` as a JSON string (with quotes).
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes: `text` as it stands inside a JSON string, which a caller opened
// and closes itself (to write one string from several pieces).
void append_json_string_body(std::string& out, std::string_view text);

// Writes one record's object into `out`: '{' at construction, '}' at finish().
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);
  ObjectWriter& text(std::string_view key, std::string_view value);
  ObjectWriter& optional_text(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& unsigned_int(std::string_view key, std::uint64_t value);
  ObjectWriter& signed_int(std::string_view key, std::int64_t value);
  ObjectWriter& text_list(std::string_view key, const std::vector<std::string>& values);
  ObjectWriter& free_value(std::string_view key, const Json& value);
  // A value that is already JSON text (a nested record written by its own writer).
  ObjectWriter& raw(std::string_view key, std::string_view json_text);
  void finish();

 private:
  void key(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

// "[a,b,c]" from a list of records and their writer `void write(std::string&, const T&)`.
template <class T, class Write>
std::string write_list(const std::vector<T>& items, Write write) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace quarrin
