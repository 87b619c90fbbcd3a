// The unified-patch parser and its exact applier.
#include "tools/unified_patch.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "tools/line_run_index.hpp"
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

bool ends_line(std::string_view line) { return !line.empty() && line.back() == '\n'; }

void drop_line_end(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
}

// Finds where runs of lines fit in a text: every line is hashed once, and a polynomial hash of the
// line hashes over any window is read off prefix sums, so a candidate position costs O(1) and only
// a hash hit is compared line by line. Candidates come from the positions of the run's rarest
// line, nearest first; a run that has not fitted after a few of them (its lines are common and
// it fits far from where its header places it, or nowhere) is looked up in the index of the
// text's runs of lines instead, which gives the same position without a walk over the places
// in between, so that many such hunks cost time near-linear in the text and the patch.
class FitFinder {
 public:
  explicit FitFinder(const std::vector<std::string_view>& lines) : lines_(lines) {}

  // The position nearest to `start` (trying start, start - 1, start + 1, start - 2, ...) at which
  // `wanted` fits at or after `lowest`.
  std::optional<std::size_t> find(std::size_t lowest, std::size_t start, const std::vector<std::string>& wanted) {
    if (wanted.size() > lines_.size()) return std::nullopt;
    const std::size_t highest = lines_.size() - wanted.size();
    if (lowest > highest) return std::nullopt;
    if (start > lines_.size()) start = lines_.size();
    if (wanted.empty()) return std::max(start, lowest);
    // Mostly the hunk is where its header says: that position comes first anyway.
    if (start >= lowest && start <= highest && fits(start, wanted)) return start;
    build_index();

    // The rarest line of the run; a line the text lacks means no fit at all.
    std::size_t anchor = 0;
    const std::vector<std::size_t>* occurrences = nullptr;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      auto found = positions_.find(std::string_view(wanted[i]));
      if (found == positions_.end()) return std::nullopt;
      if (occurrences == nullptr || found->second.size() < occurrences->size()) {
        occurrences = &found->second;
        anchor = i;
      }
    }
    std::uint64_t wanted_hash = 0;
    for (const auto& line : wanted) wanted_hash = add(multiply(wanted_hash, kBase), hash_line(line));

    // Candidate k is the run starting at occurrences[k] - anchor; walk outwards from `start`,
    // the left one first at equal distance.
    const auto& at = *occurrences;
    auto position = [&](std::size_t k) { return at[k] - anchor; };
    auto right = static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), start + anchor) - at.begin());
    std::size_t left = right;  // candidates [0, left) lie before start
    for (std::size_t tried = 0;; ++tried) {
      if (tried == kWalkedCandidates) {
        if (!runs_) runs_.emplace(lines_);
        return runs_->nearest(lowest, start, wanted);
      }
      bool has_left = left > 0 && at[left - 1] >= anchor && position(left - 1) >= lowest;
      bool has_right = right < at.size() && position(right) <= highest;
      if (!has_left && !has_right) return std::nullopt;
      std::size_t candidate;
      if (has_left && (!has_right || start - position(left - 1) <= position(right) - start)) {
        candidate = position(--left);
      } else {
        candidate = position(right++);
      }
      if (candidate < lowest || candidate > highest) continue;
      if (window_hash(candidate, wanted.size()) == wanted_hash && fits(candidate, wanted)) return candidate;
    }
  }

  // Whether `wanted` equals the lines from `at` on.
  bool fits(std::size_t at, const std::vector<std::string>& wanted) const {
    if (at + wanted.size() > lines_.size()) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (lines_[at + i] != wanted[i]) return false;
    }
    return true;
  }

 private:
  // Candidates tried one by one before the index of runs takes over.
  static constexpr std::size_t kWalkedCandidates = 64;
  static constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
  static constexpr std::uint64_t kBase = 1000003;

  static std::uint64_t hash_line(std::string_view line) { return std::hash<std::string_view>{}(line) % kModulus; }
  static std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum >= kModulus ? sum - kModulus : sum;
  }
  static std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
    unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    std::uint64_t folded = static_cast<std::uint64_t>(product & kModulus) + static_cast<std::uint64_t>(product >> 61);
    return folded >= kModulus ? folded - kModulus : folded;
  }
  // The line hashes' prefix sums and each line's positions, built on the first search that needs
  // them.
  void build_index() {
    if (indexed_) return;
    indexed_ = true;
    prefix_.assign(lines_.size() + 1, 0);
    powers_.assign(lines_.size() + 1, 1);
    positions_.reserve(lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      prefix_[i + 1] = add(multiply(prefix_[i], kBase), hash_line(lines_[i]));
      powers_[i + 1] = multiply(powers_[i], kBase);
      positions_[lines_[i]].push_back(i);
    }
  }

  std::uint64_t window_hash(std::size_t at, std::size_t count) const {
    return add(prefix_[at + count], kModulus - multiply(prefix_[at], powers_[count]));
  }

  const std::vector<std::string_view>& lines_;
  bool indexed_ = false;
  std::vector<std::uint64_t> prefix_;
  std::vector<std::uint64_t> powers_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> positions_;
  std::optional<LineRunIndex> runs_;  // built on the first search that needs it
};

}  // namespace

