// The unified patch parser and applier against a plain reference applier. The input is a file text
// and a patch split at the first NUL byte; with a second NUL, the patch is instead the diff of the
// first two texts, mutated as the bytes after the second NUL say (a header number shifted, a line
// dropped, doubled or changed), which keeps most patches close to ones that apply. Properties:
// never a crash and never slow (libFuzzer's -timeout); a refusal uses one of the parser's or the
// applier's texts; a patch that applies is applied whole: every hunk, in order, exactly where the
// reference finds it, never in part.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tools/unified_diff.hpp"
#include "tools/unified_patch.hpp"

namespace {

using Lines = std::vector<std::string>;

Lines lines_of(std::string_view text) {
  Lines lines;
  for (auto line : quarrin::split_lines_keeping_ends(text)) lines.emplace_back(line);
  return lines;
}

bool ends_line(std::string_view line) { return !line.empty() && line.back() == '\n'; }

bool fits_at(const Lines& lines, std::size_t at, const Lines& wanted) {
  if (at + wanted.size() > lines.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (lines[at + i] != wanted[i]) return false;
  }
  return true;
}

// The rule spelled out plainly over the text in hand: each hunk's old lines must fit at or after
// the lines earlier hunks produced; the search starts where the header places the hunk in the new
// text (capped at the end) and moves outwards, the earlier side first at equal distance. No
// special case for a patch whose last line lost its line end: the real applier may accept more
// there, never less.
std::optional<std::string> reference_apply(std::string_view text, const std::vector<quarrin::PatchHunk>& hunks) {
  Lines lines = lines_of(text);
  std::size_t produced = 0;
  for (const auto& hunk : hunks) {
    std::size_t start = hunk.new_count == 0 ? hunk.new_start : (hunk.new_start == 0 ? 0 : hunk.new_start - 1);
    start = std::min(start, lines.size());
    std::optional<std::size_t> found;
    for (std::size_t distance = 0; !found && distance <= lines.size() + 1; ++distance) {
      if (start >= distance && start - distance >= produced && fits_at(lines, start - distance, hunk.old_lines)) {
        found = start - distance;
      } else if (distance > 0 && start + distance >= produced && fits_at(lines, start + distance, hunk.old_lines)) {
        found = start + distance;
      }
    }
    // A side without a final line end ends the file: the hunk fits only at the end.
    const bool ends_file = (!hunk.old_lines.empty() && !ends_line(hunk.old_lines.back())) ||
                           (!hunk.new_lines.empty() && !ends_line(hunk.new_lines.back()));
    if (found && ends_file && *found + hunk.old_lines.size() != lines.size()) {
      const std::size_t end_at = lines.size() - std::min(lines.size(), hunk.old_lines.size());
      found = end_at >= produced && fits_at(lines, end_at, hunk.old_lines) ? std::optional<std::size_t>(end_at)
                                                                         : std::nullopt;
    }
    if (!found) return std::nullopt;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*found),
                lines.begin() + static_cast<std::ptrdiff_t>(*found + hunk.old_lines.size()));
    // Lines added after an unterminated last line start lines of their own.
    if (*found > 0 && !hunk.new_lines.empty() && !ends_line(lines[*found - 1])) lines[*found - 1] += '\n';
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*found), hunk.new_lines.begin(), hunk.new_lines.end());
    produced = *found + hunk.new_lines.size();
  }
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool known_refusal(std::string_view message) {
  for (std::string_view text : {"hunk ends before its line counts are reached", "hunk follows the end of the file",
                                "hunk line counts do not match its header", "line follows the end of the file: ",
                                "malformed hunk header: ", "no-newline marker without a line before it",
                                "patch changes more than one file", "patch contains no hunk",
                                "unexpected line in hunk: "}) {
    if (starts_with(message, text)) return true;
  }
  return false;
}

// The diff's lines changed as `steps` says, two bytes a step: what to do, and where.
std::string mutated(const std::string& diff, std::string_view steps) {
  Lines lines = lines_of(diff);
  for (std::size_t i = 0; i + 1 < steps.size() && !lines.empty(); i += 2) {
    const auto what = static_cast<unsigned char>(steps[i]) % 5;
    const std::size_t at = static_cast<unsigned char>(steps[i + 1]) % lines.size();
    std::string& line = lines[at];
    switch (what) {
      case 0: {  // a header's old and new start moved by a few lines
        if (!starts_with(line, "@@ -")) break;
        const int by = static_cast<unsigned char>(steps[i + 1]) % 7 - 3;
        auto shift = [&](std::size_t from) {
          std::size_t end = std::min(line.find_first_not_of("0123456789", from), line.size());
          if (end == from || end - from > 9) return std::string::npos;
          long value = std::stol(line.substr(from, end - from)) + by;
          line.replace(from, end - from, std::to_string(value < 0 ? 0 : value));
          return line.find('+', from);
        };
        if (auto plus = shift(4); plus != std::string::npos) shift(plus + 1);
        break;
      }
      case 1: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
      case 2: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line); break;
      case 3: if (line.size() > 1) line[line.size() / 2] ^= 0x20; break;
      default: line.insert(0, 1, "+- \\"[static_cast<unsigned char>(steps[i + 1]) % 4]); break;
    }
  }
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [text, rest] = fuzz::split_at_nul(fuzz::as_text(data, size));
  std::string patch(rest);
  if (rest.find('\0') != std::string_view::npos) {
    auto [new_text, steps] = fuzz::split_at_nul(rest);
    patch = mutated(quarrin::unified_diff(text, new_text, "a/file", "b/file"), steps);
  }
  auto hunks = quarrin::parse_unified_patch(patch);
  if (!hunks) {
    if (!known_refusal(hunks.error().message)) fuzz::property_failed("unknown refusal: " + hunks.error().message);
    return 0;
  }
  if (hunks->empty()) fuzz::property_failed("a patch without hunks was accepted");
  auto applied = quarrin::apply_unified_patch(text, *hunks);
  auto expected = reference_apply(text, *hunks);
  if (!applied) {
    const std::string& message = applied.error().message;
    if (!starts_with(message, "hunk ") || message.find(" does not match the file") == std::string::npos) {
      fuzz::property_failed("unknown refusal: " + message);
    }
    if (expected) fuzz::property_failed("refused a patch that applies:\n" + fuzz::escaped(patch));
    return 0;
  }
  if (expected && *applied != *expected) {
    fuzz::property_failed("applied otherwise than the rule:\n" + fuzz::escaped(patch) + "\ngave\n" +
                          fuzz::escaped(*applied) + "\nexpected\n" + fuzz::escaped(*expected));
  }
  if (!expected) {
    // Only a hunk whose patch text ended without a line end may fit where the plain rule finds
    // nothing (as the file's unterminated last line).
    bool open_end = false;
    for (const auto& hunk : *hunks) open_end = open_end || hunk.open_end;
    if (!open_end) fuzz::property_failed("applied a patch that fits nowhere:\n" + fuzz::escaped(patch));
  }
  // Whole or nothing: the lines the hunks remove and add account for every line of the result.
  long difference = 0;
  auto counted = [](const Lines& lines) {  // an empty last line (a marker after it) is no line
    return static_cast<long>(std::count_if(lines.begin(), lines.end(), [](const auto& line) { return !line.empty(); }));
  };
  for (const auto& hunk : *hunks) difference += counted(hunk.new_lines) - counted(hunk.old_lines);
  if (static_cast<long>(lines_of(*applied).size()) != static_cast<long>(lines_of(text).size()) + difference) {
    fuzz::property_failed("applied in part:\n" + fuzz::escaped(patch));
  }
  return 0;
}
