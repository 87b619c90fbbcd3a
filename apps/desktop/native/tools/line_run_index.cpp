// The index of a text's runs of lines: line numbers by content, the suffix array of those
// numbers (prefix doubling with counting sorts), and a wavelet matrix over the array's starts.
// A run's occurrences are one range of the sorted suffixes (found by binary search); the nearest
// of them to a line is the smallest start at or after it and the largest before it, each read
// off the wavelet matrix in one pass over its levels.
#include "tools/line_run_index.hpp"

#include <algorithm>
#include <bit>
#include <cassert>

namespace quarrin {

std::size_t LineRunIndex::Bits::zeros_before(std::size_t i) const {
  std::size_t word = i / 64, bit = i % 64;
  std::size_t ones = ones_before[word];
  if (bit != 0) ones += static_cast<std::size_t>(std::popcount(words[word] & ((std::uint64_t{1} << bit) - 1)));
  return i - ones;
}

LineRunIndex::LineRunIndex(const std::vector<std::string_view>& lines) : lines_(lines) {
  const std::size_t n = lines.size();
  assert(n < UINT32_MAX);
  text_.resize(n);
  numbers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    text_[i] = numbers_.emplace(lines[i], static_cast<std::uint32_t>(numbers_.size())).first->second;
  }

  // The suffix array: suffixes sorted by their first k numbers, k doubling, a suffix that ends
  // within those k before every longer one that it begins.
  suffixes_.resize(n);
  std::vector<std::uint32_t> rank(text_), next_rank(n), by_second(n), counts(std::max<std::size_t>(n, numbers_.size()) + 1);
  auto sort_by_rank = [&](const std::vector<std::uint32_t>& order, std::size_t classes) {
    std::fill(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(classes + 1), 0);
    for (std::size_t i = 0; i < n; ++i) ++counts[rank[i] + 1];
    for (std::size_t c = 1; c <= classes; ++c) counts[c] += counts[c - 1];
    for (std::uint32_t position : order) suffixes_[counts[rank[position]]++] = position;
  };
  for (std::size_t i = 0; i < n; ++i) by_second[i] = static_cast<std::uint32_t>(i);
  std::size_t classes = numbers_.size();
  sort_by_rank(by_second, classes);
  for (std::size_t k = 1; n > 0 && classes < n; k *= 2) {
    // Ordered by the rank k further on (none first), then stably by the own rank.
    std::size_t filled = 0;
    for (std::size_t i = n - std::min(k, n); i < n; ++i) by_second[filled++] = static_cast<std::uint32_t>(i);
    for (std::uint32_t position : suffixes_) {
      if (position >= k) by_second[filled++] = static_cast<std::uint32_t>(position - k);
    }
    sort_by_rank(by_second, classes);
    auto second = [&](std::uint32_t position) -> std::int64_t {
      return position + k < n ? static_cast<std::int64_t>(rank[position + k]) : -1;
    };
    next_rank[suffixes_[0]] = 0;
    for (std::size_t j = 1; j < n; ++j) {
      std::uint32_t before = suffixes_[j - 1], here = suffixes_[j];
      bool differs = rank[before] != rank[here] || second(before) != second(here);
      next_rank[here] = next_rank[before] + (differs ? 1 : 0);
    }
    rank.swap(next_rank);
    classes = rank[suffixes_[n - 1]] + std::size_t{1};
    if (k >= n) break;
  }

  // The wavelet matrix over the starts: at each level, from the top bit, the values with that
  // bit clear go before those with it set, each in their order so far.
  bit_count_ = n > 1 ? static_cast<unsigned>(std::bit_width(n - 1)) : 1;
  std::vector<std::uint32_t> values(suffixes_), zeros_side, ones_side;
  zeros_side.reserve(n);
  ones_side.reserve(n);
  levels_.resize(bit_count_);
  zeros_.resize(bit_count_);
  for (unsigned level = 0; level < bit_count_; ++level) {
    const unsigned bit = bit_count_ - 1 - level;
    Bits& bits = levels_[level];
    bits.words.assign(n / 64 + 1, 0);
    bits.ones_before.assign(n / 64 + 1, 0);
    zeros_side.clear();
    ones_side.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if ((values[i] >> bit) & 1) {
        bits.words[i / 64] |= std::uint64_t{1} << (i % 64);
        ones_side.push_back(values[i]);
      } else {
        zeros_side.push_back(values[i]);
      }
    }
    for (std::size_t w = 1; w < bits.words.size(); ++w) {
      bits.ones_before[w] = bits.ones_before[w - 1] + static_cast<std::uint32_t>(std::popcount(bits.words[w - 1]));
    }
    zeros_[level] = zeros_side.size();
    std::copy(zeros_side.begin(), zeros_side.end(), values.begin());
    std::copy(ones_side.begin(), ones_side.end(), values.begin() + static_cast<std::ptrdiff_t>(zeros_side.size()));
  }
}

