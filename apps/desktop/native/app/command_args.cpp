// Argument reading for the command dispatcher. The messages name the JSON kind that was found
// and the kind that was expected, in the reader's usual words.
#include "app/command_args.hpp"

#include <cstdint>

#include "base/json_reader.hpp"

namespace quarrin {
namespace {

// Gives the words that follow "expected" in a type error; the last return is reached only for a
// value outside the three enumerators.
std::string_view expected_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return "a string";
    case ArgKind::boolean: return "a boolean";
    case ArgKind::text_list: return "a sequence";
  }
  return "a value";
}

// Decodes one UTF-8 character at `i` (input is valid UTF-8) and advances `i`.
char32_t next_char(std::string_view text, std::size_t& i) {
  // The lead byte sets the length (below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
  // four), and its payload bits are masked off before six bits are taken from each continuation
  // byte. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  unsigned char c = static_cast<unsigned char>(text[i]);
  int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
  // The bound i + k < size stops a sequence cut short at the end of the text from reading past it.
  for (int k = 1; k < length && i + k < text.size(); ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += length;
  return value;
}

// Only the code points listed here count as white space; U+200B, just past the 0x2000 to 0x200A
// range, does not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string invalid_type_message(const Json& found, ArgKind expected) {
  return "invalid type: " + describe_found_value(found) + ", expected " + std::string(expected_text(expected));
}

Result<ArgValue> read_arg(std::string_view command, const Json& args, const ArgSpec& wanted) {
  const std::string key(wanted.key);
  // An optional key counts as absent only when the arguments are an object; arguments that are not
  // an object fall through to the missing-key error even for an optional key.
  if (wanted.optional && args.is_object() && !args.contains(key)) return ArgValue();
  if (!args.is_object() || !args.contains(key)) {
    return fail("command " + std::string(command) + " missing required key " + key);
  }
  const Json& value = args.at(key);
  auto invalid = [&](const Json& found, ArgKind expected) {
    return fail("invalid args `" + key + "` for command `" + std::string(command) +
                "`: " + invalid_type_message(found, expected));
  };
  switch (wanted.kind) {
    case ArgKind::text:
      if (!value.is_string()) return invalid(value, ArgKind::text);
      return ArgValue(value.get<std::string>());
    case ArgKind::boolean:
      if (!value.is_boolean()) return invalid(value, ArgKind::boolean);
      return ArgValue(value.get<bool>());
    case ArgKind::text_list: {
      if (!value.is_array()) return invalid(value, ArgKind::text_list);
      std::vector<std::string> items;
      items.reserve(value.size());
      for (const Json& item : value) {
        // An element of the wrong kind is reported against a string, not a sequence, so ["a", 2]
        // yields "invalid type: integer `2`, expected a string".
        if (!item.is_string()) return invalid(item, ArgKind::text);
        items.push_back(item.get<std::string>());
      }
      return ArgValue(std::move(items));
    }
  }
  return fail("command " + std::string(command) + " missing required key " + key);
}

Result<std::vector<ArgValue>> read_args(std::string_view command, const Json& args,
                                        const std::vector<ArgSpec>& specs) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  // Values come out in spec order, so value i belongs to spec i; the dispatcher's bodies pick
  // their arguments by that position.
  for (const ArgSpec& wanted : specs) {
    auto value = read_arg(command, args, wanted);
    if (!value) return fail(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // just past the last character that is not white space
  std::size_t i = 0;
  bool seen = false;
  // Walks one character at a time, keeping where the first non-space character starts and where
  // the last one ends, so inner spaces stay. For example, " a b" followed by U+3000 (three bytes)
  // gives begin 1 and end 4, which is "a b".
  while (i < text.size()) {
    std::size_t start = i;
    bool space = is_white_space(next_char(text, i));
    if (space) continue;
    if (!seen) begin = start;
    seen = true;
    end = i;
  }
  // Empty or all-space text returns an empty view.
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace quarrin
