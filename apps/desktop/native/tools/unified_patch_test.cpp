// Parsing unified patches and applying them exactly.
#include "tools/unified_patch.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

TEST(UnifiedPatch, many_hunks_headed_far_from_where_they_fit_cost_about_what_hunks_at_their_place_cost) {
  // 20,000 blocks of lines that occur everywhere ("{", "}", "0", "1"), each block's sixteen bits
  // its own number, so that each hunk fits at its own block alone, and between the blocks more of
  // "{" and "}". Every hunk's header places it at the end of the text: the search walks back from
  // there over every block in between, past places where the hunk's rarest line occurs but the
  // hunk does not fit, once per hunk.
  constexpr int kBlocks = 20000;
  std::string text, expected, far_patch, near_patch;
  for (int block = 0; block < kBlocks; ++block) {
    std::string lines = "{\n";
    for (int bit = 15; bit >= 0; --bit) lines += (block >> bit) & 1 ? "1\n" : "0\n";
    lines += "}\n";
    text += lines + "{\n}\n{\n}\n";
    expected += "{\nitem " + std::to_string(block) + "\n}\n{\n}\n{\n}\n";
    std::string body;
    for (auto line : split_lines_keeping_ends(lines)) body += "-" + std::string(line);
    body += "+{\n+item " + std::to_string(block) + "\n+}\n";
    far_patch += "@@ -999999,18 +999999,3 @@\n" + body;
    near_patch += "@@ -" + std::to_string(block * 22 + 1) + ",18 +" + std::to_string(block * 7 + 1) + ",3 @@\n" + body;
  }
  Result<std::string> far_result = fail("not run"), near_result = fail("not run");
  auto apply_far = [&] { far_result = patch(text, far_patch); };
  auto apply_near = [&] { near_result = patch(text, near_patch); };
  auto cpu_seconds_of = [](auto&& work) {
    double started = thread_cpu_seconds();
    work();
    return thread_cpu_seconds() - started;
  };
  double near = cpu_seconds_of(apply_near), far = cpu_seconds_of(apply_far);
  ASSERT_TRUE(near_result) << near_result.error().message;
  ASSERT_TRUE(far_result) << far_result.error().message;
  EXPECT_EQ(*near_result, expected);
  EXPECT_EQ(*far_result, expected);
  // A bound many times the cost of the same hunks at their place; a search that walks from each
  // header to the fit takes dozens of times as long. A second measure of both rules out a
  // pause of the machine.
  auto too_slow = [](double far, double near) { return far > 10 * near + 0.2; };
  if (too_slow(far, near)) {
    near = std::min(near, cpu_seconds_of(apply_near));
    far = std::min(far, cpu_seconds_of(apply_far));
  }
  EXPECT_FALSE(too_slow(far, near)) << "far-headed " << far << " s, at their place " << near << " s";
}

// The order of search as the hunk format's rule states it, trying each position in turn: the
// header's line, then one earlier, one later, two earlier, and so on, never below what earlier
// hunks produced or passed. For texts and hunks that end every line.
Result<std::string> apply_trying_each_position(std::string_view text, const std::vector<PatchHunk>& hunks) {
  auto lines = split_lines_keeping_ends(text);
  std::string out;
  std::size_t cursor = 0, produced = 0;
  for (std::size_t h = 0; h < hunks.size(); ++h) {
    const PatchHunk& hunk = hunks[h];
    std::size_t start = hunk.new_count == 0 ? hunk.new_start : (hunk.new_start == 0 ? 0 : hunk.new_start - 1);
    start = std::min(start >= produced ? start - produced + cursor : cursor, lines.size());
    auto fits = [&](std::size_t at) {
      if (at < cursor || at + hunk.old_lines.size() > lines.size()) return false;
      return std::equal(hunk.old_lines.begin(), hunk.old_lines.end(), lines.begin() + static_cast<std::ptrdiff_t>(at));
    };
    std::optional<std::size_t> at;
    if (hunk.old_lines.empty()) at = std::max(start, cursor);
    for (std::size_t distance = 0; !at && distance <= lines.size(); ++distance) {
      if (distance <= start && fits(start - distance)) at = start - distance;
      else if (distance > 0 && fits(start + distance)) at = start + distance;
    }
    if (!at) return fail("hunk " + std::to_string(h + 1) + " does not match the file");
    for (std::size_t i = cursor; i < *at; ++i) out += lines[i];
    for (const auto& line : hunk.new_lines) out += line;
    produced += (*at - cursor) + hunk.new_lines.size();
    cursor = *at + hunk.old_lines.size();
  }
  for (std::size_t i = cursor; i < lines.size(); ++i) out += lines[i];
  return out;
}

TEST(UnifiedPatch, hunks_of_common_lines_headed_anywhere_fit_where_trying_each_position_finds_them) {
  // Texts of two or three distinct lines, so that a hunk's lines occur hundreds of times and the
  // search goes past its first few candidates; headers at the hunk's place, near it, or anywhere.
  std::mt19937 random(3);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t size = 200 + random() % 800;
    const int kinds = 2 + static_cast<int>(random() % 2);
    std::vector<std::string> lines;
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
      lines.push_back(std::string(1, static_cast<char>('a' + random() % kinds)) + "\n");
      text += lines.back();
    }
    std::string patch_text;
    std::size_t place = 0;
    for (int h = 0; h < 12 && place < size; ++h) {
      place += random() % (size / 8);
      const std::size_t count = std::min<std::size_t>(1 + random() % 4, size - std::min(size, place));
      if (count == 0) break;
      std::size_t header = random() % 3 == 0 ? place + 1 : random() % 3 == 0 ? place + random() % 20 : random() % (2 * size);
      std::string body;
      for (std::size_t i = 0; i < count; ++i) body += "-" + lines[place + i];
      body += random() % 2 ? "+new\n" : "";
      patch_text += "@@ -" + std::to_string(header) + "," + std::to_string(count) + " +" + std::to_string(header) + "," +
                    std::to_string(body.ends_with("+new\n") ? 1 : 0) + " @@\n" + body;
      place += count;
    }
    auto hunks = parse_unified_patch(patch_text);
    ASSERT_TRUE(hunks) << hunks.error().message << "\n" << patch_text;
    auto expected = apply_trying_each_position(text, *hunks);
    auto applied = apply_unified_patch(text, *hunks);
    ASSERT_EQ(applied.has_value(), expected.has_value()) << patch_text;
    if (expected) {
      EXPECT_EQ(*applied, *expected) << patch_text;
    } else {
      EXPECT_EQ(applied.error().message, expected.error().message);
    }
  }
}

}  // namespace
}  // namespace quarrin
