// The unified diff: a linear-space shortest line diff over interned lines (Myers' middle-snake
// bisection, with a bit-parallel split where the texts differ too much for it), then hunks with
// three lines of context, in the classic "---/+++/@@" text form.
#include "tools/unified_diff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string>
#include <functional>
#include <utility>
#include <vector>

namespace quarrin {
namespace {

constexpr std::size_t kContext = 3;

// Finds a shortest edit script of a_ -> b_ by divide and conquer: each (sub)problem is split at a
// point of some shortest path, found by Myers' middle-snake search while that stays cheap (it
// costs the square of the edit distance), else by a bit-parallel LCS of the two halves restricted
// to the band of diagonals that a script of a guessed length can reach (n * band / 64 word steps;
// the guess doubles until the script found fits it). Both keep the script a shortest one.
class Differ {
 public:
  Differ(const std::vector<int>& a, const std::vector<int>& b, std::size_t symbols)
      : a_(a), b_(b), removed_(a.size(), false), added_(b.size(), false) {
    // The whole problem is the largest one, with the furthest search.
    std::size_t size = 2 * static_cast<std::size_t>(search_limit(static_cast<long>(a.size()), static_cast<long>(b.size()))) + 3;
    forward_.resize(size);
    backward_.resize(size);
    // Where each symbol occurs in b, in order: positions_[offsets_[c] .. offsets_[c + 1]).
    offsets_.assign(symbols + 1, 0);
    for (int id : b) ++offsets_[static_cast<std::size_t>(id) + 1];
    for (std::size_t c = 0; c < symbols; ++c) offsets_[c + 1] += offsets_[c];
    positions_.resize(b.size());
    std::vector<std::uint32_t> next(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t j = 0; j < b.size(); ++j) positions_[next[static_cast<std::size_t>(b[j])]++] = static_cast<std::uint32_t>(j);
    slot_of_.assign(symbols, -1);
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
      // With no common prefix or suffix the edit distance is at least 2, so a split point lies
      // strictly inside and both halves are smaller problems.
      std::pair<std::size_t, std::size_t> split;
      if (auto found = middle_snake(alo, ahi, blo, bhi)) {
        split = *found;
      } else if (ahi - alo == 1 || bhi - blo == 1) {
        split = single_line_split(alo, ahi, blo, bhi);
      } else {
        split = banded_split(alo, ahi, blo, bhi);
      }
      compare(alo, split.first, blo, split.second);
      alo = split.first;
      blo = split.second;  // the second half, iteratively
    }
  }

