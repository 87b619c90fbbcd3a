// The bounded form of a tool result as "tool.result" sends it.
#pragma once

#include <cstddef>

#include "base/json_writer.hpp"

namespace quarrin {

inline constexpr std::size_t kToolResultLimit = 65536;
inline constexpr const char* kToolResultNote = "\n...[truncated at 64 KiB; full output remains in local SQLite]";

// The result itself when its compact JSON text is at most 65536 bytes; otherwise
// {"content": that text cut at a character boundary at or below 65536 bytes plus the note,
//  "truncated": true}.
Json shape_tool_output(const Json& result);

}  // namespace quarrin
