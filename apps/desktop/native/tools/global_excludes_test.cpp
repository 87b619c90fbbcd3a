// The global excludes file as git reads it, asked once (not once per search) and asked again only
// when a configuration file that git read (an included one too) or the environment that names
// them has changed.
#include "tools/global_excludes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

// The real git's absolute path.
std::string real_git() {
  std::string git = testing::run("command -v git");
  while (!git.empty() && git.back() == '\n') git.pop_back();
  return git;
}

// A git first on PATH that writes the folder of each run as a line to `log`, then runs the real
// one; and a home of the test's own, with no system configuration.
void count_git_runs(ScopedEnvironment& environment, const TempDir& home, const std::string& log) {
  write_file(home.path() / "bin/git", "#!/bin/sh\npwd >>'" + log + "'\nexec '" + real_git() + "' \"$@\"\n");
  ::chmod((home.str() + "/bin/git").c_str(), 0755);
  write_file(log, "");
  environment.set("PATH", home.str() + "/bin:" + std::getenv("PATH"));
  environment.set("HOME", home.str());
  environment.set("XDG_CONFIG_HOME", std::nullopt);
  environment.set("GIT_CONFIG_NOSYSTEM", "1");
  environment.set("GIT_CONFIG_GLOBAL", home.str() + "/gitconfig");
}

TEST(GlobalExcludes, asks_git_again_only_when_a_file_it_read_changes) {
  TempDir home;
  const std::string git = real_git();
  ASSERT_FALSE(git.empty());
  // A git that counts its runs.
  const std::string count = home.str() + "/runs";
  auto runs = [&] { return testing::read_file(count).size(); };

  ScopedEnvironment environment;
  count_git_runs(environment, home, count);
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

// The number of lines of `log` that name a folder under `prefix`, and of all its lines.
std::size_t runs_under(const std::string& log, const std::string& prefix) {
  std::string text = testing::read_file(log);
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.compare(start, prefix.size(), prefix) == 0) ++count;
    start = end + 1;
  }
  return count;
}

TEST(GlobalExcludes, repositories_whose_configuration_never_ends_hold_a_search_once_for_one_bound) {
  // Four nested repositories whose configuration includes a named pipe: git never ends its
  // reading there. A search asks within one bound for all of them together (the first one takes
  // it all); what git did not answer in time stands for a while, so the next searches ask only
  // the ones not asked yet, and then none.
  TempDir home;
  const std::string log = home.str() + "/runs";
  ScopedEnvironment environment;
  count_git_runs(environment, home, log);
  const std::string project = home.str() + "/project";
  ASSERT_EQ(std::system(("'" + real_git() + "' init -q '" + project + "'").c_str()), 0);
  const std::string fifo = home.str() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> read_by_git = {project + "/.git/config", fifo};
  for (int i = 0; i < 4; ++i) {
    const std::string nested = project + "/stuck" + std::to_string(i);
    ASSERT_EQ(std::system(("'" + real_git() + "' init -q '" + nested + "'").c_str()), 0);
    write_file(nested + "/.git/config", "[core]\n\trepositoryformatversion = 0\n[include]\n\tpath = " + fifo + "\n");
    write_file(nested + "/file.txt", "x\n");
    read_by_git.push_back(nested + "/.git/config");
  }
  ASSERT_TRUE(wait_until_settled(read_by_git));
  for (int search = 0; search < 5; ++search) {
    SCOPED_TRACE("search " + std::to_string(search));
    const std::size_t before = runs_under(log, project + "/stuck");
    auto started = std::chrono::steady_clock::now();
    auto found = search_files_tool(project, {{"query", "file"}});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["matches"].size(), 4u);
    // One run that its bound ends, while another one is left to ask; none after that.
    EXPECT_EQ(runs_under(log, project + "/stuck") - before, search < 4 ? 1u : 0u);
    // A bound of its own for each would hold the search for 12 s.
    EXPECT_LT(took, std::chrono::seconds(9));
  }
}

TEST(GlobalExcludes, the_answers_of_a_hundred_nested_repositories_are_kept) {
  TempDir home;
  const std::string log = home.str() + "/runs";
  ScopedEnvironment environment;
  count_git_runs(environment, home, log);
  const std::string project = home.str() + "/project";
  ASSERT_EQ(std::system(("'" + real_git() + "' init -q '" + project + "'").c_str()), 0);
  std::vector<std::string> read_by_git = {project + "/.git/config"};
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(std::system(("'" + real_git() + "' init -q '" + project + "/nested" + std::to_string(i) + "'").c_str()), 0);
    read_by_git.push_back(project + "/nested" + std::to_string(i) + "/.git/config");
  }
  ASSERT_TRUE(wait_until_settled(read_by_git));
  // One walk asks within one bound, so a slow machine may leave some repositories to the next
  // walks; each is asked once all the same, and once all are answered no walk asks again.
  std::size_t runs = 0;
  for (int search = 0; search < 30 && runs < 101; ++search) {
    ASSERT_TRUE(search_files_tool(project, {{"query", "x"}}));
    std::size_t now = runs_under(log, project);
    ASSERT_GT(now, runs) << "a walk that asked nothing while repositories were left unasked";
    runs = now;
  }
  EXPECT_EQ(runs, 101u);
  for (int search = 0; search < 3; ++search) ASSERT_TRUE(search_files_tool(project, {{"query", "x"}}));
  EXPECT_EQ(runs_under(log, project), 101u);
}

