// The global excludes file as git reads it, asked once (not once per search) and asked again only
// when a configuration file that git read (an included one too) or the environment that names
// them has changed.
#include "tools/global_excludes.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include "tools/file_tools.hpp"
#include "tools/search_text.hpp"
#include "tools/test_files.hpp"

namespace quarrin {
namespace {

using testing::TempDir;
using testing::write_file;

// Sets environment variables for the test's length and puts back what was there.
class ScopedEnvironment {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Waits (up to 30 s) until each of `paths` that exists was last changed more than a second ago
// by the wall clock, as the answer's files must be for it to be kept; false when one never was.
bool wait_until_settled(const std::vector<std::string>& paths) {
  auto older_than_a_second = [](const timespec& then) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (now.tv_sec - then.tv_sec) * 1000000000LL + (now.tv_nsec - then.tv_nsec) > 1100000000LL;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool settled = true;
    for (const auto& path : paths) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) continue;
      settled = settled && older_than_a_second(info.st_mtim) && older_than_a_second(info.st_ctim);
    }
    if (settled) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(GlobalExcludes, asks_git_again_only_when_a_file_it_read_changes) {
  TempDir home;
  std::string git = testing::run("command -v git");
  while (!git.empty() && git.back() == '\n') git.pop_back();
  ASSERT_FALSE(git.empty());
  // A git that counts its runs.
  const std::string count = home.str() + "/runs";
  write_file(home.path() / "bin/git", "#!/bin/sh\necho run >>'" + count + "'\nexec '" + git + "' \"$@\"\n");
  ::chmod((home.str() + "/bin/git").c_str(), 0755);
  auto runs = [&] { return testing::read_file(count).size(); };

  ScopedEnvironment environment;
  environment.set("PATH", home.str() + "/bin:" + std::getenv("PATH"));
  environment.set("HOME", home.str());
  environment.set("XDG_CONFIG_HOME", std::nullopt);
  environment.set("GIT_CONFIG_NOSYSTEM", "1");
  environment.set("GIT_CONFIG_GLOBAL", home.str() + "/gitconfig");
  const std::string repository = home.str() + "/repository";
  ASSERT_EQ(std::system(("'" + git + "' init -q '" + repository + "'").c_str()), 0);

  // Every file that git reads here: the answer is kept only once they have settled.
  const std::vector<std::string> read_by_git = {home.str() + "/gitconfig", home.str() + "/included",
                                                repository + "/.git/config"};
  write_file(home.path() / "gitconfig", "[core]\n\texcludesFile = /x/one\n");
  ASSERT_TRUE(wait_until_settled(read_by_git));
  EXPECT_EQ(global_excludes_path(repository), "/x/one");
  const auto asked = runs();
  EXPECT_GT(asked, 0u);
  EXPECT_EQ(global_excludes_path(repository), "/x/one");
  EXPECT_EQ(runs(), asked);
  // Nor does a search start git of its own.
  write_file(repository + "/a.txt", "text\n");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(search_files_tool(repository, {{"query", "a"}}));
    ASSERT_TRUE(search_text_tool(repository, {{"query", "text"}}));
  }
  EXPECT_EQ(runs(), asked);

  // The same size, another value.
  write_file(home.path() / "gitconfig", "[core]\n\texcludesFile = /x/two\n");
  EXPECT_EQ(global_excludes_path(repository), "/x/two");

  // A value in an included file, changed there.
  write_file(home.path() / "gitconfig", "[include]\n\tpath = included\n");
  write_file(home.path() / "included", "[core]\n\texcludesFile = ~/three\n");
  ASSERT_TRUE(wait_until_settled(read_by_git));
  EXPECT_EQ(global_excludes_path(repository), home.str() + "/three");
  const auto asked_again = runs();
  EXPECT_EQ(global_excludes_path(repository), home.str() + "/three");
  EXPECT_EQ(runs(), asked_again);
  write_file(home.path() / "included", "[core]\n\texcludesFile = relative/four\n");
  EXPECT_EQ(global_excludes_path(repository), "relative/four");

  // The repository's own setting, over the global one; then none at all, and git's default
  // place, which moves with XDG_CONFIG_HOME.
  ASSERT_EQ(std::system(("'" + git + "' -C '" + repository + "' config core.excludesFile /x/local").c_str()), 0);
  EXPECT_EQ(global_excludes_path(repository), "/x/local");
  ASSERT_EQ(std::system(("'" + git + "' -C '" + repository + "' config --unset core.excludesFile").c_str()), 0);
  write_file(home.path() / "included", "");
  EXPECT_EQ(global_excludes_path(repository), home.str() + "/.config/git/ignore");
  environment.set("XDG_CONFIG_HOME", home.str() + "/xdg");
  EXPECT_EQ(global_excludes_path(repository), home.str() + "/xdg/git/ignore");
}

}  // namespace
}  // namespace quarrin
