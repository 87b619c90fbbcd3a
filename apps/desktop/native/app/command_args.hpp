// Reading a command's arguments from the call's JSON object, key by key, with the texts that
// the page receives when a key is missing or holds the wrong kind of JSON value.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace quarrin {

enum class ArgKind { text, boolean, text_list };

// One keyed argument of a command, in the order the command reads it. An optional one may be
// left out of the call; given, it is checked like any other.
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;
};

// std::monostate: an optional argument that the call left out.
using ArgValue = std::variant<std::monostate, std::string, bool, std::vector<std::string>>;

// The reader's message for a value of the wrong kind, e.g.
// "invalid type: integer `1`, expected a string" or "invalid type: null, expected a boolean".
std::string invalid_type_message(const Json& found, ArgKind expected);

// Reads one argument; an optional one that is absent reads as std::monostate. Errors:
//   key absent (or the arguments are not an object): "command {command} missing required key {key}"
//   wrong kind: "invalid args `{key}` for command `{command}`: {invalid_type_message}"
Result<ArgValue> read_arg(std::string_view command, const Json& args, const ArgSpec& wanted);

// Reads every argument in order; the first that cannot be read ends the reading with its error.
Result<std::vector<ArgValue>> read_args(std::string_view command, const Json& args,
                                        const std::vector<ArgSpec>& specs);

// True when `text` is empty or made only of Unicode white space (the White_Space property), the
// test behind "cannot be empty after trimming". `text` is valid UTF-8.
bool is_blank(std::string_view text);

// `text` without the Unicode white space (the White_Space property) at both ends. `text` is
// valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace quarrin