  // A point (in absolute indices) on a shortest edit path from (alo, blo) to (ahi, bhi), found
  // where the forward and the backward search first overlap (the "middle snake"). Gives up (none)
  // once the search has cost more than a bit-parallel split would, and then leaves how far it got
  // in searched_ and progress_.
  std::optional<std::pair<std::size_t, std::size_t>> middle_snake(std::size_t alo, std::size_t ahi,
                                                                  std::size_t blo, std::size_t bhi) {
    const long n = static_cast<long>(ahi - alo);
    const long m = static_cast<long>(bhi - blo);
    const long delta = n - m;
    const bool odd = (delta & 1) != 0;
    const long max_d = (n + m + 1) / 2;
    const long offset = search_limit(n, m) + 1;
    const long length = 2 * offset + 1;
    // The search costs about d * d steps by distance d; a bit-parallel split costs about n word
    // steps per 64 columns of its band, which is at least 2 * d + |delta| wide once the search has
    // failed at d (counted twice over for the guesses that may fail). Small problems always finish
    // here.
    const double words = static_cast<double>((m + 63) / 64);
    const double magnitude = static_cast<double>(delta < 0 ? -delta : delta);
    auto split_cost = [&](long d) {
      double band_words = std::min(words, (4.0 * static_cast<double>(d) + magnitude) / 64.0 + 2.0);
      return std::max(static_cast<double>(n) * band_words * kBitSplitWeight, static_cast<double>(kAlwaysSearch));
    };
    // The search gives up before search_limit(n, m), where d * d exceeds every split's cost.
    int* forward = forward_.data();
    int* backward = backward_.data();
    // forward[offset + k]: furthest x on diagonal k = x - y, searching from the start;
    // backward[offset + k]: furthest x' on diagonal k = x' - y', searching from the end.
    // -1 marks a diagonal not reached yet.
    std::fill(forward, forward + length, -1);
    std::fill(backward, backward + length, -1);
    forward[offset + 1] = 0;
    backward[offset + 1] = 0;
    const int* a = a_.data() + alo;
    const int* b = b_.data() + blo;
    // Diagonals that left the grid are not extended again.
    long k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;

    // How far both searches got together (in x + y) after running to distance e.
    auto progress_at = [&](long e) {
      long reached = 0, reached_back = 0;
      for (long k = -e + k1_start; k <= e - k1_end; k += 2) {
        if (forward[offset + k] >= 0) reached = std::max(reached, 2L * forward[offset + k] - k);
      }
      for (long k = -e + k2_start; k <= e - k2_end; k += 2) {
        if (backward[offset + k] >= 0) reached_back = std::max(reached_back, 2L * backward[offset + k] - k);
      }
      return std::min(reached + reached_back, n + m);
    };

    for (long d = 0; d <= max_d; ++d) {
      // Both searches ran to d - 1 without meeting, so a shortest script has more than
      // 2 * (d - 1) edits. Give up once the search has cost more than a split would, or earlier
      // when the rate of edits met so far says that finishing it would.
      bool give_up = static_cast<double>(d) * static_cast<double>(d) > split_cost(d);
      long progress = -1;
      if (!give_up && d >= kFirstEstimate && d % kFirstEstimate == 0) {
        progress = progress_at(d - 1);
        double estimate = progress > 0 ? static_cast<double>(n + m) * 2.0 * static_cast<double>(d - 1) /
                                             static_cast<double>(progress)
                                       : static_cast<double>(n + m);
        give_up = estimate * estimate / 4.0 > split_cost(static_cast<long>(estimate * kGuessMargin / 2.0));
      }
      if (give_up) {
        searched_ = d - 1;
        progress_ = progress >= 0 ? progress : progress_at(d - 1);
        return std::nullopt;
      }
      for (long k = -d + k1_start; k <= d - k1_end; k += 2) {
        // Myers' choice between the two neighbours, without a branch: an unreached diagonal
        // holds -1, so at k == -d and k == d the maximum is the one neighbour there is.
        long x = std::max(forward[offset + k + 1], forward[offset + k - 1] + 1);
        long y = x - k;
        while (x < n && y < m && a[x] == b[y]) ++x, ++y;
        forward[offset + k] = static_cast<int>(x);
        if (x > n) {
          k1_end += 2;
        } else if (y > m) {
          k1_start += 2;
        } else if (odd) {
          long reverse = offset + delta - k;
          if (reverse >= 0 && reverse < length && backward[reverse] != -1 && x >= n - backward[reverse]) {
            return std::pair{alo + static_cast<std::size_t>(x), blo + static_cast<std::size_t>(y)};
          }
        }
      }
      for (long k = -d + k2_start; k <= d - k2_end; k += 2) {
        long x = std::max(backward[offset + k + 1], backward[offset + k - 1] + 1);
        long y = x - k;
        while (x < n && y < m && a[n - 1 - x] == b[m - 1 - y]) ++x, ++y;
        backward[offset + k] = static_cast<int>(x);
        if (x > n) {
          k2_end += 2;
        } else if (y > m) {
          k2_start += 2;
        } else if (!odd) {
          long forward_index = offset + delta - k;
          if (forward_index >= 0 && forward_index < length && forward[forward_index] != -1) {
            long fx = forward[forward_index];
            long fy = fx - (delta - k);
            if (fx <= n && fy >= 0 && fy <= m && fx >= n - x) {
              return std::pair{alo + static_cast<std::size_t>(fx), blo + static_cast<std::size_t>(fy)};
            }
          }
        }
      }
    }
    // Not reached: the searches overlap by max_d. Fall back to "remove all, add all".
    return std::pair{ahi, blo};
  }

