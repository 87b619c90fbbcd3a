// For tests and fuzz targets that check a diff is shortest: the length of the longest common
// subsequence of two line lists, computed independently of the diff, and the edits a diff makes.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/unified_diff.hpp"

namespace quarrin {

// The LCS length bit-parallel, one bit per line of `a` (64 lines a step), so that texts of tens of
// thousands of lines are checked in milliseconds: the row after each line of `b` holds a 0 where
// the LCS grows.
inline std::size_t lcs_length_by_bits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const std::size_t words = (a.size() + 63) / 64;
  std::unordered_map<std::string_view, std::vector<std::uint64_t>> masks;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto& mask = masks[a[i]];
    mask.resize(words, 0);
    mask[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  std::vector<std::uint64_t> row(words, ~std::uint64_t{0});
  for (auto line : b) {
    auto found = masks.find(line);
    if (found == masks.end()) continue;
    const auto& mask = found->second;
    unsigned carry = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t v = row[w], matched = v & mask[w];
      const std::uint64_t sum = v + matched + carry;
      carry = sum < v || (carry && sum == v) ? 1 : 0;
      row[w] = sum | (v & ~mask[w]);
    }
  }
  std::size_t ones = 0;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t valid = (w + 1) * 64 <= a.size() ? ~std::uint64_t{0} : (std::uint64_t{1} << (a.size() % 64)) - 1;
    ones += static_cast<std::size_t>(std::popcount(row[w] & valid));
  }
  return a.size() - ones;
}

// The lines a unified diff removes and adds: those of its hunks (a removed line "-- x" reads
// "--- x" there, and is no file header).
inline std::size_t edits_of(std::string_view diff) {
  std::size_t edits = 0;
  bool in_hunks = false;
  for (auto line : split_lines_keeping_ends(diff)) {
    if (line.rfind("@@ ", 0) == 0) in_hunks = true;
    if (in_hunks && (line.front() == '-' || line.front() == '+')) ++edits;
  }
  return edits;
}

}  // namespace quarrin
