// Unified patches of one file: the parser and the exact (fuzz-free) applier used by apply_patch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quarrin {

struct PatchHunk {
  std::size_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  std::vector<std::string> old_lines;  // context and removed lines, with their line ends
  std::vector<std::string> new_lines;  // context and added lines, with their line ends
  // The patch text ended inside this hunk without a final line end (its last line was given "\n").
  bool open_end = false;
  bool open_end_on_old_side = false;
  bool open_end_on_new_side = false;
};

// Parses a unified diff of one file: optional header lines, then one or more hunks whose line
// counts match their "@@ -a,b +c,d @@" headers. The headers' line numbers only say where to look
// first: hunks whose numbers are off, overlap on paper or come in another order still parse, and
// the applier decides by where each hunk fits. A line "\ No newline at end of file" takes the line end off the line before it and ends that
// line's side of the file: no line of that side, and no hunk, may follow. A patch without any hunk
// is refused.
Result<std::vector<PatchHunk>> parse_unified_patch(std::string_view patch);

// Applies the hunks in order. Each hunk's old lines must equal, byte for byte, a run of lines that
// no earlier hunk produced or passed over (so hunks that are out of order or overlap where they
// fit are refused); the search starts where the header places the hunk and moves outwards
// one line at a time (in time linear in the text, whatever the hunk). Fails (nothing applied) when
// a hunk fits nowhere.
Result<std::string> apply_unified_patch(std::string_view text, const std::vector<PatchHunk>& hunks);

}  // namespace quarrin