  // The distance beyond which a search of n by m lines never goes: the square of it exceeds the
  // cost of the widest split (below), or it is the largest distance there can be.
  static long search_limit(long n, long m) {
    const double widest = std::max(static_cast<double>(n) * static_cast<double>((m + 63) / 64) * kBitSplitWeight,
                                   static_cast<double>(kAlwaysSearch));
    return std::min((n + m + 1) / 2, static_cast<long>(std::sqrt(widest)) + 2);
  }

  // A split when one side is a single line: at an occurrence of that line on the other side
  // (which keeps it), else anywhere.
  std::pair<std::size_t, std::size_t> single_line_split(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                        std::size_t bhi) const {
    if (ahi - alo == 1) {
      auto [first, last] = occurrences(a_[alo], blo, bhi);
      if (first != last) return {alo, *first};
      return {ahi, blo};
    }
    for (std::size_t i = alo; i < ahi; ++i) {
      if (a_[i] == b_[blo]) return {i, blo};
    }
    return {ahi, blo};
  }

  // The positions of `symbol` in b_[blo, bhi).
  std::pair<const std::uint32_t*, const std::uint32_t*> occurrences(int symbol, std::size_t blo, std::size_t bhi) const {
    const std::uint32_t* begin = positions_.data() + offsets_[static_cast<std::size_t>(symbol)];
    const std::uint32_t* end = positions_.data() + offsets_[static_cast<std::size_t>(symbol) + 1];
    return {std::lower_bound(begin, end, blo), std::lower_bound(begin, end, bhi)};
  }

  // A split on a shortest path after the middle-snake search gave up: Hirschberg's split within
  // the band of diagonals that a script of t edits can reach, for a guess t from how far the search
  // got. Matches outside the band are left out, so the split's common subsequence can only be
  // shorter than the longest; when the script it gives has at most t edits, every script at least
  // as short lies within the band, so it is a shortest one. Else t doubles.
  std::pair<std::size_t, std::size_t> banded_split(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                   std::size_t bhi) {
    const long n = static_cast<long>(ahi - alo);
    const long m = static_cast<long>(bhi - blo);
    const long delta = n - m;
    const long magnitude = delta < 0 ? -delta : delta;
    // Edits come at about 2 * searched_ per progress_ of the n + m steps of a path.
    double estimate = progress_ > 0 ? static_cast<double>(n + m) * 2.0 * static_cast<double>(searched_) /
                                          static_cast<double>(progress_)
                                    : static_cast<double>(n + m);
    long t = std::max({2 * searched_ + 1, magnitude, static_cast<long>(estimate * kGuessMargin)});
    for (;;) {
      // A script of t edits removes (t + delta) / 2 lines and adds (t - delta) / 2: the diagonals
      // x - y of its path lie within [-(t - delta) / 2, (t + delta) / 2].
      const long lowest = -((t - delta + 1) / 2);
      const long highest = (t + delta + 1) / 2;
      const bool whole = lowest <= -m && highest >= n;
      auto [split, common] = lcs_split(alo, ahi, blo, bhi, lowest, highest);
      if (whole || n + m - 2 * static_cast<long>(common) <= t) return split;
      t *= 2;
    }
  }

