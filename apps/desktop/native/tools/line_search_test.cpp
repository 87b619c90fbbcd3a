// The line search against the plainest search with the same engine (each line tested on its own):
// the same lines, and no more than a small multiple of its work where "within N characters"
// expressions match on many long lines.
#include "tools/line_search.hpp"

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace quarrin {
namespace {

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Each line in turn, as "number:text".
std::vector<std::string> plain_lines(const RE2& expression, std::string_view text) {
  std::vector<std::string> lines;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    ++number;
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (RE2::PartialMatch(line, expression)) lines.push_back(std::to_string(number) + ":" + std::string(line));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> searched_lines(const LineSearch& search, std::string_view text) {
  std::vector<std::string> lines;
  search.search(text, [&](std::uint64_t number, std::string_view line) {
    lines.push_back(std::to_string(number) + ":" + std::string(line));
    return true;
  });
  return lines;
}

// The thread CPU time that `work` takes.
template <class Work>
double cpu_seconds_of(Work&& work) {
  double started = thread_cpu_seconds();
  work();
  return thread_cpu_seconds() - started;
}

// Large bounded repetitions of what a long run of the same byte keeps matching send the engine off
// its fast matcher for every window and every line, so that testing each line in turn is as slow:
// about 18 s of CPU here for 900 KB that another line searcher scans in 0.1 s. Neither the bytes
// every match holds nor the ends that may match nothing are read from inside a group or beside a
// "|" at the top level. Registered disabled: it shows a cost left open, not one of this search's
// own making; the bound is many times what a search that rules the text out by its "c" or "zzz"
// costs.
TEST(LineSearch, DISABLED_large_bounded_repetitions_over_long_runs_of_one_byte_take_little_time) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::string(3000, 'a') + "\n";
  for (const char* pattern : {"(a{0,1000}b{0,1000}c)", "a{0,1000}b{0,1000}c|zzz"}) {
    SCOPED_TRACE(pattern);
    auto search = LineSearch::compile(pattern);
    ASSERT_TRUE(search);
    std::vector<std::string> found;
    const double cpu = cpu_seconds_of([&] { found = searched_lines(*search, text); });
    EXPECT_TRUE(found.empty());
    EXPECT_LT(cpu, 2.0) << search->reason_for(text);
  }
}

TEST(LineSearch, within_n_characters_on_many_long_lines_costs_about_what_testing_each_line_costs) {
  // Lines of about a kilobyte in which the two words of the expression stand far apart: on most
  // lines both (a match), on some only the first, on some neither; and source lines in which an
  // "auto" is followed by a ")" hundreds of characters later.
  std::string log, source;
  for (int i = 0; log.size() < 300000; ++i) {
    std::string filler(900 + static_cast<std::size_t>(i % 50), static_cast<char>('a' + i % 26));
    log += "2024-05-01 12:00:" + std::to_string(i % 60) + (i % 5 == 4 ? " INFO " : " ERROR ") + filler +
           (i % 7 == 3 ? " done" : " WARN done") + "\n";
  }
  for (int i = 0; source.size() < 300000; ++i) {
    std::string arguments;
    for (int a = 0; a < 60; ++a) arguments += "argument_" + std::to_string(a) + ", ";
    source += "  auto value" + std::to_string(i) + " = compute(" + arguments + (i % 4 == 0 ? "\n" : "last);\n");
  }
  struct Case {
    const char* pattern;
    const std::string* text;
  } cases[] = {
      {"ERROR(.|\\n){0,1000}WARN", &log},
      {"ERROR.{0,1000}WARN", &log},
      {"(?s)ERROR.{0,1000}WARN", &log},
      {"auto(.|\\n){0,800}\\)", &source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto search = LineSearch::compile(c.pattern);
    ASSERT_TRUE(search);
    RE2 expression(c.pattern);
    ASSERT_TRUE(expression.ok());
    auto expected = plain_lines(expression, *c.text);
    ASSERT_GT(expected.size(), 100u);  // the expression matches on many lines
    ASSERT_EQ(searched_lines(*search, *c.text), expected);
    // A bound many times what testing each line costs, with room for fixed costs; a search that
    // asks the engine where each match lies takes thousands of times as long here. A second
    // measure of both rules out a pause of the machine.
    auto plain_search = [&] { (void)plain_lines(expression, *c.text); };
    auto line_search = [&] { (void)searched_lines(*search, *c.text); };
    auto too_slow = [](double ours, double plain) { return ours > 10 * plain + 0.05; };
    double plain = cpu_seconds_of(plain_search), ours = cpu_seconds_of(line_search);
    if (too_slow(ours, plain)) {
      plain = std::min(plain, cpu_seconds_of(plain_search));
      ours = std::min(ours, cpu_seconds_of(line_search));
    }
    EXPECT_FALSE(too_slow(ours, plain)) << "line search " << ours << " s, each line in turn " << plain << " s, "
                                        << search->reason_for(*c.text);
  }
}

TEST(LineSearch, a_text_without_lines_costs_the_engine_nothing) {
  // Long lines on which "within N characters" matches, in a text that has no lines for the
  // search: a byte 0 in it, or a byte that is not UTF-8. The fuzz pass found the first: the
  // search of windows ran before the text was ruled out, thousands of times the cost of the
  // plain search, which rules it out first.
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "2024-05-01 12:00:00 ERROR " + std::string(700, 'a') + " WARN done\n";
  const std::string texts[] = {lines + std::string(1, '\0') + "\n", "\xDC" + lines};
  for (const char* pattern : {"ERROR(.|\\n){0,1000}WARN", "ERROR(.?|\\n){0,1000}WARN", "(?s)ERROR.{0,1000}WARN"}) {
    auto search = LineSearch::compile(pattern);
    ASSERT_TRUE(search);
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(pattern) + " " + search->reason_for(text).data());
      EngineWork work;
      bool any = false;
      search->search(text, [&](std::uint64_t, std::string_view) { return !(any = true); }, &work);
      EXPECT_FALSE(any);
      EXPECT_EQ(work.calls, 0u);
      EXPECT_EQ(work.bytes, 0u);
    }
  }
}

TEST(LineSearch, ends_that_may_match_nothing_cost_no_search_of_the_engine) {
  // Lines of about a kilobyte, most with a WARN: "(.|\n){0,1000}" before or after it, or the
  // like, may match nothing, so a line matches exactly when it holds WARN, and the search is one
  // of plain text. With the repetition the engine's fast matcher runs out of memory on such lines
  // and its slow one takes a tenth of a second for each.
  std::string log;
  std::vector<std::string> holding;
  for (int i = 0; i < 200; ++i) {
    std::string line = "2024-05-01 12:00:00 INFO " + std::string(900 + static_cast<std::size_t>(i % 40), 'a') +
                       (i % 7 == 3 ? " done" : " WARN done");
    if (i % 7 != 3) holding.push_back(std::to_string(i + 1) + ":" + line);
    log += line + "\n";
  }
  for (const char* pattern : {"(?m)(.|\\n){0,1000}WARN", "(.|\\n){0,1000}WARN(.|\\n){0,1000}", "(?s).{0,1000}?WARN.*",
                              "(?s-m)x*(\\bq)?WARN\\b?"}) {
    SCOPED_TRACE(pattern);
    auto search = LineSearch::compile(pattern);
    ASSERT_TRUE(search);
    EngineWork work;
    std::vector<std::string> lines;
    search->search(log, [&](std::uint64_t number, std::string_view line) {
      lines.push_back(std::to_string(number) + ":" + std::string(line));
      return true;
    }, &work);
    EXPECT_EQ(lines, holding);
    EXPECT_EQ(work.calls, 0u) << search->reason_for(log);
  }
}

}  // namespace
}  // namespace quarrin
