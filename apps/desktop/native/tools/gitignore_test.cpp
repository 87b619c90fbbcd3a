// The ignore-file matcher: how lines are read (as git reads them), globs that must not take
// exponential time, and random patterns checked against `git check-ignore`.
#include "tools/gitignore.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/test_files.hpp"

namespace quarrin {
namespace {

using testing::run;
using testing::TempDir;
using testing::write_file;

// Each case reads `text` as a whole ignore file and matches `path` as a file (the `false`
// argument), so a directory-only pattern can never ignore it here.
TEST(IgnoreFile, lines_are_read_as_git_reads_them) {
  struct Case {
    const char* name;
    std::string text;
    std::string path;
    bool ignored;
  } cases[] = {
      {"byte-order mark before the first pattern", "\xEF\xBB\xBF" "foo\n", "foo", true},
      {"byte-order mark is not part of the name", "\xEF\xBB\xBF" "foo\n", "\xEF\xBB\xBF" "foo", false},
      {"byte-order mark before a comment", "\xEF\xBB\xBF#x\nbar\n", "#x", false},
      {"byte-order mark only at the start", "a\n\xEF\xBB\xBF" "b\n", "\xEF\xBB\xBF" "b", true},
      {"trailing backslash matches nothing", "foo\\\n", "foo\\", false},
      {"trailing backslash does not drop itself", "foo\\\n", "foo", false},
      {"trailing backslash at the end of the text", "foo\\", "foo\\", false},
      {"blank before a trailing backslash is kept", "foo \\\n", "foo \\", false},
      {"escaped blank is kept", "foo\\ \n", "foo ", true},
      {"blanks after an escaped blank go", "foo\\  \n", "foo ", true},
      {"escaped backslash at the end", "foo\\\\\n", "foo\\", true},
      {"escaped trailing slash is still a directory mark", "a\\/\n", "a", false},
      {"carriage return before the line end", "foo\r\n", "foo", true},
      {"tab is not trimmed", "foo\t\n", "foo\t", true},
  };
  // A fresh IgnoreFile per case keeps one case's lines from deciding another's verdict; streaming
  // the name makes a failure say which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(IgnoreFile(c.text).match(c.path, false) == IgnoreMatch::ignore, c.ignored) << c.name;
  }
}

// Each case is checked twice, by wildmatch directly and by an IgnoreFile whose only line is the
// pattern, so both routes must give the same verdict in time.
TEST(Gitignore, globs_that_backtrack_exponentially_elsewhere_finish) {
  std::string deep = "a";
  for (int i = 0; i < 60; ++i) deep += "/a";
  std::string long_pattern;
  // `long_pattern` is 1000 characters, 500 times "*a"; followed by "*b" it can never match a name
  // of 5000 a's, which forces a matcher that retries star placements to try very many of them.
  for (int i = 0; i < 500; ++i) long_pattern += "*a";
  struct Case {
    const char* name;
    std::string pattern, text;
    bool matches;
  } cases[] = {
      {"stars and letters", "*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(60, 'a'), false},
      {"stars and letters, matching", "*a*a*a*a*a*a*a*a*a*a*a*a*", std::string(60, 'a'), true},
      {"stars and question marks", "*?*?*?*?*?*?*?*?*?*?*?*?b", std::string(60, 'a'), false},
      {"stars and classes", "*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*b", std::string(60, 'a'), false},
      {"double stars over many directories", "**/a/**/a/**/a/**/a/**/a/**/a/**/b", deep, false},
      {"double stars over many directories, matching", "**/a/**/a/**/a/**/a/**/a/**/a/**/a", deep, true},
      {"a long pattern against a long name", long_pattern + "*b", std::string(5000, 'a'), false},
      {"a long pattern against a long name, matching", long_pattern + "*", std::string(5000, 'a'), true},
  };
  // One clock over all the cases: only the total is bounded, not each case.
  auto started = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches) << c.name;
    EXPECT_EQ(IgnoreFile(c.pattern + "\n").match(c.text, false), c.matches ? IgnoreMatch::ignore : IgnoreMatch::none)
        << c.name;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 10.0) << "a bound that only a hang exceeds";
}