  // Hirschberg's split: the LCS lengths of the upper half of a against every prefix of b and of
  // the lower half against every suffix of b (bit-parallel rows), and the column where their sum
  // is largest, with that sum. Only matches on diagonals [lowest, highest] count (in the forward
  // coordinates of the upper half and the backward ones of the lower half, which give the same
  // band).
  std::pair<std::pair<std::size_t, std::size_t>, std::uint32_t> lcs_split(std::size_t alo, std::size_t ahi,
                                                                          std::size_t blo, std::size_t bhi,
                                                                          long lowest, long highest) {
    const std::size_t mid = alo + (ahi - alo) / 2;
    const std::size_t m = bhi - blo;
    lcs_row(alo, mid, blo, bhi, false, lowest, highest, upper_);
    lcs_row(mid, ahi, blo, bhi, true, lowest, highest, lower_);
    // upper: zeros among the first j bits = LCS(a[alo, mid), b[blo, blo + j)); lower: zeros
    // among the first m - j bits = LCS(a[mid, ahi), b[blo + j, bhi)).
    std::vector<std::uint32_t>& suffix = suffix_;
    suffix.assign(m + 1, 0);
    for (std::size_t t = 0; t < m; ++t) suffix[t + 1] = suffix[t] + (((lower_[t / 64] >> (t % 64)) & 1) ? 0 : 1);
    std::size_t best_j = 0;
    std::uint32_t best = suffix[m], prefix = 0;
    for (std::size_t j = 1; j <= m; ++j) {
      prefix += ((upper_[(j - 1) / 64] >> ((j - 1) % 64)) & 1) ? 0 : 1;
      std::uint32_t total = prefix + suffix[m - j];
      if (total > best) {
        best = total;
        best_j = j;
      }
    }
    return {{mid, blo + best_j}, best};
  }

  // The bit-parallel LCS row (one bit per line of b_[blo, bhi), 0 where the LCS grows) after
  // a_[alo, ahi), read forwards against b, or backwards against b reversed, counting only matches
  // (r, y) with r - y in [lowest, highest] (r and y counted from the start of the reading, the
  // end of the subproblem when reversed). Row r updates only the words that hold its band: the
  // words before them keep their value (no match, no carry), and the words after them have seen
  // no match yet and pass any carry through unchanged.
  void lcs_row(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi, bool reversed, long lowest,
               long highest, std::vector<std::uint64_t>& row) {
    const std::size_t m = bhi - blo;
    const std::size_t words = (m + 63) / 64;
    row.assign(words, ~std::uint64_t{0});
    scratch_.assign(words, 0);
    std::vector<int> cached;  // symbols whose mask is kept for this row, in slot order
    const std::size_t max_slots = std::max<std::size_t>(1, (std::size_t{64} << 20) / 8 / words);
    masks_.clear();
    auto bit_of = [&](std::size_t position) { return reversed ? bhi - 1 - position : position - blo; };
    for (std::size_t r = 0; r < ahi - alo; ++r) {
      const long y_first = std::max(0L, static_cast<long>(r) - highest);
      const long y_last = std::min(static_cast<long>(m) - 1, static_cast<long>(r) - lowest);
      if (y_first > y_last) continue;
      int symbol = reversed ? a_[ahi - 1 - r] : a_[alo + r];
      // The occurrences of the symbol within the band's columns.
      std::size_t band_lo = reversed ? bhi - 1 - static_cast<std::size_t>(y_last) : blo + static_cast<std::size_t>(y_first);
      std::size_t band_hi = reversed ? bhi - static_cast<std::size_t>(y_first) : blo + static_cast<std::size_t>(y_last) + 1;
      auto [first, last] = occurrences(symbol, band_lo, band_hi);
      if (first == last) continue;  // no match: the row stays as it is
      const std::size_t w_first = static_cast<std::size_t>(y_first) / 64;
      const std::size_t w_end = static_cast<std::size_t>(y_last) / 64 + 1;
      const std::uint64_t* mask = nullptr;
      int& slot = slot_of_[static_cast<std::size_t>(symbol)];
      bool frequent = static_cast<std::size_t>(last - first) * 8 >= w_end - w_first;
      if (slot >= 0) {
        mask = masks_.data() + static_cast<std::size_t>(slot) * words;
      } else if (frequent && cached.size() < max_slots) {
        // The symbol's mask over all of b's columns, built once for every row that reads it.
        slot = static_cast<int>(cached.size());
        cached.push_back(symbol);
        masks_.resize(masks_.size() + words, 0);
        std::uint64_t* built = masks_.data() + static_cast<std::size_t>(slot) * words;
        auto [all_first, all_last] = occurrences(symbol, blo, bhi);
        for (auto p = all_first; p != all_last; ++p) built[bit_of(*p) / 64] |= std::uint64_t{1} << (bit_of(*p) % 64);
        mask = built;
      } else {
        for (auto p = first; p != last; ++p) scratch_[bit_of(*p) / 64] |= std::uint64_t{1} << (bit_of(*p) % 64);
        mask = scratch_.data();
      }
      // row = (row + u) | (row - u) with u = row & mask; u lies within row, so row - u borrows
      // nothing and is row & ~mask.
      std::uint64_t* bits = row.data();
#if defined(__x86_64__)
      unsigned char carry = 0;
      for (std::size_t w = w_first; w < w_end; ++w) {
        unsigned long long v = bits[w], sum;
        carry = _addcarry_u64(carry, v, v & mask[w], &sum);
        bits[w] = sum | (v & ~mask[w]);
      }
#else
      unsigned char carry = 0;
      for (std::size_t w = w_first; w < w_end; ++w) {
        std::uint64_t v = bits[w], u = v & mask[w];
        unsigned long long sum;
        unsigned char overflow = __builtin_add_overflow(v, u, &sum);
        overflow |= __builtin_add_overflow(sum, static_cast<unsigned long long>(carry), &sum);
        carry = overflow;
        bits[w] = sum | (v & ~mask[w]);
      }
#endif
      if (mask == scratch_.data()) {
        for (auto p = first; p != last; ++p) scratch_[bit_of(*p) / 64] = 0;
      }
    }
    for (int symbol : cached) slot_of_[static_cast<std::size_t>(symbol)] = -1;
  }

