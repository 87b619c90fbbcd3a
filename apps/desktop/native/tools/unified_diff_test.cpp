// The unified diff's exact text on worked examples, its minimality, and diff -> patch round trips.
#include "tools/unified_diff.hpp"

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/lcs_length.hpp"
#include "tools/unified_patch.hpp"

namespace quarrin {
namespace {

// Lines "l{from}\n" through "l{to}\n", e.g. numbered(1, 3) is "l1\nl2\nl3\n"; empty when from >
// to.
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "l" + std::to_string(i) + "\n";
  return text;
}

// Replaces the first occurrence only, and `line` must occur: find returns npos otherwise and
// std::string::replace throws std::out_of_range. The "l" prefix keeps "l2\n" from matching inside
// "l12\n".
std::string replace_line(std::string text, const std::string& line, const std::string& with) {
  text.replace(text.find(line), line.size(), with);
  return text;
}

// The case names carry the rules; two cases show how hunks merge. The diff keeps three context
// lines on each side, so changes at l1 and l9 of numbered(1, 9) leave seven unchanged lines
// (l2..l8). That is more than 3 + 3, which gives two hunks. In numbered(1, 8) six lines remain,
// which is not more, so one hunk holds both changes.
TEST(UnifiedDiff, worked_examples_have_the_exact_text) {
  const std::string twenty = numbered(1, 20);
  struct Case {
    const char* name;
    std::string old_text, new_text, expected;
  } cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", ""},
      {"both empty", "", "", ""},
      {"final line end added", "a\nb", "a\nb\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"final line end removed", "a\nb\n", "a\nb",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
      {"new file of one line", "", "x\n", "--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+x\n"},
      {"new file of two lines", "", "x\ny", "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+x\n+y\n\\ No newline at end of file\n"},
      {"emptied file", "x\ny\n", "", "--- a/f\n+++ b/f\n@@ -1,2 +0,0 @@\n-x\n-y\n"},
      {"changed line end", "a\r\nb\n", "a\nb\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\r\n+a\n b\n"},
      {"insertion at the start", "a\nb\nc\nd\ne\n", "n\na\nb\nc\nd\ne\n",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,4 @@\n+n\n a\n b\n c\n"},
      {"deletion at the end", "a\nb\nc\nd\ne\n", "a\nb\nc\nd\n", "--- a/f\n+++ b/f\n@@ -2,4 +2,3 @@\n b\n c\n d\n-e\n"},
      {"pure insertion in the middle", numbered(1, 10), replace_line(numbered(1, 10), "l5\n", "l5\nnew\n"),
       "--- a/f\n+++ b/f\n@@ -3,6 +3,7 @@\n l3\n l4\n l5\n+new\n l6\n l7\n l8\n"},
      {"distant changes in separate hunks", twenty, replace_line(replace_line(twenty, "l2\n", "X\n"), "l18\n", "Y\n"),
       "--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n l1\n-l2\n+X\n l3\n l4\n l5\n"
       "@@ -15,6 +15,6 @@\n l15\n l16\n l17\n-l18\n+Y\n l19\n l20\n"},
      {"seven unchanged lines between changes split the hunk", numbered(1, 9),
       replace_line(replace_line(numbered(1, 9), "l1\n", "A\n"), "l9\n", "B\n"),
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-l1\n+A\n l2\n l3\n l4\n@@ -6,4 +6,4 @@\n l6\n l7\n l8\n-l9\n+B\n"},
      {"six unchanged lines between changes keep one hunk", numbered(1, 8),
       replace_line(replace_line(numbered(1, 8), "l1\n", "A\n"), "l8\n", "B\n"),
       "--- a/f\n+++ b/f\n@@ -1,8 +1,8 @@\n-l1\n+A\n l2\n l3\n l4\n l5\n l6\n l7\n-l8\n+B\n"},
      {"replaced block removes before it adds", "a\nb\nc\n", "x\ny\nz\n",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n-a\n-b\n-c\n+x\n+y\n+z\n"},
  };
  for (const auto& c : cases) {
    // The case name is streamed so a failure says which case broke.
    EXPECT_EQ(unified_diff(c.old_text, c.new_text, "a/f", "b/f"), c.expected) << c.name;
  }
  // The names go into the headers exactly as given.
  EXPECT_EQ(unified_diff("", "x\n", "a/./dir\\x.txt", "b/./dir\\x.txt").substr(0, 36),
            "--- a/./dir\\x.txt\n+++ b/./dir\\x.txt\n");
}

// Lines of a text drawn from a small alphabet, so that repeats and long common runs are common.
std::string random_text(std::mt19937& random, std::size_t max_lines) {
  // "d\r\n" and the blank "\n" put differing line ends and empty lines among otherwise similar
  // lines.
  static const char* alphabet[] = {"a\n", "b\n", "c\n", "d\r\n", "\n", "ee\n", "f\n"};
  // The bound is inclusive, so empty texts are drawn too.
  std::uniform_int_distribution<std::size_t> count(0, max_lines);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::string text;
  for (std::size_t i = count(random); i > 0; --i) text += alphabet[pick(random)];
  // Dropping the last "\n" of "d\r\n" leaves "d\r", an unterminated last line that still ends in
  // '\r'.
  if (!text.empty() && random() % 3 == 0) text.pop_back();  // sometimes no final line end
  return text;
}

// table[i][j] is the LCS length of the suffixes a[i..] and b[j..], filled from the bottom right.
// It takes O(n * m) memory, so it is only used on the short random texts. Example: a = {x, y}, b =
// {y} gives 1.
std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<std::size_t>> table(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  // `i-- > 0` counts an unsigned index down to 0 without wrapping past it.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      table[i][j] = a[i] == b[j] ? table[i + 1][j + 1] + 1 : std::max(table[i + 1][j], table[i][j + 1]);
    }
  }
  return table[0][0];
}

TEST(UnifiedDiff, diff_is_shortest_and_applies_back_to_the_new_text) {
  std::mt19937 random(20261216);
  // The first 2500 rounds use texts of at most 12 lines, the last 500 up to 80.
  for (int round = 0; round < 3000; ++round) {
    std::string old_text = random_text(random, round < 2500 ? 12 : 80);
    // One round in four compares against an unrelated text; otherwise the old text is edited.
    std::string new_text = random() % 4 == 0 ? random_text(random, 12) : old_text;
    // Mostly small edits of the old text.
    if (new_text == old_text) {
      auto lines = split_lines_keeping_ends(old_text);
      std::vector<std::string> edited(lines.begin(), lines.end());
      // `e` runs from random() % 4 down to 0, so each round makes one to four edits.
      for (int e = static_cast<int>(random() % 4); e >= 0; --e) {
        // `at` may equal the size, which appends on insert; erase and replace skip that position.
        std::size_t at = edited.empty() ? 0 : random() % (edited.size() + 1);
        switch (random() % 3) {
          case 0: edited.insert(edited.begin() + static_cast<long>(at), "new\n"); break;
          case 1: if (at < edited.size()) edited.erase(edited.begin() + static_cast<long>(at)); break;
          default: if (at < edited.size()) edited[at] = "changed\n";
        }
      }
      new_text.clear();
      // A "new\n" appended after an unterminated last piece joins it into one line. The new text's
      // lines can therefore differ from `edited`.
      for (auto& line : edited) new_text += line;
    }
    std::string diff = unified_diff(old_text, new_text, "a/f", "b/f");
    auto old_lines = split_lines_keeping_ends(old_text);
    auto new_lines = split_lines_keeping_ends(new_text);
    // A shortest script removes and adds n + m - 2 * LCS lines. Example: a,b,c -> a,x,c gives 3 +
    // 3 - 2 * 2 = 2.
    ASSERT_EQ(edits_of(diff), old_lines.size() + new_lines.size() - 2 * lcs_length(old_lines, new_lines))
        << "not a shortest edit script:\n" << diff;
    // An empty diff cannot go through the parser, which refuses a patch with no hunk. Equal texts
    // are checked directly instead.
    if (diff.empty()) {
      ASSERT_EQ(old_text, new_text);
      continue;
    }
    // The round trip: parse the diff, apply it to the old text, and expect the new text exactly.
    auto hunks = parse_unified_patch(diff);
    ASSERT_TRUE(hunks) << hunks.error().message << "\n" << diff;
    auto applied = apply_unified_patch(old_text, *hunks);
    ASSERT_TRUE(applied) << applied.error().message << "\n" << diff;
    ASSERT_EQ(*applied, new_text) << diff;
  }
}

TEST(UnifiedDiff, large_edits_and_whole_rewrites_finish_and_apply) {
  struct Case {
    const char* name;
    int edit_every;  // 1: every line is new
  } cases[] = {{"scattered edits", 97}, {"whole rewrite", 1}, {"every other line", 2}};
  for (const auto& c : cases) {
    std::string old_text, new_text;
    for (int i = 0; i < 100000; ++i) {
      old_text += "line " + std::to_string(i) + "\n";
      new_text += (i % c.edit_every == 0 ? "edited " : "line ") + std::to_string(i) + "\n";
    }
    auto diff = unified_diff(old_text, new_text, "a/f", "b/f");
    auto applied = apply_unified_patch(old_text, parse_unified_patch(diff).value());
    EXPECT_EQ(applied.value(), new_text) << c.name;
  }
}

// The LCS length in O(n * m) time and O(m) space, for texts too long for the table above.
std::size_t lcs_length_by_rows(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // `row` holds the LCS lengths of the part of `a` read so far against each prefix of `b`.
  // `diagonal` carries the previous row's value at j, which row[j + 1] is about to overwrite.
  std::vector<std::uint32_t> row(b.size() + 1, 0);
  for (auto line : a) {
    std::uint32_t diagonal = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      // `above` must be saved before the write, since it becomes the next step's diagonal.
      std::uint32_t above = row[j + 1];
      row[j + 1] = line == b[j] ? diagonal + 1 : std::max(above, row[j]);
      diagonal = above;
    }
  }
  return row.back();
}

TEST(UnifiedDiff, texts_with_little_in_common_get_a_shortest_script_quickly) {
  // Texts of a few repeated lines in different orders: the edit distance is a large share of
  // the length, where a search whose cost grows with its square takes seconds to minutes.
  std::mt19937 random(17);
  // `kinds` takes only the first entries of the alphabet; with 2, only "{\n" and "}\n" appear.
  auto repetitive = [&](std::size_t lines, std::size_t kinds) {
    static const char* alphabet[] = {"{\n", "}\n", "\n", "  return a;\n", "  a += 1;\n", "  }\n", "    break;\n", "  else\n"};
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += alphabet[random() % kinds];
    return text;
  };
  // Each line in `every` replaced by another of the same few kinds (rarely the same one), inserted
  // before or dropped; the lines in [dense_from, dense_to) all of them.
  auto edited = [&](const std::string& text, std::size_t every, std::size_t dense_from, std::size_t dense_to) {
    static const char* alphabet[] = {"{\n", "}\n", "\n", "  return a;\n", "  a += 1;\n", "  }\n", "    break;\n", "  else\n"};
    auto lines = split_lines_keeping_ends(text);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // A line is kept unless its index is a multiple of `every` or falls in [dense_from,
      // dense_to). With dense_from == dense_to the range is empty.
      if (i % every != 0 && (i < dense_from || i >= dense_to)) {
        out += lines[i];
        continue;
      }
      // 0 replaces the line, 1 inserts a random line before it, and anything else drops it.
      switch (random() % 3) {
        case 0: out += alphabet[random() % 8]; break;
        case 1: out += std::string(alphabet[random() % 8]) + std::string(lines[i]); break;
        default: break;
      }
    }
    return out;
  };
  // Both edited cases start from the same `base`, so their old texts match.
  std::string base = repetitive(20000, 8);
  std::string one_line = "y3\n";
  std::string many_lines;
  // With one line against 60000, the LCS is at most 1. The shortest script is then 1 + 60000 - 2 =
  // 59999 edits.
  for (int i = 0; i < 60000; ++i) many_lines += i == 30000 ? one_line : "y" + std::to_string(i % 7) + "\n";
  struct Case {
    const char* name;
    std::string old_text, new_text;
    bool check_length;  // against the LCS computed row by row
  } cases[] = {
      {"eight kinds of lines", repetitive(12000, 8), repetitive(12000, 8), true},
      {"two kinds of lines", repetitive(9000, 2), repetitive(11000, 2), true},
      {"one line against many", one_line, many_lines, true},
      {"many lines against one", many_lines, one_line, true},
      {"large, eight kinds of lines", repetitive(60000, 8), repetitive(60000, 8), false},
      // A shortest script far shorter than the texts: its search is confined to a band of
      // diagonals, first guessed from the rate of edits near both ends.
      {"eight kinds of lines, one in ten edited", base, edited(base, 10, 0, 0), true},
      {"eight kinds of lines, edited in the middle", base, edited(base, 400, 9000, 12000), true},
  };
  // Only the diff is timed; the reference LCS and the apply are left out.
  double seconds = 0;  // in the diff alone
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    std::string diff = unified_diff(c.old_text, c.new_text, "a/f", "b/f");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto old_lines = split_lines_keeping_ends(c.old_text);
    auto new_lines = split_lines_keeping_ends(c.new_text);
    // The 60000-line case skips the check: the row-by-row reference would compare 60000 * 60000
    // pairs.
    if (c.check_length) {
      EXPECT_EQ(edits_of(diff), old_lines.size() + new_lines.size() - 2 * lcs_length_by_rows(old_lines, new_lines))
          << c.name << ": not a shortest edit script";
    }
    auto applied = apply_unified_patch(c.old_text, parse_unified_patch(diff).value());
    EXPECT_EQ(applied.value(), c.new_text) << c.name;
  }
  EXPECT_LT(seconds, 10.0) << "a bound that only a hang exceeds";
}