Result<std::vector<PatchHunk>> parse_unified_patch(std::string_view patch) {
  auto lines = split_lines_keeping_ends(patch);
  std::vector<PatchHunk> hunks;
  std::size_t i = 0;
  bool seen_file_header = false;
  // A no-newline marker ends its side of the file: no line of that side may follow, in this hunk
  // or a later one.
  bool old_side_ended = false, new_side_ended = false;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (line.rfind("@@ ", 0) == 0) {
      auto header = read_header(line);
      if (!header) return fail(header.error());
      PatchHunk hunk = std::move(*header);
      if (old_side_ended || new_side_ended) return fail("hunk follows the end of the file");
      ++i;
      // Room for the lines the header announces, as far as the patch can hold them.
      hunk.old_lines.reserve(std::min(hunk.old_count, lines.size() - i));
      hunk.new_lines.reserve(std::min(hunk.new_count, lines.size() - i));
      std::size_t old_seen = 0, new_seen = 0;
      std::string* last_old = nullptr;
      std::string* last_new = nullptr;
      // Takes the line end off the line before a marker and closes that line's sides.
      auto end_without_newline = [&]() -> Result<void> {
        if (!last_old && !last_new) return fail("no-newline marker without a line before it");
        if (last_old) {
          drop_line_end(*last_old);
          old_side_ended = true;
        }
        if (last_new) {
          drop_line_end(*last_new);
          new_side_ended = true;
        }
        last_old = last_new = nullptr;
        return {};
      };
      while (old_seen < hunk.old_count || new_seen < hunk.new_count) {
        if (i >= lines.size()) return fail("hunk ends before its line counts are reached");
        std::string_view body = lines[i];
        char tag = body.front();
        if (tag == '\\') {  // "\ No newline at end of file" for the line before
          if (auto ended = end_without_newline(); !ended) return fail(ended.error());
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
        bool on_old = tag == ' ' || tag == '-';
        bool on_new = tag == ' ' || tag == '+';
        if ((on_old && old_side_ended) || (on_new && new_side_ended)) {
          return fail("line follows the end of the file: " + std::string(without_line_end(body)));
        }
        bool open_end = text.empty() || text.back() != '\n';
        if (open_end) {
          // Only the patch's very last line can lack a line end; it must not join two lines.
          text += '\n';
          hunk.open_end = true;
        }
        last_old = last_new = nullptr;
        if (on_old) {
          if (++old_seen > hunk.old_count) return fail("hunk line counts do not match its header");
          hunk.old_lines.push_back(text);
          last_old = &hunk.old_lines.back();
          hunk.open_end_on_old_side = open_end;
        }
        if (on_new) {
          if (++new_seen > hunk.new_count) return fail("hunk line counts do not match its header");
          hunk.new_lines.push_back(std::move(text));
          last_new = &hunk.new_lines.back();
          hunk.open_end_on_new_side = open_end;
        }
        ++i;
      }
      if (i < lines.size() && lines[i].front() == '\\') {
        if (auto ended = end_without_newline(); !ended) return fail(ended.error());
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
    if (line.front() == '\\') return fail("no-newline marker without a line before it");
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
  FitFinder finder(lines);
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
    auto at = finder.find(cursor, start_in_lines, *old_lines);
    // A patch whose last line lost its line end may still mean a file's unterminated last line.
    std::vector<std::string> open_old, open_new;
    if (!at && hunk.open_end && hunk.open_end_on_old_side && !hunk.old_lines.empty()) {
      open_old = hunk.old_lines;
      drop_line_end(open_old.back());
      open_new = hunk.new_lines;
      if (hunk.open_end_on_new_side && !open_new.empty()) drop_line_end(open_new.back());
      // Such a line can only be the text's last one, so the run can only fit at the end.
      std::size_t end_at = lines.size() - std::min(lines.size(), open_old.size());
      if (end_at >= cursor && finder.fits(end_at, open_old)) {
        at = end_at;
        old_lines = &open_old;
        new_lines = &open_new;
      }
    }
    // A side that ends without a line end ends the file there: such a hunk fits only at the end,
    // or its last new line would run into the line after it.
    const bool ends_file = (!old_lines->empty() && !ends_line(old_lines->back())) ||
                           (!new_lines->empty() && !ends_line(new_lines->back()));
    if (at && ends_file && *at + old_lines->size() != lines.size()) {
      const std::size_t end_at = lines.size() - std::min(lines.size(), old_lines->size());
      at = end_at >= cursor && finder.fits(end_at, *old_lines) ? std::optional<std::size_t>(end_at) : std::nullopt;
    }
    if (!at) return fail("hunk " + std::to_string(h + 1) + " does not match the file");
    for (std::size_t i = cursor; i < *at; ++i) out += lines[i];
    // Lines added after a last line without a line end start lines of their own, as in the file
    // that the hunk describes.
    if (!new_lines->empty() && !out.empty() && out.back() != '\n') out += '\n';
    for (const auto& line : *new_lines) out += line;
    produced += (*at - cursor) + new_lines->size();
    cursor = *at + old_lines->size();
  }
  for (std::size_t i = cursor; i < lines.size(); ++i) out += lines[i];
  return out;
}

}  // namespace quarrin
