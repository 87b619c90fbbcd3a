// Ignore patterns whose verdicts once differed from git's, each checked against what
// `git check-ignore` answers for it.
#include "tools/gitignore.hpp"

#include <gtest/gtest.h>

namespace quarrin {
namespace {

TEST(IgnoreFile, a_reversed_range_still_matches_its_first_character) {
  // Git reads "[b-a]" as the character b followed by a range that holds nothing.
  struct Case {
    const char* name;
    const char* text;
    const char* path;
    bool ignored;
  } cases[] = {
      {"range start", "[b-a]\n", "b", true},
      {"range end", "[b-a]\n", "a", false},
      {"between", "[z-ax]\n", "m", false},
      {"other member", "[z-ax]\n", "x", true},
      {"before a star", "[a-!x]*\n", "abc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IgnoreFile(c.text).match(c.path, false) == IgnoreMatch::ignore, c.ignored) << c.name;
  }
}

}  // namespace
}  // namespace quarrin
