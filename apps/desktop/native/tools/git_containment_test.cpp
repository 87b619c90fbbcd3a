// Which repository the read-only git tools read: a `.git` file may name any folder, and the
// application's environment may name another repository (GIT_DIR and its kin). The tools read only
// the project's own repository: its git folder inside the project, or the git folder of a real
// linked worktree or submodule whose own record names the project as its work tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tools/git.hpp"
#include "tools/git_tools.hpp"
#include "tools/process.hpp"

namespace quarrin {
namespace {

namespace fs = std::filesystem;

const std::string kCommit = "git -c user.name=t -c user.email=t@example.com commit -q";

class GitContainment : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quarrin-git-containment-XXXXXX").string();
    root_ = fs::canonical(fs::path(::mkdtemp(pattern.data())));
    // The repository that no tool of the project may read: a committed secret and a change to it.
    sh(root_, "git init -q -b main outside && cd outside && echo 'secret line' > secret.txt && git add secret.txt && " +
                  kCommit + " -m outside && echo 'changed secret' > secret.txt");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs a fixture step in `dir` ($R is the test's root folder); the step must succeed.
  void sh(const fs::path& dir, const std::string& script) {
    auto child = spawn_process(ProcessOptions{"bash", {"-c", script}, dir.string(), StdinMode::null_device,
                                              OutputMode::pipe, OutputMode::pipe, {{"R", root_.string()}}});
    ASSERT_TRUE(child) << child.error().message;
    auto out = capture_output(*child, 1 << 20);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->exit_code, 0) << script << "\n" << out->stderr_bytes;
  }
  ToolCallContext context(const fs::path& project) {
    ToolCallContext c;
    c.project_root = project.string();
    return c;
  }

  fs::path root_;
};

// Each case lays out its own folders below a fresh root; `project` is the folder opened as the
// project. A refused case fails both tools with `refusal` (the folder named is below the root);
// an accepted one shows the project's change and nothing of the outside repository.
TEST_F(GitContainment, a_git_folder_outside_the_project_is_refused_unless_its_record_names_the_project) {
  struct Case {
    const char* name;
    std::string setup;    // run in the root
    std::string project;  // below the root
    std::string refusal;  // empty: the tools work
  } cases[] = {
      {"a .git file naming a repository beside the project",
       "mkdir proj && echo 'gitdir: ../outside/.git' > proj/.git", "proj",
       "the repository's git folder is outside the project: outside/.git"},
      {"a .git file naming the repository of a folder above (a home-folder repository)",
       "git init -q -b main home && cd home && echo 'home secret' > notes.txt && git add notes.txt && " + kCommit +
           " -m home && mkdir -p code/proj && echo 'gitdir: ../../.git' > code/proj/.git",
       "home/code/proj", "the repository's git folder is outside the project: home/.git"},
      {"a .git file naming another work tree's record",
       "cd outside && git worktree add -q ../elsewhere && cd .. && mkdir proj &&"
       " echo \"gitdir: $R/outside/.git/worktrees/elsewhere\" > proj/.git",
       "proj", "the repository's git folder is outside the project: outside/.git/worktrees/elsewhere"},
      {"a git folder inside the project that borrows an outside repository's",
       "mkdir -p proj/store && echo 'ref: refs/heads/main' > proj/store/HEAD &&"
       " echo \"$R/outside/.git\" > proj/store/commondir && echo 'gitdir: store' > proj/.git",
       "proj", "the repository's git folder is outside the project: outside/.git"},
      {"a .git file naming a submodule's git folder of another project",
       "git init -q -b main sup && cd sup && git -c protocol.file.allow=always submodule add -q ../outside sub &&"
       " cd .. && mkdir proj && echo \"gitdir: $R/sup/.git/modules/sub\" > proj/.git",
       "proj", "the repository's work tree is outside the project: sup/sub"},
      {"a linked worktree of a repository outside the project",
       "git init -q -b main main && cd main && echo old > a.txt && git add a.txt && " + kCommit +
           " -m main && git worktree add -q -b wt ../wt && echo new > ../wt/a.txt",
       "wt", ""},
      {"a submodule opened as the project",
       "git init -q -b main lib && cd lib && echo old > a.txt && git add a.txt && " + kCommit +
           " -m lib && cd .. && git init -q -b main sup && cd sup &&"
           " git -c protocol.file.allow=always submodule add -q ../lib sub && " + kCommit +
           " -m sup && echo new > sub/a.txt",
       "sup/sub", ""},
      {"a separate git folder inside the project",
       "mkdir proj && cd proj && git init -q -b main --separate-git-dir=.store && echo old > a.txt &&"
       " git add a.txt && " + kCommit + " -m proj && echo new > a.txt",
       "proj", ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = root_ / ("case-" + std::to_string(index++));
    fs::create_directory(base);
    sh(base, "cp -a \"$R/outside\" outside");
    // The copy's own path, so that its records name it.
    sh(base, "R=\"$PWD\" && " + c.setup);
    fs::path project = base / c.project;
    for (const auto& tool : {git_status_tool, git_diff_tool}) {
      auto result = tool(context(project));
      if (!c.refusal.empty()) {
        EXPECT_FALSE(result) << result->dump();
        if (result) continue;
        std::string expected = c.refusal;
        auto colon = expected.rfind(": ");
        expected = expected.substr(0, colon + 2) + (base / expected.substr(colon + 2)).string();
        EXPECT_EQ(result.error().message, expected);
        continue;
      }
      EXPECT_TRUE(result) << result.error().message;
      if (!result) continue;
      EXPECT_EQ((*result)["exitCode"], 0) << (*result)["stderr"];
      std::string out = (*result)["stdout"];
      EXPECT_TRUE(out.find(" M a.txt\n") != std::string::npos || out.find("\n-old\n+new\n") != std::string::npos)
          << out;
      EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace quarrin