std::size_t LineRunIndex::count_below(std::size_t low, std::size_t high, std::uint64_t x) const {
  if (x >> bit_count_) return high - low;
  std::size_t below = 0;
  for (unsigned level = 0; level < bit_count_ && low < high; ++level) {
    const Bits& bits = levels_[level];
    std::size_t zeros_low = bits.zeros_before(low), zeros_high = bits.zeros_before(high);
    if ((x >> (bit_count_ - 1 - level)) & 1) {
      below += zeros_high - zeros_low;
      low = zeros_[level] + (low - zeros_low);
      high = zeros_[level] + (high - zeros_high);
    } else {
      low = zeros_low;
      high = zeros_high;
    }
  }
  return below;
}

std::uint64_t LineRunIndex::smallest(std::size_t low, std::size_t high, std::size_t k) const {
  std::uint64_t value = 0;
  for (unsigned level = 0; level < bit_count_; ++level) {
    const Bits& bits = levels_[level];
    std::size_t zeros_low = bits.zeros_before(low), zeros_high = bits.zeros_before(high);
    std::size_t zeros = zeros_high - zeros_low;
    if (k < zeros) {
      low = zeros_low;
      high = zeros_high;
    } else {
      k -= zeros;
      value |= std::uint64_t{1} << (bit_count_ - 1 - level);
      low = zeros_[level] + (low - zeros_low);
      high = zeros_[level] + (high - zeros_high);
    }
  }
  return value;
}

std::optional<std::size_t> LineRunIndex::nearest(std::size_t lowest, std::size_t start,
                                                 const std::vector<std::string>& run) const {
  if (run.empty() || run.size() > text_.size()) return std::nullopt;
  std::vector<std::uint32_t> wanted(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    auto found = numbers_.find(std::string_view(run[i]));
    if (found == numbers_.end()) return std::nullopt;
    wanted[i] = found->second;
  }
  // The sorted suffixes that begin with the run: those not below it and not above it, where a
  // suffix shorter than the run that begins its start counts as below.
  auto compare = [&](std::uint32_t position) {
    std::size_t length = std::min(wanted.size(), text_.size() - position);
    for (std::size_t i = 0; i < length; ++i) {
      if (text_[position + i] != wanted[i]) return text_[position + i] < wanted[i] ? -1 : 1;
    }
    return length < wanted.size() ? -1 : 0;
  };
  auto low = static_cast<std::size_t>(
      std::partition_point(suffixes_.begin(), suffixes_.end(), [&](std::uint32_t p) { return compare(p) < 0; }) -
      suffixes_.begin());
  auto high = static_cast<std::size_t>(
      std::partition_point(suffixes_.begin() + static_cast<std::ptrdiff_t>(low), suffixes_.end(),
                           [&](std::uint32_t p) { return compare(p) == 0; }) -
      suffixes_.begin());
  if (low == high) return std::nullopt;

  // The smallest start at or after both `start` and `lowest`, and the largest before `start`.
  std::optional<std::size_t> after, before;
  std::size_t below_right = count_below(low, high, std::max(start, lowest));
  if (below_right < high - low) after = static_cast<std::size_t>(smallest(low, high, below_right));
  if (start > lowest) {
    std::size_t below_start = count_below(low, high, start);
    if (below_start > 0) {
      auto candidate = static_cast<std::size_t>(smallest(low, high, below_start - 1));
      if (candidate >= lowest) before = candidate;
    }
  }
  if (before && (!after || start - *before <= *after - start)) return before;
  return after;
}

}  // namespace quarrin