TEST(GlobalExcludes, an_included_file_that_appears_later_is_read) {
  // The repository's configuration includes files that do not exist yet, by a path relative to
  // it, by one from the home folder and under a condition; each, once written, sets the value.
  TempDir home;
  const std::string log = home.str() + "/runs";
  ScopedEnvironment environment;
  count_git_runs(environment, home, log);
  const std::string repository = home.str() + "/repository";
  ASSERT_EQ(std::system(("'" + real_git() + "' init -q '" + repository + "'").c_str()), 0);
  write_file(repository + "/.git/config", "[core]\n\trepositoryformatversion = 0\n[include]\n\tpath = ../relative.cfg\n"
                                          "\tpath = ~/home.cfg\n[includeIf \"gitdir:" + repository + "/\"]\n\tpath = " +
                                          home.str() + "/conditional.cfg\n");
  ASSERT_TRUE(wait_until_settled({repository + "/.git/config"}));
  EXPECT_EQ(global_excludes_path(repository), home.str() + "/.config/git/ignore");
  // In the order git reads them, so that each one written decides the value.
  struct Case {
    std::string file, value;
  } cases[] = {
      {repository + "/relative.cfg", "/x/relative"},
      {home.str() + "/home.cfg", "/x/home"},
      {home.str() + "/conditional.cfg", "/x/conditional"},
  };
  for (const auto& c : cases) {
    write_file(c.file, "[core]\n\texcludesFile = " + c.value + "\n");
    EXPECT_EQ(global_excludes_path(repository), c.value) << c.file;
  }
}

TEST(GlobalExcludes, git_that_cannot_be_started_for_want_of_descriptors_leaves_no_guess_behind) {
  // The configuration names an excludes file that ignores none of the project's files, while
  // git's default place, which it does not read then, ignores every ".txt" file. A process short
  // of descriptors (another task's child processes and connections hold them) can walk the tree
  // but cannot start git: the search must fail rather than answer by the default place, and the
  // next one, with descriptors to spare, must ask git and find both files.
  TempDir home;
  const std::string project = home.str() + "/project";
  ASSERT_EQ(std::system(("'" + real_git() + "' init -q '" + project + "'").c_str()), 0);
  write_file(project + "/needle.txt", "needle\n");
  write_file(project + "/sub/needle.txt", "needle\n");
  write_file(home.path() / "xdg/git/ignore", "*.txt\n");
  write_file(home.path() / "configured-ignore", "*.never\n");
  write_file(home.path() / "gitconfig", "[core]\n\texcludesFile = " + home.str() + "/configured-ignore\n");
  for (int spare = 1; spare <= 16; ++spare) {
    for (const char* tool : {"search_files", "search_text"}) {
      SCOPED_TRACE(std::string(tool) + " with spare descriptors: " + std::to_string(spare));
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::setenv("HOME", home.str().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.str() + "/xdg").c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", (home.str() + "/gitconfig").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        auto search = [&] {
          const Json arguments{{"query", "needle"}};
          return std::string(tool) == "search_files" ? search_files_tool(project, arguments)
                                                     : search_text_tool(project, arguments);
        };
        // Every free number up to the highest one in use is taken, so that exactly `spare` are
        // left however the runner left this process's descriptors.
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
          highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        std::vector<int> fillers;
        for (int filler; (filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && filler < highest;) {
          fillers.push_back(filler);
        }
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit limit{static_cast<rlim_t>(highest + 1 + spare), saved.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        auto short_of_descriptors = search();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        for (int filler : fillers) ::close(filler);
        auto with_descriptors = search();
        if (short_of_descriptors && (*short_of_descriptors)["matches"].size() != 2) ::_exit(2);
        ::_exit(!with_descriptors ? 3 : (*with_descriptors)["matches"].size() != 2 ? 4 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_NE(WEXITSTATUS(status), 2) << "answered short of descriptors without the files";
      EXPECT_NE(WEXITSTATUS(status), 3) << "failed with descriptors to spare";
      EXPECT_NE(WEXITSTATUS(status), 4) << "answered without the files after a search short of descriptors";
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

}  // namespace
}  // namespace quarrin