  // The weight of a bit-parallel split's word steps against the search's steps, and the search
  // cost below which the search always runs to its end.
  static constexpr double kBitSplitWeight = 0.4;
  static constexpr long kAlwaysSearch = 1L << 15;
  // The distance at which the search first (and at each multiple) estimates the length of a
  // shortest script from its progress.
  static constexpr long kFirstEstimate = 32;
  // How far above the estimated length of a shortest script the band's first guess lies.
  static constexpr double kGuessMargin = 1.1;

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> removed_;
  std::vector<bool> added_;
  std::vector<int> forward_;  // line counts fit in an int: texts are at most a few MiB
  std::vector<int> backward_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> positions_;  // line numbers fit in 32 bits as well
  std::vector<int> slot_of_;
  std::vector<std::uint64_t> masks_, scratch_, upper_, lower_;
  std::vector<std::uint32_t> suffix_;
  long searched_ = 0;  // after a search that gave up: the distance both searches reached
  long progress_ = 0;  // and the x + y that they reached together
};

// Numbers distinct lines in the order first seen: an open-addressing table of (hash, number)
// that doubles at half full, so a text of few distinct lines keeps a small table.
class LineTable {
 public:
  explicit LineTable(std::size_t lines) {
    slots_.assign(1024, Slot{0, -1});
    mask_ = slots_.size() - 1;
    lines_.reserve(lines);
  }
  int intern(std::string_view line) {
    auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(line));
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id < 0) {
        slot = Slot{hash, static_cast<int>(lines_.size())};
        lines_.push_back(line);
        if (2 * lines_.size() > slots_.size()) grow();
        return static_cast<int>(lines_.size()) - 1;
      }
      if (slot.hash == hash && lines_[static_cast<std::size_t>(slot.id)] == line) return slot.id;
    }
  }
  std::size_t size() const { return lines_.size(); }

 private:
  struct Slot {
    std::uint32_t hash;
    int id;
  };
  void grow() {
    std::vector<Slot> old(2 * slots_.size(), Slot{0, -1});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.id < 0) continue;
      std::size_t i = slot.hash & mask_;
      while (slots_[i].id >= 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::string_view> lines_;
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
  LineTable ids(old_lines.size() + new_lines.size());
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (auto line : lines) out.push_back(ids.intern(line));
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
  std::vector<std::uint32_t> index_a, index_b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (count_b[static_cast<std::size_t>(a[i])] == 0) continue;
    kept_a.push_back(a[i]);
    index_a.push_back(static_cast<std::uint32_t>(i));
  }
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (count_a[static_cast<std::size_t>(b[j])] == 0) continue;
    kept_b.push_back(b[j]);
    index_b.push_back(static_cast<std::uint32_t>(j));
  }
  Differ differ(kept_a, kept_b, ids.size());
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
