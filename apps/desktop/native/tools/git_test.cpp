// The git runner and tools against real repositories made in the test: status and diff of a
// fixture, a folder outside any repository, and a repository whose configuration names programs
// (fsmonitor hook, external diff, textconv, clean filter) that must not run.
#include "tools/git.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tools/git_tools.hpp"
#include "tools/process.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

namespace fs = std::filesystem;

class GitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quarrin-git-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
    repo_ = root_ / "repo";
    fs::create_directory(repo_);
    write("a.txt", "old line\n");
    write("same.txt", "unchanged\n");
    sh("git init -q -b main . && git add a.txt same.txt && "
       "git -c user.name=t -c user.email=t@example.com commit -q -m init");
    write("a.txt", "new line\n");
    write("new.txt", "untracked\n");
    // Same content, new time stamp: git has to read the file again to compare it.
    sh("touch -d '2035-01-01 00:00' same.txt");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& name, const std::string& text) { std::ofstream(repo_ / name) << text; }
  // Runs a fixture step in the repository; the step must succeed.
  void sh(const std::string& script) {
    auto child = spawn_process(ProcessOptions{"bash", {"-c", script}, repo_.string()});
    ASSERT_TRUE(child);
    auto out = capture_output(*child, 1 << 20);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->exit_code, 0) << script << "\n" << out->stderr_bytes;
  }
  ToolCallContext context(const fs::path& root) {
    ToolCallContext c;
    c.project_root = root.string();
    c.arguments = Json{{"ignored", true}};
    return c;
  }

  fs::path root_, repo_;
};

TEST_F(GitFixture, status_and_diff_of_a_fixture_repository) {
  auto status = git_status_tool(context(repo_));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, (Json{{"exitCode", 0}, {"stderr", ""}, {"stdout", "## main\n M a.txt\n?? new.txt\n"}}));

  auto diff = git_diff_tool(context(repo_));
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ((*diff)["exitCode"], 0);
  std::string text = (*diff)["stdout"];
  EXPECT_NE(text.find("diff --git a/a.txt b/a.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n-old line\n+new line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("same.txt"), std::string::npos) << text;
}

TEST_F(GitFixture, outside_a_work_tree_git_s_own_failure_is_the_result) {
  fs::path plain = root_ / "plain";
  fs::create_directory(plain);
  ::setenv("GIT_CEILING_DIRECTORIES", root_.c_str(), 1);
  auto status = git_status_tool(context(plain));
  ::unsetenv("GIT_CEILING_DIRECTORIES");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["exitCode"], 128);
  EXPECT_NE((*status)["stderr"].get<std::string>().find("not a git repository"), std::string::npos);
  EXPECT_EQ((*status)["stdout"], "");
}

TEST_F(GitFixture, output_that_is_not_utf8_is_decoded_lossily_and_cut) {
  write("a.txt", "caf\xe9\n" + std::string(70000, 'x') + "\n");
  auto diff = run_git(repo_.string(), {"diff", "--no-ext-diff"});
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_NE(diff->stdout_text.find("+caf\xef\xbf\xbd\n"), std::string::npos);
  ASSERT_GT(diff->stdout_text.size(), kTruncationNote.size());
  EXPECT_LE(diff->stdout_text.size(), 65536 + kTruncationNote.size());
  EXPECT_TRUE(diff->stdout_text.ends_with(kTruncationNote));
}

TEST_F(GitFixture, commands_named_by_the_repository_configuration_do_not_run) {
  // Each hook leaves a marker file in the root when it runs.
  fs::path hook = root_ / "hook.sh";
  std::ofstream(hook) << "#!/bin/sh\ntouch \"" << root_.string() << "/ran-$1\"\ncat\n";
  fs::permissions(hook, fs::perms::owner_all);
  std::string h = hook.string();
  write(".gitattributes", "*.txt diff=conv filter=evil\n");
  sh("git config core.fsmonitor '" + h + " fsmonitor'"
     " && git config diff.external '" + h + " external'"
     " && git config diff.conv.textconv '" + h + " textconv'"
     " && git config filter.evil.clean '" + h + " clean'");
  auto markers = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("ran-")) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  // The fixture is live: plain git does run them.
  sh("git status --short >/dev/null 2>&1; git diff >/dev/null 2>&1; git diff --no-ext-diff >/dev/null 2>&1; true");
  EXPECT_EQ(markers(), (std::vector<std::string>{"ran-clean", "ran-external", "ran-fsmonitor", "ran-textconv"}));
  for (const auto& name : markers()) fs::remove(root_ / name);

  auto status = git_status_tool(context(repo_));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["exitCode"], 0) << (*status)["stderr"];
  EXPECT_EQ((*status)["stdout"], "## main\n M a.txt\n?? .gitattributes\n?? new.txt\n");
  auto diff = git_diff_tool(context(repo_));
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ((*diff)["exitCode"], 0) << (*diff)["stderr"];
  EXPECT_NE((*diff)["stdout"].get<std::string>().find("\n-old line\n+new line\n"), std::string::npos);
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST(RunGit, no_git_on_the_path_is_program_not_found) {
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent-quarrin", 1);
  auto result = run_git("/", {"status"});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "program not found");
}

}  // namespace
}  // namespace quarrin