// The verdicts of git and of the matcher on `paths` under the ignore file `text` (git counts a
// path as ignored when the path or one of its directories matches).
struct Verdicts {
  // `git` holds the paths that git printed as ignored, `ours` those the matcher ignores either by
  // themselves or through a directory.
  std::set<std::string> git, ours;
};
// The repository under `temp` is made only on the first call; later calls only overwrite
// .gitignore and paths.txt, so one repository serves every pattern of a test.
Verdicts verdicts(const std::filesystem::path& temp, const std::string& text, const std::vector<std::string>& paths) {
  auto repo = temp / "repo";
  if (!std::filesystem::exists(repo / ".git")) run("git init -q " + repo.string());
  std::string paths_text;
  for (const auto& path : paths) paths_text += path + "\n";
  write_file(temp / "paths.txt", paths_text);
  write_file(repo / ".gitignore", text);
  Verdicts out;
  // core.excludesFile=/dev/null keeps the user's global excludes out of git's verdict, --no-index
  // keeps tracked files from counting as unignored, and git prints one ignored path per line.
  std::string listed = run("cd " + repo.string() + " && git -c core.excludesFile=/dev/null check-ignore --no-index --stdin < " +
                           (temp / "paths.txt").string());
  // Each line of git's output becomes one entry of `git`.
  for (std::size_t start = 0; start < listed.size();) {
    auto end = listed.find('\n', start);
    out.git.insert(listed.substr(start, end - start));
    start = end + 1;
  }
  IgnoreFile file(text);
  for (const auto& path : paths) {
    bool ignored = false;
    // For "x/y/z" this matches "x" and then "x/y" as directories, stopping at the first that is
    // ignored; only then is the whole path matched as a file.
    for (auto slash = path.find('/'); !ignored && slash != std::string::npos; slash = path.find('/', slash + 1)) {
      ignored = file.match(path.substr(0, slash), true) == IgnoreMatch::ignore;
    }
    if (ignored || file.match(path, false) == IgnoreMatch::ignore) out.ours.insert(path);
  }
  return out;
}

// Each pattern is compared alone and then all of them together, over paths chosen to sit just
// inside and just outside each shape.
TEST(Gitignore, patterns_of_the_common_shapes_agree_with_git) {
  // Each shape that is matched without the glob automaton (a name, "*" and a text, a text and
  // "*", a text between stars, each also anchored), beside globs that only look like them.
  TempDir temp;
  const std::vector<std::string> patterns = {
      "*.o", "/*.o", "build-*", "/build-*", "*tmp*", "/*tmp*", "node_modules/", "/dist", "doc/*.txt", "doc/x*",
      "._*", ".*.swp", "*.sw[op]", "*~", "a*/b", "*.", "x*y", "**.o", "o**", "\\*.o", "*.o/", "!*.o", "*/b*"};
  const std::vector<std::string> paths = {
      "a.o", "o", ".o", "x/a.o", "a.o/b", "build-1", "build-", "x/build-2", "build-3/y", "tmp", "a/mytmpdir/f",
      "xtmpy", "node_modules/p", "x/node_modules", "dist", "dist/a", "x/dist", "doc/a.txt", "doc/x/a.txt",
      "docs/a.txt", "doc/xy", "doc/y/x1", "._a", "a/._b", ".a.swp", ".swp", "a.swo", "a.sw", "f~", "~", "ab/b",
      "a/b", "ax/by/b", "a.", "xay", "xy", "x/y", "o.o", "oo", "*.o", "b/b1", "b"};
  // Every pattern is written alone into .gitignore, so any disagreement is that pattern's own.
  for (const auto& pattern : patterns) {
    auto found = verdicts(temp.path(), pattern + "\n", paths);
    EXPECT_EQ(found.ours, found.git) << "pattern " << pattern;
  }
  // All of them in one file, negations in between.
  std::string all;
  for (const auto& pattern : patterns) all += pattern + "\n";
  all += "!doc/a.txt\n!/*tmp*\n";
  auto found = verdicts(temp.path(), all, paths);
  EXPECT_EQ(found.ours, found.git);
}

