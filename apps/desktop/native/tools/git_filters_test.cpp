// No filter driver runs through the read-only git tools, the user's and the system's included:
// a driver that the user installed (git-lfs) obeys settings of the repository, which may name any
// program. Each case has a temporary home and system configuration of its own; a marker program
// leaves a file behind when it runs, and plain git is shown to run it first.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tools/git.hpp"
#include "tools/git_tools.hpp"
#include "tools/process.hpp"

namespace quarrin {
namespace {

namespace fs = std::filesystem;

// Sets a variable of the application's environment for the test's while, and puts back the old
// value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

class GitFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quarrin-git-filters-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
    marker_ = root_ / "marker.sh";
    std::ofstream(marker_) << "#!/bin/sh\ntouch \"" << root_.string() << "/ran-$1\"\ncat\n";
    fs::permissions(marker_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs a fixture step in `dir` ($M is the marker program); the step must succeed.
  void sh(const fs::path& dir, const std::string& script) {
    auto child = spawn_process(ProcessOptions{"bash", {"-c", script}, dir.string(), StdinMode::null_device,
                                              OutputMode::pipe, OutputMode::pipe, {{"M", marker_.string()}}});
    ASSERT_TRUE(child) << child.error().message;
    auto out = capture_output(*child, 1 << 20);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->exit_code, 0) << script << "\n" << out->stderr_bytes;
  }
  std::vector<std::string> markers() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("ran-")) found.push_back(name);
    }
    return found;
  }
  void clear_markers() {
    for (const auto& name : markers()) fs::remove(root_ / name);
  }
  ToolCallContext context(const fs::path& project) {
    ToolCallContext c;
    c.project_root = project.string();
    return c;
  }

  fs::path root_, marker_;
};

TEST_F(GitFilters, no_filter_driver_runs_not_even_the_user_s_or_the_system_s) {
  const std::string commit = "git -c user.name=t -c user.email=t@example.com commit -q -m init";
  struct Case {
    const char* name;
    std::string configure;  // run in the home folder: the user's and the system's settings
    std::string repository;  // run in the new repository before its first commit
  } cases[] = {
      {"git-lfs installed in the user's configuration, with an extension the repository sets",
       "git lfs install >/dev/null",
       "echo '*.bin filter=lfs diff=lfs merge=lfs -text' > .gitattributes &&"
       " git config lfs.extension.mark.clean \"$M lfs-clean %f\" && git config lfs.extension.mark.smudge \"$M lfs-smudge %f\""
       " && git config lfs.extension.mark.priority 0"},
      {"a filter of the user's own configuration",
       "git config --global filter.mine.clean \"$M global\" && git config --global filter.mine.required true",
       "echo '*.bin filter=mine' > .gitattributes"},
      {"a required filter of the system's configuration",
       " git config --file \"$GIT_CONFIG_SYSTEM\" filter.sys.clean \"$M system\" &&"
       " git config --file \"$GIT_CONFIG_SYSTEM\" filter.sys.required true",
       "echo '*.bin filter=sys' > .gitattributes"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = root_ / ("case-" + std::to_string(index++));
    fs::path home = base / "home";
    fs::path repo = base / "repo";
    fs::create_directories(home);
    fs::create_directories(repo);
    std::ofstream(base / "system.cfg").flush();
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv xdg_env("XDG_CONFIG_HOME", (home / ".config").string());
    ScopedEnv global_env("GIT_CONFIG_GLOBAL", std::nullopt);
    ScopedEnv system_env("GIT_CONFIG_SYSTEM", (base / "system.cfg").string());
    ScopedEnv nosystem_env("GIT_CONFIG_NOSYSTEM", std::nullopt);
    sh(home, c.configure);
    sh(repo, "git init -q -b main . && " + c.repository + " && echo one > f.bin && git add .gitattributes f.bin && " +
                 commit + " && echo two >> f.bin");
    // The fixture is live: plain git runs the marker for the changed file.
    clear_markers();
    sh(repo, "git status --short >/dev/null 2>&1; git diff >/dev/null 2>&1; true");
    EXPECT_FALSE(markers().empty()) << "plain git ran no marker";
    clear_markers();
    sh(repo, "touch -d '2035-01-01 00:00' f.bin");

    auto status = git_status_tool(context(repo));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ((*status)["exitCode"], 0) << (*status)["stderr"];
    EXPECT_EQ((*status)["stdout"], "## main\n M f.bin\n") << (*status)["stderr"];
    auto diff = git_diff_tool(context(repo));
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ((*diff)["exitCode"], 0) << (*diff)["stderr"];
    EXPECT_NE((*diff)["stdout"].get<std::string>().find("diff --git a/f.bin b/f.bin\n"), std::string::npos)
        << (*diff)["stdout"];
    EXPECT_EQ(markers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quarrin
