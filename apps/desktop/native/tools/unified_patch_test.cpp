// Parsing unified patches and applying them exactly.
#include "tools/unified_patch.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tools/unified_diff.hpp"

namespace quarrin {
namespace {

Result<std::string> patch(std::string_view text, std::string_view patch_text) {
  auto hunks = parse_unified_patch(patch_text);
  if (!hunks) return fail(hunks.error().wrap("invalid unified patch"));
  return apply_unified_patch(text, *hunks);
}

TEST(UnifiedPatch, applies_or_refuses_as_expected) {
  const std::string file = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n";
  struct Case {
    const char* name;
    std::string text, patch;
    std::string expected;  // the patched text, or "!" + the start of the error message
  } cases[] = {
      {"plain", file, "--- a/f\n+++ b/f\n@@ -2,3 +2,3 @@\n two\n-three\n+THREE\n four\n",
       "one\ntwo\nTHREE\nfour\nfive\nsix\nseven\neight\n"},
      {"no file headers", file, "@@ -1 +1 @@\n-one\n+ONE\n", "ONE\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n"},
      {"git headers and text after the header", file,
       "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -8 +8 @@ trailing words\n-eight\n+EIGHT\n",
       "one\ntwo\nthree\nfour\nfive\nsix\nseven\nEIGHT\n"},
      {"header lines off by three", file, "@@ -5,2 +5,2 @@\n two\n-three\n+3\n",
       "one\ntwo\n3\nfour\nfive\nsix\nseven\neight\n"},
      {"two hunks in order", file, "@@ -1 +1 @@\n-one\n+1\n@@ -8 +8 @@\n-eight\n+8\n",
       "1\ntwo\nthree\nfour\nfive\nsix\nseven\n8\n"},
      {"pure insertion", file, "@@ -2,0 +3,1 @@\n+inserted\n",
       "one\ntwo\ninserted\nthree\nfour\nfive\nsix\nseven\neight\n"},
      {"missing final line end on an added line", file, "@@ -2 +2 @@\n-two\n+TWO",
       "one\nTWO\nthree\nfour\nfive\nsix\nseven\neight\n"},
      {"missing final line end on a context line", file, "@@ -1,2 +1,2 @@\n-one\n+ONE\n two",
       "ONE\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n"},
      {"missing final line end meaning the unterminated last line", "a\nb", "@@ -1,2 +1,2 @@\n-a\n+A\n b", "A\nb"},
      {"no-newline markers", "a\nb", "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+b\n", "a\nb\n"},
      {"blank context line without its blank", "a\n\nb\n", "@@ -1,3 +1,3 @@\n a\n\n-b\n+B\n", "a\n\nB\n"},
      {"windows line ends kept", "a\r\nb\r\n", "@@ -2 +2 @@\n-b\r\n+B\r\n", "a\r\nB\r\n"},
      {"no hunk at all", file, "--- a/f\n+++ b/f\n", "!invalid unified patch"},
      {"empty patch", file, "", "!invalid unified patch"},
      {"counts larger than the lines", file, "@@ -1,3 +1,3 @@\n one\n-two\n+2\n", "!invalid unified patch"},
      {"lines beyond the counts", file, "@@ -1 +1 @@\n-one\n+1\n-two\n+2\n", "!invalid unified patch"},
      {"malformed header", file, "@@ -x +1 @@\n-one\n+1\n", "!invalid unified patch"},
      {"two files", file, "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-one\n+1\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-x\n+y\n",
       "!invalid unified patch"},
      {"context differing in white space", file, "@@ -2,2 +2,2 @@\n two \n-three\n+3\n", "!hunk 1 does not match"},
      // Order and overlap are decided by where the hunks fit, not by their header numbers.
      {"second hunk overlapping the first where they fit", file,
       "@@ -1,2 +1,2 @@\n-one\n+1\n two\n@@ -2 +2 @@\n-two\n+2\n", "!hunk 2 does not match"},
      {"hunks out of order where they fit", file, "@@ -8 +8 @@\n-eight\n+8\n@@ -1 +1 @@\n-one\n+1\n",
       "!hunk 2 does not match"},
      {"headers overlapping on the new side only", file,
       "@@ -1 +1,3 @@\n-one\n+1\n+1b\n+1c\n@@ -2 +2 @@\n-two\n+2\n",
       "1\n1b\n1c\n2\nthree\nfour\nfive\nsix\nseven\neight\n"},
      {"second header three lines early", file,
       "@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n@@ -2,3 +2,3 @@\n five\n-six\n+6\n seven\n",
       "one\n2\nthree\nfour\nfive\n6\nseven\neight\n"},
      {"both hunks headed at line 1", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n",
       "@@ -1,5 +1,5 @@\n 1\n 2\n-3\n+three\n 4\n 5\n@@ -1,5 +1,5 @@\n 7\n 8\n-9\n+nine\n 10\n 11\n",
       "1\n2\nthree\n4\n5\n6\n7\n8\nnine\n10\n11\n12\n"},
      {"headers swapped", file,
       "@@ -6,3 +6,3 @@\n one\n-two\n+2\n three\n@@ -1,3 +1,3 @@\n six\n-seven\n+7\n eight\n",
       "one\n2\nthree\nfour\nfive\nsix\n7\neight\n"},
      {"adjacent hunks", file, "@@ -1 +1,2 @@\n-one\n+1\n+1b\n@@ -2 +3 @@\n-two\n+2\n",
       "1\n1b\n2\nthree\nfour\nfive\nsix\nseven\neight\n"},
      {"no-newline markers on both sides", "a\nb", "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+B\n\\ No newline at end of file\n",
       "a\nB"},
      {"added line after a no-newline marker", "x\n", "@@ -1 +1,2 @@\n-x\n+a\n\\ No newline at end of file\n+b\n",
       "!invalid unified patch"},
      {"removed line after a no-newline marker", "a\nb\n", "@@ -1,2 +1 @@\n-a\n\\ No newline at end of file\n-b\n+c\n",
       "!invalid unified patch"},
      {"context line after a no-newline marker", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n\\ No newline at end of file\n b\n",
       "!invalid unified patch"},
      {"no-newline marker before any line", "a\n", "@@ -1 +1 @@\n\\ No newline at end of file\n-a\n+b\n",
       "!invalid unified patch"},
      {"new side ending the file fits only at the end", "a\nb\nc\na\nb\n",
       "@@ -1,2 +1,2 @@\n a\n-b\n+B\n\\ No newline at end of file\n", "a\nb\nc\na\nB"},
      {"new side ending the file where the end does not fit", "a\nb\nc\n",
       "@@ -1,2 +1,2 @@\n a\n-b\n+B\n\\ No newline at end of file\n", "!hunk 1 does not match"},
      // Lines added after a last line that lacks its line end start lines of their own.
      {"lines added after an unterminated last line", "a\nb", "@@ -2,0 +3,2 @@\n+c\n+d\n", "a\nb\nc\nd\n"},
      {"line added after an unterminated last line, ending the file", "a\nb",
       "@@ -2,0 +3 @@\n+c\n\\ No newline at end of file\n", "a\nb\nc"},
      {"line added after an unterminated last line, header beyond the end", "a\r\nb", "@@ -7,0 +8 @@\n+c\r\n",
       "a\r\nb\nc\r\n"},
      {"hunk after a no-newline marker", file,
       "@@ -1 +1 @@\n-one\n\\ No newline at end of file\n+1\n@@ -3 +3 @@\n-three\n+3\n", "!invalid unified patch"},
  };
  for (const auto& c : cases) {
    auto result = patch(c.text, c.patch);
    if (c.expected.front() == '!') {
      if (result) {
        ADD_FAILURE() << c.name << " gave " << *result;
        continue;
      }
      EXPECT_EQ(result.error().message.rfind(c.expected.substr(1), 0), 0u) << c.name << ": " << result.error().message;
    } else if (!result) {
      ADD_FAILURE() << c.name << ": " << result.error().message;
    } else {
      EXPECT_EQ(*result, c.expected) << c.name;
    }
  }
}

TEST(UnifiedPatch, search_prefers_the_nearest_fit_to_the_header) {
  // "x" occurs at lines 1, 5 and 9; the header says 6, so the fit at line 5 wins over 9 and 1.
  std::string text = "x\na\nb\nc\nx\nd\ne\nf\nx\n";
  EXPECT_EQ(patch(text, "@@ -6 +6 @@\n-x\n+Y\n").value(), "x\na\nb\nc\nY\nd\ne\nf\nx\n");
  EXPECT_EQ(patch(text, "@@ -9 +9 @@\n-x\n+Y\n").value(), "x\na\nb\nc\nx\nd\ne\nf\nY\n");
  EXPECT_EQ(patch(text, "@@ -1 +1 @@\n-x\n+Y\n").value(), "Y\na\nb\nc\nx\nd\ne\nf\nx\n");
}

std::string repeated(std::string_view line, std::size_t times) {
  std::string text;
  text.reserve(line.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += line;
  return text;
}

TEST(UnifiedPatch, a_large_hunk_that_fits_nowhere_is_refused_quickly) {
  // Every candidate position matches the hunk for a long way before it fails; a search that
  // compares line by line from each position takes minutes here.
  struct Case {
    const char* name;
    std::string text, old_lines;
  } cases[] = {
      {"one repeated line", "y\n" + repeated("x\n", 200000), repeated("x\n", 150000) + "y\n"},
      {"a rare line now and then", repeated(repeated("x\n", 999) + "y\n", 200), repeated("x\n", 150000) + "y\n"},
  };
  for (const auto& c : cases) {
    std::string patch_text = "@@ -1,150001 +1,150001 @@\n";
    for (auto line : split_lines_keeping_ends(c.old_lines)) {
      patch_text += '-';
      patch_text += line;
    }
    patch_text += repeated("+z\n", 150001);
    auto started = std::chrono::steady_clock::now();
    auto result = patch(c.text, patch_text);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, "hunk 1 does not match the file") << c.name;
    EXPECT_LT(seconds, 10.0) << c.name << ": a bound that only a hang exceeds";
  }
}

}  // namespace
}  // namespace quarrin