// Patterns built from random pieces are compared with git over a fixed set of random paths, 150
// rounds against one repository.
TEST(Gitignore, random_patterns_agree_with_git) {
  TempDir temp;
  auto repo = temp.path() / "repo";
  std::filesystem::create_directories(repo);
  run("git init -q " + repo.string());
  // Besides plain globs, the pieces include unusual bracket expressions, a lone backslash and
  // "***", so the parsing of such edges is compared with git's too.
  static const char* pieces[] = {"a", "b", "ab", "*", "**", "?", "/", "[ab]", "[!a]", "[a-b]", "\\*", "*a", "**/", "[[:alpha:]]", "[]a]", "[a-]", "[[:x]", "[^b]", "\\", "***"};
  static const char* names[] = {"a", "b", "ab", "ba", "aab", "*", "bb"};
  // A fixed seed makes the same paths and patterns come each run, so a failure can be reproduced.
  std::mt19937 random(14);
  std::string paths_text;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    // Each path has one to three components taken from `names`.
    std::string path = names[random() % std::size(names)];
    for (auto depth = random() % 3; depth > 0; --depth) path += std::string("/") + names[random() % std::size(names)];
    paths.push_back(path);
    paths_text += path + "\n";
  }
  // The paths file is written once; only .gitignore changes between rounds.
  write_file(temp.path() / "paths.txt", paths_text);
  for (int round = 0; round < 150; ++round) {
    std::string pattern;
    // One to five pieces per pattern.
    for (auto count = 1 + random() % 5; count > 0; --count) pattern += pieces[random() % std::size(pieces)];
    // Appending 'a' keeps any pattern from ending in a slash, so no pattern of this test is for
    // directories only.
    if (pattern.back() == '/') pattern += 'a';
    write_file(repo / ".gitignore", pattern + "\n");
    std::string listed = run("cd " + repo.string() + " && git -c core.excludesFile=/dev/null check-ignore --no-index --stdin < " +
                             (temp.path() / "paths.txt").string());
    std::set<std::string> ignored_by_git;
    for (std::size_t start = 0; start < listed.size();) {
      auto end = listed.find('\n', start);
      ignored_by_git.insert(listed.substr(start, end - start));
      start = end + 1;
    }
    // Git counts a path as ignored when the path or one of its directories matches.
    IgnoreFile file(pattern + "\n");
    for (const auto& path : paths) {
      bool ignored = false;
      for (auto slash = path.find('/'); !ignored && slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ignored = file.match(path.substr(0, slash), true) == IgnoreMatch::ignore;
      }
      ignored = ignored || file.match(path, false) == IgnoreMatch::ignore;
      // A path counts as ignored by git when git printed it, that is when it appears once in the
      // set.
      EXPECT_EQ(ignored, ignored_by_git.count(path) == 1) << "pattern " << pattern << " path " << path;
    }
  }
}

// Each round writes 100 random lines into one file and compares all 60 paths through `verdicts`.
TEST(Gitignore, many_patterns_of_one_file_agree_with_git_whichever_way_each_is_found) {
  // Files of patterns that share names, beginnings, ends and texts within (so several patterns
  // wait under one key), of every shape, anchored or not, for directories only or negated: the
  // last pattern that matches decides, however the matcher found it.
  TempDir temp;
  static const char* pieces[] = {"a", "b", "ab", "*", "?", "[ab]", "x", "/", "**/", "\\*", ".o"};
  static const char* names[] = {"a", "b", "ab", "ba", "x", "ax", "a.o", "xab", "b.o"};
  // A seed of its own gives this test its own fixed sequence of files.
  std::mt19937 random(8);
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    std::string path = names[random() % std::size(names)];
    for (auto depth = random() % 3; depth > 0; --depth) path += std::string("/") + names[random() % std::size(names)];
    paths.push_back(path);
  }
  for (int round = 0; round < 40; ++round) {
    std::string text;
    // More patterns than a file that is tried pattern by pattern holds.
    for (int line = 0; line < 100; ++line) {
      // About one line in four is negated and, independently, about one in five is anchored by a
      // leading slash.
      std::string pattern = random() % 4 == 0 ? "!" : "";
      if (random() % 5 == 0) pattern += "/";
      for (auto count = 1 + random() % 4; count > 0; --count) pattern += pieces[random() % std::size(pieces)];
      // A pattern that ends in a slash gets an 'a'; any other gets a trailing slash about one time
      // in six, making it for directories only. `random()` is drawn only in the second case.
      if (pattern.back() == '/' || random() % 6 == 0) pattern += pattern.back() == '/' ? "a" : "/";
      text += pattern + "\n";
    }
    auto found = verdicts(temp.path(), text, paths);
    // The whole file is printed on a mismatch, since any of its 100 lines may be the one that
    // decided.
    EXPECT_EQ(found.ours, found.git) << text;
  }
}

}  // namespace
}  // namespace quarrin
