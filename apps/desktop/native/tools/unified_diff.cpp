// The unified diff: a linear-space Myers diff (middle-snake bisection) over interned lines, then
// hunks with three lines of context, in the classic "---/+++/@@" text form.
#include "tools/unified_diff.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarrin {
namespace {

constexpr std::size_t kContext = 3;

class Differ {
 public:
  Differ(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), removed_(a.size(), false), added_(b.size(), false) {
    std::size_t size = 2 * (a.size() + b.size()) + 3;
    forward_.resize(size);
    backward_.resize(size);
  }

  void run() { compare(0, a_.size(), 0, b_.size()); }
  const std::vector<bool>& removed() const { return removed_; }
  const std::vector<bool>& added() const { return added_; }

 private:
  // Marks the changes that turn a_[alo, ahi) into b_[blo, bhi).
  void compare(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    for (;;) {
      while (alo < ahi && blo < bhi && a_[alo] == b_[blo]) ++alo, ++blo;
      while (alo < ahi && blo < bhi && a_[ahi - 1] == b_[bhi - 1]) --ahi, --bhi;
      if (alo == ahi) {
        for (std::size_t j = blo; j < bhi; ++j) added_[j] = true;
        return;
      }
      if (blo == bhi) {
        for (std::size_t i = alo; i < ahi; ++i) removed_[i] = true;
        return;
      }
      // With no common prefix or suffix the edit distance is at least 2, so the split point lies
      // strictly inside and both halves are smaller problems.
      auto [x, y] = split_point(alo, ahi, blo, bhi);
      compare(alo, x, blo, y);
      alo = x;
      blo = y;  // the second half, iteratively
    }
  }

  // A point (in absolute indices) on a shortest edit path from (alo, blo) to (ahi, bhi), found
  // where the forward and the backward search first overlap (the "middle snake").
  std::pair<std::size_t, std::size_t> split_point(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                  std::size_t bhi) {
    const long n = static_cast<long>(ahi - alo);
    const long m = static_cast<long>(bhi - blo);
    const long delta = n - m;
    const bool odd = (delta & 1) != 0;
    const long max_d = (n + m + 1) / 2;
    const long offset = max_d + 1;
    const long length = 2 * max_d + 3;
    // forward_[offset + k]: furthest x on diagonal k = x - y, searching from the start;
    // backward_[offset + k]: furthest x' on diagonal k = x' - y', searching from the end.
    // -1 marks a diagonal not reached yet.
    for (long i = 0; i < length; ++i) forward_[i] = backward_[i] = -1;
    forward_[offset + 1] = 0;
    backward_[offset + 1] = 0;
    auto a_at = [&](long x) { return a_[alo + static_cast<std::size_t>(x)]; };
    auto b_at = [&](long y) { return b_[blo + static_cast<std::size_t>(y)]; };
    // Diagonals that left the grid are not extended again.
    long k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;

    for (long d = 0; d <= max_d; ++d) {
      for (long k = -d + k1_start; k <= d - k1_end; k += 2) {
        long x = (k == -d || (k != d && forward_[offset + k - 1] < forward_[offset + k + 1]))
                     ? forward_[offset + k + 1]
                     : forward_[offset + k - 1] + 1;
        long y = x - k;
        while (x < n && y < m && a_at(x) == b_at(y)) ++x, ++y;
        forward_[offset + k] = x;
        if (x > n) {
          k1_end += 2;
        } else if (y > m) {
          k1_start += 2;
        } else if (odd) {
          long reverse = offset + delta - k;
          if (reverse >= 0 && reverse < length && backward_[reverse] != -1 && x >= n - backward_[reverse]) {
            return {alo + static_cast<std::size_t>(x), blo + static_cast<std::size_t>(y)};
          }
        }
      }
      for (long k = -d + k2_start; k <= d - k2_end; k += 2) {
        long x = (k == -d || (k != d && backward_[offset + k - 1] < backward_[offset + k + 1]))
                     ? backward_[offset + k + 1]
                     : backward_[offset + k - 1] + 1;
        long y = x - k;
        while (x < n && y < m && a_at(n - 1 - x) == b_at(m - 1 - y)) ++x, ++y;
        backward_[offset + k] = x;
        if (x > n) {
          k2_end += 2;
        } else if (y > m) {
          k2_start += 2;
        } else if (!odd) {
          long forward = offset + delta - k;
          if (forward >= 0 && forward < length && forward_[forward] != -1) {
            long fx = forward_[forward];
            long fy = fx - (delta - k);
            if (fx <= n && fy >= 0 && fy <= m && fx >= n - x) return {alo + static_cast<std::size_t>(fx), blo + static_cast<std::size_t>(fy)};
          }
        }
      }
    }
    // Not reached: the searches overlap by max_d. Fall back to "remove all, add all".
    return {ahi, blo};
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> removed_;
  std::vector<bool> added_;
  std::vector<long> forward_;
  std::vector<long> backward_;
};

void append_range(std::string& out, std::size_t start, std::size_t count) {
  // A one-line range is its line number alone; an empty range names the line before it.
  if (count == 1) {
    out += std::to_string(start + 1);
    return;
  }
  out += std::to_string(count == 0 ? start : start + 1);
  out += ',';
  out += std::to_string(count);
}

void append_line(std::string& out, char tag, std::string_view line) {
  out += tag;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::vector<std::string_view> split_lines_keeping_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                         std::string_view new_name) {
  auto old_lines = split_lines_keeping_ends(old_text);
  auto new_lines = split_lines_keeping_ends(new_text);
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (auto line : lines) out.push_back(ids.try_emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  auto a = intern(old_lines);
  auto b = intern(new_lines);

  // A line that the other text does not have at all can be in no common subsequence: it is
  // removed (or added) outright, and the search runs over the remaining lines only. The script
  // stays a shortest one, and a rewrite of mostly new lines costs next to nothing.
  std::vector<std::uint32_t> count_a(ids.size(), 0), count_b(ids.size(), 0);
  for (int id : a) ++count_a[static_cast<std::size_t>(id)];
  for (int id : b) ++count_b[static_cast<std::size_t>(id)];
  std::vector<bool> removed(a.size(), true), added(b.size(), true);
  std::vector<int> kept_a, kept_b;
  std::vector<std::size_t> index_a, index_b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (count_b[static_cast<std::size_t>(a[i])] == 0) continue;
    kept_a.push_back(a[i]);
    index_a.push_back(i);
  }
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (count_a[static_cast<std::size_t>(b[j])] == 0) continue;
    kept_b.push_back(b[j]);
    index_b.push_back(j);
  }
  Differ differ(kept_a, kept_b);
  differ.run();
  for (std::size_t k = 0; k < kept_a.size(); ++k) removed[index_a[k]] = differ.removed()[k];
  for (std::size_t k = 0; k < kept_b.size(); ++k) added[index_b[k]] = differ.added()[k];