TEST(UnifiedDiff, sparse_edits_and_a_moved_block_of_repetitive_text_get_a_shortest_script) {
  // Long texts of a few kinds of lines, a sparse edit now and then and one block moved: the
  // shortest script is short beside the texts but far from both ends, where a search confined to
  // a band of diagonals that is too narrow gives a longer one.
  static const char* alphabet[] = {"{\n", "}\n", "\n", "  return a;\n", "  a += 1;\n", "  }\n", "    break;\n", "  else\n"};
  std::mt19937 random(20261217);
  // lcs_length_by_bits is first checked against the row-by-row LCS on short random texts. The long
  // rounds below rely on it as their reference.
  for (int round = 0; round < 300; ++round) {  // the LCS by bits against the one by rows
    std::string a = random_text(random, 150), b = random_text(random, 150);
    ASSERT_EQ(lcs_length_by_bits(split_lines_keeping_ends(a), split_lines_keeping_ends(b)),
              lcs_length_by_rows(split_lines_keeping_ends(a), split_lines_keeping_ends(b)));
  }
  for (int round = 0; round < 24; ++round) {
    // Texts of 6000 to 26000 lines.
    const std::size_t size = 6000 + random() % 20001;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < size; ++i) lines.emplace_back(alphabet[random() % 8]);
    const std::string old_text = [&] {
      std::string text;
      for (const auto& line : lines) text += line;
      return text;
    }();
    for (std::size_t i = random() % 300; i < lines.size(); i += 100 + random() % 400) {
      lines[i] = random() % 2 ? std::string("changed\n") : lines[i] + alphabet[random() % 8];
    }
    const std::size_t block = 500 + random() % 3001;
    // The block is at most 3500 lines against at least 6000, so the modulus is positive.
    const std::size_t from = random() % (lines.size() - block);
    std::vector<std::string> moved(lines.begin() + static_cast<long>(from), lines.begin() + static_cast<long>(from + block));
    lines.erase(lines.begin() + static_cast<long>(from), lines.begin() + static_cast<long>(from + block));
    // The block goes back at a random place among the remaining lines, which may be where it was.
    lines.insert(lines.begin() + static_cast<long>(random() % (lines.size() + 1)), moved.begin(), moved.end());
    std::string new_text;
    for (const auto& line : lines) new_text += line;

    std::string diff = unified_diff(old_text, new_text, "a/f", "b/f");
    auto old_lines = split_lines_keeping_ends(old_text);
    auto new_lines = split_lines_keeping_ends(new_text);
    ASSERT_EQ(edits_of(diff), old_lines.size() + new_lines.size() - 2 * lcs_length_by_bits(old_lines, new_lines))
        << "round " << round << " (" << size << " lines, a block of " << block << " moved): not a shortest edit script";
    auto applied = apply_unified_patch(old_text, parse_unified_patch(diff).value());
    ASSERT_EQ(applied.value(), new_text) << "round " << round;
  }
}

}  // namespace
}  // namespace quarrin
