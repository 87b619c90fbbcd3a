// The unified-patch parser and its exact applier.
#include "tools/unified_patch.hpp"

#include <charconv>
#include <optional>

#include "tools/unified_diff.hpp"

namespace quarrin {
namespace {

std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool read_number(std::string_view& text, std::size_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// "-a[,b]" or "+c[,d]" at the front of `text`.
bool read_range(std::string_view& text, char sign, std::size_t& start, std::size_t& count) {
  if (text.empty() || text.front() != sign) return false;
  text.remove_prefix(1);
  if (!read_number(text, start)) return false;
  count = 1;
  if (!text.empty() && text.front() == ',') {
    text.remove_prefix(1);
    if (!read_number(text, count)) return false;
  }
  return true;
}

Result<PatchHunk> read_header(std::string_view line) {
  std::string_view text = without_line_end(line);
  PatchHunk hunk;
  text.remove_prefix(3);  // "@@ "
  bool ok = read_range(text, '-', hunk.old_start, hunk.old_count) && !text.empty() && text.front() == ' ';
  if (ok) {
    text.remove_prefix(1);
    ok = read_range(text, '+', hunk.new_start, hunk.new_count) && text.rfind(" @@", 0) == 0;
  }
  if (!ok) return fail("malformed hunk header: " + std::string(without_line_end(line)));
  return hunk;
}

bool is_file_header_pair(const std::vector<std::string_view>& lines, std::size_t i) {
  return i + 1 < lines.size() && lines[i].rfind("--- ", 0) == 0 && lines[i + 1].rfind("+++ ", 0) == 0;
}

void drop_line_end(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
}

bool fits(const std::vector<std::string_view>& lines, std::size_t at, const std::vector<std::string>& wanted) {
  if (at + wanted.size() > lines.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (lines[at + i] != wanted[i]) return false;
  }
  return true;
}

// The position nearest to `start` (trying start, start - 1, start + 1, start - 2, ...) at which
// `wanted` fits at or after `lowest`.
std::optional<std::size_t> find_fit(const std::vector<std::string_view>& lines, std::size_t lowest, std::size_t start,
                                    const std::vector<std::string>& wanted) {
  if (wanted.size() > lines.size()) return std::nullopt;
  std::size_t highest = lines.size() - wanted.size();
  if (lowest > highest) return std::nullopt;
  if (start > lines.size()) start = lines.size();
  for (std::size_t distance = 0;; ++distance) {
    bool any_left = false;
    if (start >= distance && start - distance >= lowest) {
      any_left = true;
      std::size_t at = start - distance;
      if (at <= highest && fits(lines, at, wanted)) return at;
    }
    if (distance > 0 && start + distance <= highest) {
      any_left = true;
      std::size_t at = start + distance;
      if (at >= lowest && fits(lines, at, wanted)) return at;
    }
    if (!any_left) return std::nullopt;
  }
}

}  // namespace

Result<std::vector<PatchHunk>> parse_unified_patch(std::string_view patch) {
  auto lines = split_lines_keeping_ends(patch);
  std::vector<PatchHunk> hunks;
  std::size_t i = 0;
  bool seen_file_header = false;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (line.rfind("@@ ", 0) == 0) {
      auto header = read_header(line);
      if (!header) return fail(header.error());
      PatchHunk hunk = std::move(*header);
      ++i;
      std::size_t old_seen = 0, new_seen = 0;
      std::string* last_old = nullptr;
      std::string* last_new = nullptr;
      while (old_seen < hunk.old_count || new_seen < hunk.new_count) {
        if (i >= lines.size()) return fail("hunk ends before its line counts are reached");
        std::string_view body = lines[i];
        char tag = body.front();
        if (tag == '\\') {  // "\ No newline at end of file" for the line before
          if (last_old) drop_line_end(*last_old);
          if (last_new) drop_line_end(*last_new);
          ++i;
          continue;
        }
        std::string text;
        if (tag == ' ' || tag == '-' || tag == '+') {
          text = std::string(body.substr(1));
        } else if (without_line_end(body).empty()) {
          tag = ' ';  // a blank context line whose leading blank was lost
          text = std::string(body);
        } else {
          return fail("unexpected line in hunk: " + std::string(without_line_end(body)));
        }
        bool open_end = text.empty() || text.back() != '\n';
        if (open_end) {
          // Only the patch's very last line can lack a line end; it must not join two lines.
          text += '\n';
          hunk.open_end = true;
        }
        last_old = last_new = nullptr;
        if (tag == ' ' || tag == '-') {
          if (++old_seen > hunk.old_count) return fail("hunk line counts do not match its header");
          hunk.old_lines.push_back(text);
          last_old = &hunk.old_lines.back();
          hunk.open_end_on_old_side = open_end;
        }
        if (tag == ' ' || tag == '+') {
          if (++new_seen > hunk.new_count) return fail("hunk line counts do not match its header");
          hunk.new_lines.push_back(std::move(text));
          last_new = &hunk.new_lines.back();
          hunk.open_end_on_new_side = open_end;
        }
        ++i;
      }
      if (i < lines.size() && lines[i].front() == '\\') {
        if (last_old) drop_line_end(*last_old);
        if (last_new) drop_line_end(*last_new);
        hunk.open_end = false;
        ++i;
      }
      hunks.push_back(std::move(hunk));
      continue;
    }
    if (is_file_header_pair(lines, i)) {
      if (seen_file_header || !hunks.empty()) return fail("patch changes more than one file");
      seen_file_header = true;
      i += 2;
      continue;
    }
    if (!hunks.empty() && (line.front() == ' ' || line.front() == '+' || line.front() == '-')) {
      return fail("hunk line counts do not match its header");
    }
    ++i;  // other header or trailing text
  }
  if (hunks.empty()) return fail("patch contains no hunk");
  return hunks;
}

Result<std::string> apply_unified_patch(std::string_view text, const std::vector<PatchHunk>& hunks) {
  // The text in hand is the output so far (`produced` lines, which no later hunk may touch)
  // followed by the original lines from `cursor` on; a position p in it at or after `produced`
  // is original line p - produced + cursor.
  auto lines = split_lines_keeping_ends(text);
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0, produced = 0;
  for (std::size_t h = 0; h < hunks.size(); ++h) {
    const PatchHunk& hunk = hunks[h];
    std::size_t start = hunk.new_count == 0 ? hunk.new_start : (hunk.new_start == 0 ? 0 : hunk.new_start - 1);
    // Below `produced` nothing fits, so a start there only means "search upwards from the cursor".
    std::size_t start_in_lines = start >= produced ? start - produced + cursor : cursor;
    const std::vector<std::string>* old_lines = &hunk.old_lines;
    const std::vector<std::string>* new_lines = &hunk.new_lines;
    auto at = find_fit(lines, cursor, start_in_lines, *old_lines);
    // A patch whose last line lost its line end may still mean a file's unterminated last line.
    std::vector<std::string> open_old, open_new;
    if (!at && hunk.open_end && hunk.open_end_on_old_side && !hunk.old_lines.empty()) {
      open_old = hunk.old_lines;
      drop_line_end(open_old.back());
      open_new = hunk.new_lines;
      if (hunk.open_end_on_new_side && !open_new.empty()) drop_line_end(open_new.back());
      at = find_fit(lines, cursor, start_in_lines, open_old);
      if (at && *at + open_old.size() == lines.size()) {
        old_lines = &open_old;
        new_lines = &open_new;
      } else {
        at.reset();
      }
    }
    if (!at) return fail("hunk " + std::to_string(h + 1) + " does not match the file");
    for (std::size_t i = cursor; i < *at; ++i) out += lines[i];
    for (const auto& line : *new_lines) out += line;
    produced += (*at - cursor) + new_lines->size();
    cursor = *at + old_lines->size();
  }
  for (std::size_t i = cursor; i < lines.size(); ++i) out += lines[i];
  return out;
}

}  // namespace quarrin
