// The index of a text's runs of lines against the plainest search: every position tried in the
// order nearest the start first, the earlier of two at equal distance.
#include "tools/line_run_index.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarrin {
namespace {

std::optional<std::size_t> nearest_by_trying_each(const std::vector<std::string_view>& lines, std::size_t lowest,
                                                  std::size_t start, const std::vector<std::string>& run) {
  auto fits = [&](std::size_t at) {
    if (at < lowest || at + run.size() > lines.size()) return false;
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (lines[at + i] != run[i]) return false;
    }
    return true;
  };
  for (std::size_t distance = 0; distance <= lines.size() + start; ++distance) {
    if (distance <= start && fits(start - distance)) return start - distance;
    if (distance > 0 && fits(start + distance)) return start + distance;
  }
  return std::nullopt;
}

TEST(LineRunIndex, finds_the_nearest_occurrence_as_trying_each_position_does) {
  std::mt19937 random(5);
  // Texts of few distinct lines (so runs occur many times, and suffixes share long beginnings),
  // runs taken from the text or made up, starts and lowest bounds anywhere, beyond the end too.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t size = random() % 400;
    const int kinds = 1 + static_cast<int>(random() % 4);
    std::vector<std::string> storage;
    for (std::size_t i = 0; i < size; ++i) storage.push_back(std::string(1, static_cast<char>('a' + random() % kinds)) + "\n");
    if (round % 5 == 0 && size > 10) storage[random() % size] = "rare\n";
    std::vector<std::string_view> lines(storage.begin(), storage.end());
    LineRunIndex index(lines);
    for (int query = 0; query < 40; ++query) {
      std::vector<std::string> run;
      const std::size_t length = 1 + random() % 6;
      if (size > 0 && random() % 3 != 0) {
        std::size_t from = random() % size;
        for (std::size_t i = from; i < std::min(size, from + length); ++i) run.push_back(storage[i]);
      } else {
        for (std::size_t i = 0; i < length; ++i) run.push_back(std::string(1, static_cast<char>('a' + random() % (kinds + 1))) + "\n");
      }
      const std::size_t start = random() % (size + 5), lowest = random() % 3 == 0 ? 0 : random() % (size + 5);
      EXPECT_EQ(index.nearest(lowest, start, run), nearest_by_trying_each(lines, lowest, start, run))
          << "size " << size << " start " << start << " lowest " << lowest << " run of " << run.size();
    }
  }
}

}  // namespace
}  // namespace quarrin
