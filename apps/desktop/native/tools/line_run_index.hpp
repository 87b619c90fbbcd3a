// An index of every run of lines of one text, for the patch applier: where a given run of lines
// occurs, nearest a given line, in time that does not grow with the number of places it occurs.
// The lines are numbered by content, their suffixes sorted (a suffix array over line numbers),
// and the sorted suffixes' starting lines kept in a wavelet matrix, which answers "the nearest
// start at or after a line" within any range of sorted suffixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarrin {

class LineRunIndex {
 public:
  // Indexes `lines`, which must outlive the index and stay unchanged. Time O(n log n), memory
  // about 20 bytes per line beside the lines.
  explicit LineRunIndex(const std::vector<std::string_view>& lines);

  // The position p >= `lowest` at which `run` (not empty) equals lines[p, p + run.size()) and
  // which lies nearest to `start`: of two at equal distance the one before `start`. None when
  // the run occurs nowhere at or after `lowest`.
  std::optional<std::size_t> nearest(std::size_t lowest, std::size_t start, const std::vector<std::string>& run) const;

 private:
  // Bits with their running counts, one word of counts per 64 bits.
  struct Bits {
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> ones_before;  // ones in the words before each
    std::size_t zeros_before(std::size_t i) const;
  };

  // Values < `x` among the starts of the sorted suffixes [low, high).
  std::size_t count_below(std::size_t low, std::size_t high, std::uint64_t x) const;
  // The k-th smallest (from 0) of the starts of the sorted suffixes [low, high).
  std::uint64_t smallest(std::size_t low, std::size_t high, std::size_t k) const;

  const std::vector<std::string_view>& lines_;
  std::unordered_map<std::string_view, std::uint32_t> numbers_;  // a line's content to its number
  std::vector<std::uint32_t> text_;                               // each line's number
  std::vector<std::uint32_t> suffixes_;                           // starts of the suffixes, sorted
  std::vector<Bits> levels_;                                      // the wavelet matrix, top bit first
  std::vector<std::size_t> zeros_;                                // zeros of each level
  unsigned bit_count_ = 0;
};

}  // namespace quarrin