  // The edit script as runs: each change is [i, i_end) removed and [j, j_end) added at once.
  struct Change {
    std::size_t i, i_end, j, j_end;
  };
  std::vector<Change> changes;
  for (std::size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    if ((i < a.size() && removed[i]) || (j < b.size() && added[j])) {
      Change change{i, i, j, j};
      while (change.i_end < a.size() && removed[change.i_end]) ++change.i_end;
      while (change.j_end < b.size() && added[change.j_end]) ++change.j_end;
      i = change.i_end;
      j = change.j_end;
      changes.push_back(change);
    } else {
      ++i;
      ++j;
    }
  }
  if (changes.empty()) return {};

  std::string out;
  out += "--- ";
  out += old_name;
  out += "\n+++ ";
  out += new_name;
  out += '\n';
  for (std::size_t first = 0; first < changes.size();) {
    // Changes separated by at most 2 * kContext unchanged lines share a hunk.
    std::size_t last = first;
    while (last + 1 < changes.size() && changes[last + 1].i - changes[last].i_end <= 2 * kContext) ++last;
    std::size_t lead = std::min(kContext, changes[first].i);
    std::size_t old_start = changes[first].i - lead;
    std::size_t new_start = changes[first].j - lead;
    std::size_t trail = std::min(kContext, a.size() - changes[last].i_end);
    std::size_t old_end = changes[last].i_end + trail;
    std::size_t new_end = changes[last].j_end + trail;

    out += "@@ -";
    append_range(out, old_start, old_end - old_start);
    out += " +";
    append_range(out, new_start, new_end - new_start);
    out += " @@\n";
    std::size_t i = old_start;
    for (std::size_t c = first; c <= last; ++c) {
      for (; i < changes[c].i; ++i) append_line(out, ' ', old_lines[i]);
      for (std::size_t k = changes[c].i; k < changes[c].i_end; ++k) append_line(out, '-', old_lines[k]);
      for (std::size_t k = changes[c].j; k < changes[c].j_end; ++k) append_line(out, '+', new_lines[k]);
      i = changes[c].i_end;
    }
    for (; i < old_end; ++i) append_line(out, ' ', old_lines[i]);
    first = last + 1;
  }
  return out;
}

}  // namespace quarrin
