// Risk classification: the tool-name rows and the danger matcher, including Unicode white space,
// case folding beyond ASCII and word boundaries next to non-ASCII letters.
#include "tools/risk.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include <string>

namespace quarrin {
namespace {

constexpr std::string_view kDanger = "Command can delete data, reset state, or elevate privileges";
constexpr std::string_view kShell = "Executes a local shell command";

struct CommandCase {
  const char* command;
  bool dangerous;
};

TEST(DangerMatcher, classifies_commands_like_the_danger_pattern) {
  const CommandCase cases[] = {
      // High.
      {"rm -rf build", true},
      {"RM -RF /", true},
      {"Remove-Item .\\dist -Recurse -Force", true},
      {"del /s /q *.log", true},
      {"rmdir /s /q out", true},
      {"git reset --hard HEAD~1", true},
      {"git clean -fdx", true},
      {"git clean -xdf", true},
      {"docker rm web", true},
      {"docker rmi image", true},
      {"docker volume rm data", true},
      {"docker system prune -a", true},
      {"sudo make install", true},
      {"shutdown /r", true},
      {"git log --format=%H", true},
      {"Format-Table", true},
      {"perform -rf", true},
      {"rm -rfv x", true},
      {"echo ok; DISKPART", true},
      {"reboot", true},
      {"runas /user:x cmd", true},
      {"remove-item-recurse", true},
      {"x remove-item a b c -recurse", true},
      {"git\tclean\t-f", true},
      // Medium.
      {"rd /s /q out", false},
      {"git clean -n", false},
      {"docker ps", false},
      {"del /f x.txt", false},
      {"echo done", false},
      {"echo reformat", false},
      {"", false},
      {"remove-item x\n-recurse", false},   // "." does not cross a line feed
      {"remove-items x -recurse", false},   // no boundary after "remove-item"
      {"git clean -1f", false},             // a digit breaks the run of letters
      {"sudoers", false},
      {"undel /s", false},
      {"git reset --soft", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dangerous_command(c.command), c.dangerous) << c.command;
  }
}

// Beyond the pattern's own spellings: the same operations as people write them. Flags of rm and
// git in any order, short or long, together or apart, with options between the words; the other
// privilege tools. Ordinary commands stay medium.
TEST(DangerMatcher, reads_the_usual_spellings_of_the_operations_it_names) {
  const CommandCase cases[] = {
      // rm, recursive and forced.
      {"rm -fr build", true},
      {"rm -r -f build", true},
      {"rm -f -r build", true},
      {"rm -R -f build", true},
      {"rm -Rf build", true},
      {"rm -fR build", true},
      {"rm -rvf build", true},
      {"rm -v -r -f build", true},
      {"rm -r build -f", true},
      {"rm --recursive --force build", true},
      {"rm --force --recursive build", true},
      {"rm -r --force build", true},
      {"rm --recursive -f build", true},
      {"rm --rec --forc build", true},  // long options may be cut short
      {"RM -FR BUILD", true},
      {"rm\t-r\t-f build", true},
      {"/bin/rm -r -f build", true},
      {"\\rm -fr build", true},
      {"cat list | xargs rm -fr", true},
      {"find . -name tmp -exec rm -r -f {} +", true},
      {"git rm -r -f src", true},
      {"ls && rm -fr out", true},
      {"(cd out && rm -r -f .)", true},
      {"bash -c \"rm -r -f out\"", true},
      {"eval 'rm' '-r' \"-f\" out", true},
      // git clean, forced.
      {"git clean --force", true},
      {"git clean -d -f", true},
      {"git clean -f -d", true},
      {"git clean -x -d --force", true},
      {"git clean --f", true},
      {"git clean -dfx", true},
      {"git -C . clean -f", true},
      {"git -C sub --no-pager clean -fd", true},
      {"git -c clean.requireForce=false clean -d", true},
      // git reset --hard with options between.
      {"git -C . reset --hard", true},
      {"git reset -q --hard", true},
      {"git reset HEAD~1 --hard", true},
      {"git --git-dir=.git reset --hard", true},
      {"git --work-tree . -c core.x=y reset --hard origin/main", true},
      {"git reset --har", true},
      {"GIT -C . RESET --HARD", true},
      {"sh -c 'git -C . reset --hard'", true},
      // Privilege tools.
      {"doas make install", true},
      {"pkexec visudo", true},
      {"/usr/bin/pkexec ls", true},
      {"su -c 'make install'", true},
      {"su - root -c id", true},
      {"su", true},
      {"/bin/su root", true},
      {"run0 ls", true},
      // Ordinary commands.
      {"rm file", false},
      {"rm -r dir", false},
      {"rm -f file", false},
      {"rm -i -r dir", false},
      {"rm -r dir; ls -f", false},
      {"rm -r dir && grep -f words x", false},
      {"rm -r dir | tee -f", false},
      {"rm -r dir\nls -f", false},
      {"term -r -f", false},
      {"grep -rf patterns .", false},
      {"git status", false},
      {"git rm --cached file", false},
      {"git clean -n", false},
      {"git clean -d -n", false},
      {"git clean", false},
      {"git stash clean -f", false},
      {"git reset --soft HEAD~1", false},
      {"git reset HEAD file", false},
      {"git log --oneline --hard", false},
      {"git -C . status --hard", false},
      {"npm test", false},
      {"npm run build -- --force", false},
      {"echo sure", false},
      {"ls su.txt", false},
      {"subl .", false},
      {"git commit -m \"summary\"", false},
      {"dosa x; pkexe y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dangerous_command(c.command), c.dangerous) << c.command;
  }
}

// The shell ends a word at a redirection and joins a line that ends in a backslash to the next
// one: the flags of such a command are read as the shell hands them over.
TEST(DangerMatcher, reads_flags_next_to_a_redirection_or_across_a_continued_line) {
  const CommandCase cases[] = {
      {"rm -r -f>/dev/null victim", true},
      {"rm -fr>/dev/null victim", true},
      {"rm -r -f</dev/null victim", true},
      {"rm -r victim 2>&1 -f", true},
      {"rm -r victim &>/dev/null -f", true},
      {"rm -r victim >|out -f", true},
      {"git clean --force>/dev/null", true},
      {"git -C . reset --hard>/dev/null", true},
      {"rm -r \\\n  -f victim", true},
      {"rm\\\n -r -f victim", true},
      {"git reset \\\n  --hard", true},
      {"git -C . clean \\\n  --force", true},
      {"sudoedit /etc/hosts", true},
      // Still separate commands, and still ordinary ones.
      {"rm -r dir & ls -f", false},
      {"rm -r dir | grep -f words", false},
      {"rm -r dir>log; tail -f log", false},
      {"rm -r dir \\\\\nls -f", false},  // an escaped backslash: the line feed ends the command
      {"echo a>b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dangerous_command(c.command), c.dangerous) << c.command;
  }
}

TEST(DangerMatcher, uses_unicode_white_space_case_folding_and_word_boundaries) {
  const CommandCase cases[] = {
      // Non-breaking space, ideographic space, line separator and NEL count as white space.
      {"rm\u00a0-rf x", true},
      {"git\u3000reset\u2028--hard", true},
      {"rm\u0085-rf x", true},
      // The Kelvin sign folds to k and the long s to s.
      {"doc\u212Aer rm x", true},
      {"\u017Fudo ls", true},
      {"git clean -\u212Af", true},  // the Kelvin sign is a letter of [a-z]
      // Letters outside ASCII are word characters: no boundary next to them.
      {"\u00e9sudo", false},
      {"sudo\u00e9", false},
      {"\u0436format", false},
      {"format\u4e2d", false},
      {"sudo\u0301", false},          // a combining mark continues the word
      {"\u00e9del /s", false},
      {"x\u00e9rmdir /s", false},
      {"remove-item\u00e9 -recurse", false},
      // A non-ASCII character that is not a word character still is a boundary.
      {"\u00absudo\u00bb", true},
      {"\u2014format\u2014", true},
      {"\u00e9rm -rf", true},          // rm may end a longer word
      // Not white space: zero-width space.
      {"rm\u200b-rf", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dangerous_command(c.command), c.dangerous) << c.command;
  }
}

TEST(DangerMatcher, finds_a_late_hit_in_a_crafted_megabyte_command) {
  // Many openings of the multi-part alternatives, each failing late.
  std::string command;
  while (command.size() < 4 * 1024 * 1024) command += "remove-item git  clean -aaaa docker  rx Sudo_ ";
  EXPECT_FALSE(is_dangerous_command(command));
  command += "-recurse";
  EXPECT_TRUE(is_dangerous_command(command));
  EXPECT_FALSE(is_dangerous_command(std::string(4 * 1024 * 1024, 'r') + "m \t-r"));
  // One command of a megabyte of words that open the command-level rules, each left unfinished.
  std::string words;
  while (words.size() < 1024 * 1024) words += "rm -r git -C . -c reset clean -d --ha -x ";
  EXPECT_FALSE(is_dangerous_command(words));
  EXPECT_TRUE(is_dangerous_command(words + "-f"));
  EXPECT_FALSE(is_dangerous_command(words + ";-f"));
}

// On ASCII text every command in which a regex engine finds the danger pattern (with ASCII white
// space spelled out, as the engine's own \s leaves out the vertical tab) is dangerous.
TEST(DangerMatcher, rates_every_text_the_pattern_finds_dangerous_on_random_ascii_commands) {
  const RE2 reference(
      "(?i)(rm[\\t-\\r ]+-rf|remove-item\\b.*-recurse|\\bdel[\\t-\\r ]+/[sq]|\\brmdir[\\t-\\r ]+/s|"
      "git[\\t-\\r ]+reset[\\t-\\r ]+--hard|git[\\t-\\r ]+clean[\\t-\\r ]+-[a-z]*f|"
      "docker[\\t-\\r ]+(rm|rmi|volume[\\t-\\r ]+rm|system[\\t-\\r ]+prune)|"
      "\\b(shutdown|reboot|format|diskpart|sudo|runas)\\b)");
  ASSERT_TRUE(reference.ok()) << reference.error();
  const char* pieces[] = {"rm", "-rf", "-RF", "remove-item", "Remove-Item", "-recurse", "del", "rmdir", "/s", "/q",
                          "/S", "git", "reset", "--hard", "clean", "-", "f", "x", "docker", "volume", "system",
                          "prune", "rmi", "sudo", "format", "re", "_", "a", "1", " ", "  ", "\t", "\n", "\v",
                          "\r", ".", "runas", "shutdown", "reboot", "diskpart"};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), count(1, 12);
  int dangerous = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string command;
    for (std::size_t n = count(random); n > 0; --n) command += pieces[pick(random)];
    bool found = RE2::PartialMatch(command, reference);
    dangerous += found;
    if (found) {
      ASSERT_TRUE(is_dangerous_command(command)) << command;
    }
  }
  EXPECT_GT(dangerous, 500);
}

struct ToolCase {
  const char* name;
  Json arguments;
  RiskLevel level;
  std::string_view reason;
};

TEST(ClassifyToolRisk, picks_the_first_matching_row) {
  const Json rm = {{"command", "rm -rf build"}};
  const ToolCase cases[] = {
      {"read_file", Json::object(), RiskLevel::Low, "Read-only project operation"},
      {"read_skill", Json::object(), RiskLevel::Low, "Read-only project operation"},
      {"list_directory", Json::object(), RiskLevel::Low, "Read-only project operation"},
      {"search_files", Json::object(), RiskLevel::Low, "Read-only project operation"},
      {"search_text", Json::object(), RiskLevel::Low, "Read-only project operation"},
      {"git_status", rm, RiskLevel::Low, "Read-only project operation"},
      {"git_diff", Json::object(), RiskLevel::Low, "Read-only project operation"},
      {"write_file", Json::object(), RiskLevel::Medium, "Creates or modifies a file inside the current project"},
      {"apply_patch", Json::object(), RiskLevel::Medium, "Creates or modifies a file inside the current project"},
      {"shell", rm, RiskLevel::High, kDanger},
      {"shell", {{"command", "echo done"}}, RiskLevel::Medium, kShell},
      {"shell", Json::object(), RiskLevel::Medium, kShell},
      {"shell", {{"command", 5}}, RiskLevel::Medium, kShell},
      {"shell", Json::array({"rm -rf /"}), RiskLevel::Medium, kShell},
      {"shell", nullptr, RiskLevel::Medium, kShell},
      {"Shell", rm, RiskLevel::High, "Unknown tool is not trusted"},
      {"SHELL", Json::object(), RiskLevel::High, "Unknown tool is not trusted"},
      {"read_file ", Json::object(), RiskLevel::High, "Unknown tool is not trusted"},
      {"mcp.github.create_issue", Json::object(), RiskLevel::Medium,
       "MCP tools execute in a local child process and require approval by default"},
      {"mcp.", rm, RiskLevel::Medium, "MCP tools execute in a local child process and require approval by default"},
      {"MCP.x", Json::object(), RiskLevel::High, "Unknown tool is not trusted"},
      {"mcp", Json::object(), RiskLevel::High, "Unknown tool is not trusted"},
      {"", Json::object(), RiskLevel::High, "Unknown tool is not trusted"},
  };
  for (const auto& c : cases) {
    auto got = classify_tool_risk(c.name, c.arguments);
    EXPECT_EQ(got.level, c.level) << c.name << " " << c.arguments.dump();
    EXPECT_EQ(got.reason, c.reason) << c.name << " " << c.arguments.dump();
  }
  EXPECT_EQ(risk_level_text(RiskLevel::Low), "low");
  EXPECT_EQ(risk_level_text(RiskLevel::Medium), "medium");
  EXPECT_EQ(risk_level_text(RiskLevel::High), "high");
  EXPECT_EQ(static_cast<int>(RiskLevel::High), 2);
}

}  // namespace
}  // namespace quarrin
