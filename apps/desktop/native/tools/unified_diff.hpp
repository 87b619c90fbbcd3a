// Line diffs of two texts in the unified format, as the snapshots store them and the interface
// shows them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarrin {

// The text split after every "\n"; each line keeps its line end, a last piece without one is a
// line too. An empty text has no lines.
std::vector<std::string_view> split_lines_keeping_ends(std::string_view text);

// The unified diff of `old_text` -> `new_text` with "--- {old_name}" / "+++ {new_name}" headers and
// three lines of context; a shortest line edit script, removed lines before added ones within a
// change. Empty text when the texts have the same lines.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                         std::string_view new_name);

}  // namespace quarrin
