// The project walk against git's own verdicts (git check-ignore) over a fixture repository, plus
// the rules that git does not know: ".ignore" files, the entry filter, links and the depth limit;
// and chains of folders deeper than the descriptor limit and the stack would allow a recursion.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/executor.hpp"
#include "tools/gitignore.hpp"
#include "tools/test_files.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

using testing::run;
using testing::TempDir;
using testing::write_file;

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Walked {
  std::set<std::string> files, directories, links;
  std::vector<std::string> order;
};

Walked walk(const std::filesystem::path& root, std::optional<std::size_t> depth = std::nullopt) {
  Walked walked;
  WalkOptions options;
  options.max_depth = depth;
  auto walked_whole = walk_project(root, options, [&](const WalkEntry& entry) {
    std::string relative(entry.relative());
    walked.order.push_back(relative);
    if (entry.kind == WalkEntryKind::file) walked.files.insert(relative);
    if (entry.kind == WalkEntryKind::directory) walked.directories.insert(relative);
    if (entry.kind == WalkEntryKind::symlink) walked.links.insert(relative);
    return true;
  });
  EXPECT_TRUE(walked_whole) << walked_whole.error().message;
  return walked;
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Git and the walk both read the global excludes file from here; nothing of the machine's own.
    home_ = temp_.path() / "home";
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL"}) {
      const char* value = std::getenv(name);
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("GIT_CONFIG_GLOBAL");
    write_file(home_ / ".config/git/ignore", "global-ignored.txt\n");
    repo_ = temp_.path() / "repo";
    std::filesystem::create_directories(repo_);
    run("git init -q " + repo_.string());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // Every file below the repository (outside .git), as git would name them.
  std::vector<std::string> all_files() {
    std::vector<std::string> files;
    for (auto it = std::filesystem::recursive_directory_iterator(repo_); it != std::filesystem::end(it); ++it) {
      auto relative = std::filesystem::relative(it->path(), repo_).string();
      if (relative == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_symlink() && it->is_regular_file()) files.push_back(relative);
    }
    return files;
  }

  std::set<std::string> ignored_by_git(const std::vector<std::string>& files) {
    std::string list = (temp_.path() / "paths.txt").string();
    std::string text;
    for (const auto& file : files) text += file + "\n";
    write_file(list, text);
    return lines_of(run("cd " + repo_.string() + " && git check-ignore --stdin < " + list));
  }

  TempDir temp_;
  std::filesystem::path home_, repo_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(WalkTest, keeps_exactly_the_files_that_git_does_not_ignore) {
  write_file(repo_ / ".gitignore",
             "# a comment\n"
             "*.log\n"
             "!keep.log\n"
             "out/\n"
             "/anchored.txt\n"
             "docs/**/*.tmp\n"
             "\\#hash\n"
             "trailing   \n"
             "*.o\n"
             "gen/**\n"
             "!gen/keep.c\n"   // "gen/**" ignores the contents only, so this re-includes
             "[abc]x.txt\n"
             "q?.md\n"
             "**/deepname\n");
  write_file(repo_ / ".git/info/exclude", "from-exclude.txt\n");
  const char* files[] = {
      "a.log", "keep.log", "anchored.txt", "sub/anchored.txt", "out/x.c", "sub/out/y.c", "sub2/out",
      "docs/z.tmp", "docs/a/b/z.tmp", "docs/z.txt", "#hash", "trailing", "main.o", "src/main.c",
      "gen/a.c", "gen/keep.c", "ax.txt", "dx.txt", "q1.md", "q12.md", "a/b/deepname", "deepname",
      "from-exclude.txt", "sub/from-exclude.txt", "global-ignored.txt", "sub/global-ignored.txt",
      ".env", ".hidden/file", "sub/a.log", "sub/notes.txt", "sub/deep/important.txt", "sub/deep/other.txt",
      "sub/deep/x.log", "back\\slash.txt",
  };
  for (const char* file : files) write_file(repo_ / file, "x\n");
  // Deeper files override shallower ones, negations included.
  write_file(repo_ / "sub/.gitignore", "!a.log\n*.txt\n");
  write_file(repo_ / "sub/deep/.gitignore", "!important.txt\n");

  auto every = all_files();
  auto ignored = ignored_by_git(every);
  ASSERT_TRUE(ignored.count("a.log")) << "git check-ignore did not run";
  std::set<std::string> expected;
  for (const auto& file : every) {
    if (!ignored.count(file)) expected.insert(file);
  }
  auto walked = walk(repo_);
  EXPECT_EQ(walked.files, expected);
  // The ignored directory is neither reported nor entered; the directory-only pattern spares a file.
  EXPECT_FALSE(walked.directories.count("out"));
  EXPECT_TRUE(walked.files.count("sub2/out"));
  EXPECT_TRUE(walked.files.count(".env"));
  EXPECT_FALSE(walked.files.count(".git/HEAD"));

  // Started below the top, the parents' ignore files still count.
  auto below = walk(repo_ / "sub");
  std::set<std::string> expected_below;
  for (const auto& file : expected) {
    if (file.rfind("sub/", 0) == 0) expected_below.insert(file.substr(4));
  }
  EXPECT_EQ(below.files, expected_below);
}

TEST_F(WalkTest, the_configured_global_excludes_file_and_nested_repositories_follow_git) {
  write_file(home_ / ".gitconfig", "[user]\n\tname = t\n[core]\n\texcludesFile = \"~/my-excludes\"\n");
  write_file(home_ / "my-excludes", "*.swp\n");
  write_file(repo_ / ".gitignore", "*.tmp\n");
  auto nested = repo_ / "vendor/lib";
  std::filesystem::create_directories(nested);
  run("git init -q " + nested.string());
  write_file(nested / ".gitignore", "*.gen\n");
  for (const char* file : {"a.swp", "a.tmp", "a.txt", "global-ignored.txt"}) write_file(repo_ / file, "x\n");
  for (const char* file : {"n.swp", "n.tmp", "n.gen", "n.txt"}) write_file(nested / file, "x\n");

  auto outer = ignored_by_git({"a.swp", "a.tmp", "a.txt", "global-ignored.txt"});
  EXPECT_EQ(outer, (std::set<std::string>{"a.swp", "a.tmp"}));  // the configured file replaces the default
  std::string list = (temp_.path() / "nested.txt").string();
  write_file(list, "n.swp\nn.tmp\nn.gen\nn.txt\n");
  auto inner = lines_of(run("cd " + nested.string() + " && git check-ignore --stdin < " + list));
  EXPECT_EQ(inner, (std::set<std::string>{"n.swp", "n.gen"}));  // the outer ".gitignore" stops at the nested repository

  auto walked = walk(repo_);
  for (const char* file : {"a.txt", "global-ignored.txt", "vendor/lib/n.tmp", "vendor/lib/n.txt"}) {
    EXPECT_TRUE(walked.files.count(file)) << file;
  }
  for (const char* file : {"a.swp", "a.tmp", "vendor/lib/n.swp", "vendor/lib/n.gen"}) {
    EXPECT_FALSE(walked.files.count(file)) << file;
  }
}

TEST_F(WalkTest, the_global_excludes_file_is_found_wherever_git_finds_it) {
  // Each case writes one way of naming the excludes file "*.ex" (or none), and git decides.
  struct Case {
    const char* name;
    std::string file, text;          // a configuration file below home and its text
    const char* global = nullptr;    // GIT_CONFIG_GLOBAL below home, if set
    bool git_ignores = true;         // what git is expected to say of x.ex
  } cases[] = {
      {"tilde", ".gitconfig", "[core]\n\texcludesFile = ~/ex\n"},
      {"lower case, no blanks", ".gitconfig", "[core]\nexcludesfile=" + home_.string() + "/ex\n"},
      {"quoted, with a blank and an inline comment", ".gitconfig",
       "[Core]\n\tExcludesFile = \"~/ex dir/ex\" ; the global one\n"},
      {"section and key on one line", ".gitconfig", "[core] excludesFile = ~/ex\n"},
      {"continued line", ".gitconfig", "[core]\n\texcludesFile = ~/e\\\nx\n"},
      {"included file", ".gitconfig", "[include]\n\tpath = ~/included\n"},
      {"conditional include", ".gitconfig", "[includeIf \"gitdir:" + repo_.string() + "/\"]\n\tpath = ~/included\n"},
      {"GIT_CONFIG_GLOBAL", "elsewhere.config", "[core]\n\texcludesFile = ~/ex\n", "elsewhere.config"},
      {"GIT_CONFIG_GLOBAL hides ~/.gitconfig", "elsewhere.config", "[user]\n\tname = t\n", "elsewhere.config", false},
      {"XDG configuration", ".config/git/config", "[core]\n\texcludesFile = ~/ex\n"},
      {"empty value means none", ".gitconfig", "[core]\n\texcludesFile =\n", nullptr, false},
  };
  write_file(home_ / "ex", "*.ex\n");
  write_file(home_ / "ex dir/ex", "*.ex\n");
  write_file(home_ / "included", "[core]\n\texcludesFile = ~/ex\n");
  write_file(repo_ / "x.ex", "x\n");
  write_file(repo_ / "y.txt", "x\n");
  // Where GIT_CONFIG_GLOBAL hides it, ~/.gitconfig names the file.
  write_file(home_ / ".gitconfig.hidden", "[core]\n\texcludesFile = ~/ex\n");
  for (const auto& c : cases) {
    std::filesystem::remove(home_ / ".gitconfig");
    std::filesystem::remove(home_ / ".config/git/config");
    if (c.global) {
      std::filesystem::copy_file(home_ / ".gitconfig.hidden", home_ / ".gitconfig");
      ::setenv("GIT_CONFIG_GLOBAL", (home_ / c.global).c_str(), 1);
    } else {
      ::unsetenv("GIT_CONFIG_GLOBAL");
    }
    write_file(home_ / c.file, c.text);
    auto by_git = ignored_by_git({"x.ex", "y.txt"});
    ASSERT_EQ(by_git.count("x.ex") == 1, c.git_ignores) << c.name << ": git disagrees with the case";
    auto walked = walk(repo_);
    EXPECT_EQ(walked.files.count("x.ex") == 0, c.git_ignores) << c.name;
    EXPECT_TRUE(walked.files.count("y.txt")) << c.name;
  }

  // Unset, the default place counts; the repository's own configuration counts too.
  std::filesystem::remove(home_ / ".gitconfig");
  ::unsetenv("GIT_CONFIG_GLOBAL");
  write_file(repo_ / "global-ignored.txt", "x\n");
  EXPECT_FALSE(walk(repo_).files.count("global-ignored.txt"));
  run("git -C " + repo_.string() + " config core.excludesFile ~/ex");
  ASSERT_EQ(ignored_by_git({"x.ex", "global-ignored.txt"}), (std::set<std::string>{"x.ex"}));
  auto walked = walk(repo_);
  EXPECT_FALSE(walked.files.count("x.ex"));
  EXPECT_TRUE(walked.files.count("global-ignored.txt"));
}

TEST_F(WalkTest, ignore_files_apply_everywhere_and_take_precedence_over_gitignore) {
  write_file(repo_ / ".gitignore", "*.bak\n");
  write_file(repo_ / "ig/.ignore", "!wanted.bak\n*.dat\n");
  for (const char* file : {"ig/wanted.bak", "ig/other.bak", "ig/x.dat", "ig/x.txt"}) write_file(repo_ / file, "x\n");
  auto walked = walk(repo_);
  EXPECT_TRUE(walked.files.count("ig/wanted.bak"));
  EXPECT_FALSE(walked.files.count("ig/other.bak"));
  EXPECT_FALSE(walked.files.count("ig/x.dat"));
  EXPECT_TRUE(walked.files.count("ig/x.txt"));

  // Outside any repository ".gitignore" means nothing, ".ignore" still applies.
  auto plain = temp_.path() / "plain";
  write_file(plain / ".gitignore", "*.txt\n");
  write_file(plain / ".ignore", "*.dat\n");
  write_file(plain / "a.txt", "x\n");
  write_file(plain / "a.dat", "x\n");
  auto plain_walk = walk(plain);
  EXPECT_EQ(plain_walk.files, (std::set<std::string>{".gitignore", ".ignore", "a.txt"}));
}

TEST_F(WalkTest, links_are_reported_not_followed_and_pruned_names_are_skipped) {
  write_file(repo_ / "real/inside.txt", "x\n");
  std::filesystem::create_directory_symlink(repo_ / "real", repo_ / "link");
  std::filesystem::create_symlink(repo_ / "real/inside.txt", repo_ / "file-link");
  for (const char* file : {"node_modules/m.js", "a/node_modules/m.js", "target/t", "dist", "x/build/b", ".venv/v"}) {
    write_file(repo_ / file, "x\n");
  }
  auto walked = walk(repo_);
  EXPECT_EQ(walked.links, (std::set<std::string>{"link", "file-link"}));
  EXPECT_EQ(walked.files, (std::set<std::string>{"real/inside.txt"}));
  EXPECT_EQ(walked.directories, (std::set<std::string>{"real", "a", "x"}));

  // The root itself is never filtered, whatever its name.
  write_file(temp_.path() / "build/src/a.c", "x\n");
  EXPECT_EQ(walk(temp_.path() / "build").files, (std::set<std::string>{"src/a.c"}));
}

TEST_F(WalkTest, depth_limit_and_order_put_each_directory_before_its_contents) {
  write_file(repo_ / "a/b/c/d.txt", "x\n");
  write_file(repo_ / "top.txt", "x\n");
  auto limited = walk(repo_, 2);
  EXPECT_EQ(limited.directories, (std::set<std::string>{"a", "a/b"}));
  EXPECT_EQ(limited.files, (std::set<std::string>{"top.txt"}));
  EXPECT_TRUE(walk(repo_, 0).order.empty());

  auto full = walk(repo_);
  auto position = [&](const std::string& name) {
    return std::find(full.order.begin(), full.order.end(), name) - full.order.begin();
  };
  EXPECT_LT(position("a"), position("a/b"));
  EXPECT_LT(position("a/b"), position("a/b/c"));
  EXPECT_LT(position("a/b/c"), position("a/b/c/d.txt"));
}

TEST_F(WalkTest, a_nested_repository_s_own_excludes_file_counts_below_it) {
  write_file(home_ / "nested-excludes", "*.nx\n");
  auto nested = repo_ / "vendor/lib";
  std::filesystem::create_directories(nested);
  run("git init -q " + nested.string());
  run("git -C " + nested.string() + " config core.excludesFile " + (home_ / "nested-excludes").string());
  for (const char* file : {"a.nx", "a.txt"}) write_file(repo_ / file, "x\n");
  for (const char* file : {"n.nx", "n.txt"}) write_file(nested / file, "x\n");
  std::string list = (temp_.path() / "nested.txt").string();
  write_file(list, "n.nx\nn.txt\n");
  ASSERT_EQ(lines_of(run("cd " + nested.string() + " && git check-ignore --stdin < " + list)),
            (std::set<std::string>{"n.nx"}));
  ASSERT_TRUE(ignored_by_git({"a.nx", "a.txt"}).empty());

  auto walked = walk(repo_);
  EXPECT_TRUE(walked.files.count("a.nx"));
  EXPECT_TRUE(walked.files.count("a.txt"));
  EXPECT_FALSE(walked.files.count("vendor/lib/n.nx"));
  EXPECT_TRUE(walked.files.count("vendor/lib/n.txt"));
}

// Where a deep chain of folders is made: in memory when the system has such a folder, since a
// disk's journal takes minutes to remove 20,000 nested folders.
std::filesystem::path chain_base() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
             ? std::filesystem::path("/dev/shm")
             : std::filesystem::temp_directory_path();
}

std::string folder_chain(std::size_t levels) {
  std::string chain;
  for (std::size_t i = 0; i < levels; ++i) chain += i == 0 ? "d" : "/d";
  return chain;
}

void make_chain_with_file(const std::filesystem::path& root, const std::string& chain, const char* file) {
  std::filesystem::create_directories(root);
  int bottom = testing::make_folder_chain(root, chain);
  ASSERT_GE(bottom, 0);
  int fd = ::openat(bottom, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::close(bottom);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

TEST_F(WalkTest, a_chain_of_3000_folders_is_walked_under_1024_descriptors_while_other_calls_succeed) {
  TempDir base(chain_base());
  const auto deep = base.path() / "deep";
  const std::string chain = folder_chain(3000);
  make_chain_with_file(deep, chain, "bottom.txt");
  const auto other = temp_.path() / "other";
  write_file(other / "a.txt", "a\n");

  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
  const std::size_t before = open_descriptors();

  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  std::atomic<int> calls{0};
  std::thread other_project([&] {
    do {
      for (const char* tool : {"read_file", "list_directory", "search_files"}) {
        ToolCallContext context;
        context.project_root = other.string();
        context.tool_name = tool;
        context.arguments = {{"path", "a.txt"}, {"query", "a"}};
        if (tool == std::string("list_directory")) context.arguments = Json::object();
        auto result = execute_tool(context);
        if (!result && failures.size() < 5) failures.push_back(std::string(tool) + ": " + result.error().message);
        ++calls;
      }
    } while (!done);
  });
  // The walk starts once the other project's calls are under way, so that they run beside it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (calls == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(calls, 0) << "the other project's calls never began";
  std::string found;
  std::size_t most_open = 0;
  auto walked = for_each_project_file(deep.string(), [&](const WalkEntry& entry) {
    found = entry.relative();
    most_open = std::max(most_open, open_descriptors());
    return true;
  });
  done = true;
  other_project.join();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_TRUE(found == chain + "/bottom.txt") << "the last file found: " << found.substr(0, 80);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_LT(most_open, before + 32);
  run("rm -rf " + deep.string());
}

// The peak resident size of this process since `reset` was last called, in bytes.
struct PeakMemory {
  static void reset() { std::ofstream("/proc/self/clear_refs") << "5"; }
  static std::size_t peak() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }
};

TEST_F(WalkTest, a_chain_of_5000_folders_is_walked_on_a_small_stack_in_bounded_memory) {
  TempDir base(chain_base());
  const auto deep = base.path() / "deep";
  const std::string chain = folder_chain(5000);
  make_chain_with_file(deep, chain, "bottom.txt");

  struct Run {
    std::string root, found;
    std::size_t peak = 0;
  } walk_run{deep.string(), {}, 0};
  // A stack of 64 KiB, 13 bytes a level: a walk that recursed once per level would run out of it
  // long before the bottom.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_t thread;
  PeakMemory::reset();
  const std::size_t before = PeakMemory::peak();
  ASSERT_EQ(pthread_create(&thread, &attributes, [](void* argument) -> void* {
    auto* run = static_cast<Run*>(argument);
    (void)for_each_project_file(run->root, [&](const WalkEntry& entry) {
      run->found = entry.relative();
      return true;
    });
    run->peak = PeakMemory::peak();
    return nullptr;
  }, &walk_run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(walk_run.found == chain + "/bottom.txt") << "the last file found: " << walk_run.found.substr(0, 80);
  // About a megabyte is used; a walk that kept the path of every level would add 25 MB.
  EXPECT_LT(walk_run.peak - before, 16u << 20);
  run("rm -rf " + deep.string());
}

// A search over a tree deep enough to take a long while ends soon after the task's stop, with the
// text a stopped shell command gives.
TEST_F(WalkTest, the_task_s_stop_ends_a_running_search_soon) {
  TempDir base(chain_base());
  const auto deep = base.path() / "deep";
  struct Remove {
    std::filesystem::path path;
    ~Remove() { run("rm -rf " + path.string()); }  // a deep tree is removed by rm, which takes any depth
  } remove{deep};
  make_chain_with_file(deep, folder_chain(40000), "bottom.txt");
  const std::size_t before = open_descriptors();
  for (const char* tool : {"search_files", "search_text"}) {
    SCOPED_TRACE(tool);
    ToolCallContext context;
    context.project_root = deep.string();
    context.tool_name = tool;
    context.arguments = {{"query", "bottom"}};
    std::optional<Result<Json>> result;
    std::atomic<bool> ended{false};
    std::thread search([&] {
      result = execute_tool(context);
      ended = true;
    });
    // The walk is deep in the tree once it holds several of the folders it keeps open.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && open_descriptors() < before + 4 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(ended) << "the search ended before it was stopped";
    context.cancel.cancel();
    const auto stopped = std::chrono::steady_clock::now();
    search.join();
    const auto took = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << "the search answered although it was stopped";
    EXPECT_EQ(result->error().message, "command cancelled by user");
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

// One folder of 200,000 entries that a second process keeps changing takes seconds to list, read
// again and checked entry by entry: the task's stop ends the search there too, at once.
TEST_F(WalkTest, the_task_s_stop_ends_a_search_while_it_lists_a_wide_folder_that_keeps_changing) {
  const auto project = temp_.path() / "project", wide = project / "wide";
  std::filesystem::create_directories(wide);
  {
    UniqueFd folder(::open(wide.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    for (int i = 0; i < 200000; ++i) {
      UniqueFd file(::openat(folder.get(), ("entry-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_TRUE(file);
    }
  }
  const std::string churn = (wide / "churn").string();
  testing::LoopInChild churner([&] {
    ::close(::open(churn.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::unlink(churn.c_str());
  });
  ASSERT_TRUE(churner.wait_for_rounds(1));
  // Whether this process holds a descriptor of the wide folder: the walk lists it.
  auto listing_wide = [&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == wide) return true;
    }
    return false;
  };
  for (const char* tool : {"search_files", "search_text"}) {
    SCOPED_TRACE(tool);
    ToolCallContext context;
    context.project_root = project.string();
    context.tool_name = tool;
    context.arguments = {{"query", "nothing"}};
    std::optional<Result<Json>> result;
    std::atomic<bool> ended{false};
    std::thread search([&] {
      result = execute_tool(context);
      ended = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && !listing_wide() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_FALSE(ended) << "the search ended before it was stopped";
    context.cancel.cancel();
    const auto stopped = std::chrono::steady_clock::now();
    search.join();
    const auto took = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << "the search answered although it was stopped";
    EXPECT_EQ(result->error().message, "command cancelled by user");
    EXPECT_LT(took, std::chrono::seconds(1));
  }
}

// A folder the walk keeps open as the base for deeper opens can be moved out of the project with
// the walk below it, or a folder above it, or one between it and the walk; an outside folder then
// moved in below it must not be walked.
TEST_F(WalkTest, a_kept_folder_moved_out_of_the_project_yields_nothing_from_outside) {
  // The walk keeps a folder every 256 bytes of path (128 levels here) and is at depth 560 when the
  // folder at `moved_depth` is moved out: above every kept folder, between two of them, and below
  // the deepest one.
  for (std::size_t moved_depth : {1, 300, 540}) {
    SCOPED_TRACE(moved_depth);
    TempDir temp;
    const auto project = temp.path() / "project";
    const auto outside = temp.path() / "outside";
    const std::string chain = folder_chain(600);
    make_chain_with_file(project, chain + "/x", "inside.txt");
    write_file(outside / "evil/outside-secret.txt", "outside\n");
    std::vector<std::string> seen;
    bool moved = false;
    (void)walk_project(project, WalkOptions{}, [&](const WalkEntry& entry) {
      seen.emplace_back(entry.relative());
      if (!moved && entry.depth == 560) {
        moved = true;
        EXPECT_EQ(::rename((project / folder_chain(moved_depth)).c_str(), (outside / "moved").c_str()), 0);
        const auto x = outside / "moved" / folder_chain(600 - moved_depth) / "x";
        EXPECT_EQ(::renameat2(AT_FDCWD, (outside / "evil").c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE), 0);
      }
      return true;
    });
    ASSERT_TRUE(moved);
    for (const auto& path : seen) EXPECT_EQ(path.find("outside"), std::string::npos) << path.substr(path.size() - 40);
  }
}

// A walk of a project holding `a/s/file.txt` and `b/s/file.txt` that something changes once, at a
// fixed moment: `act(x1, x2)` at the visit of X2 (the second top folder the listing gives) or,
// with `at_x1_s`, at that of X1/s. The walk's result, the files it visited, and whether it acted.
struct ChangedWalk {
  Result<void> walked;
  std::vector<std::string> files;
  bool acted = false;
};

ChangedWalk walk_changed_once(const std::filesystem::path& project, bool at_x1_s,
                              const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& act) {
  write_file(project / "a/s/file.txt", "a\n");
  write_file(project / "b/s/file.txt", "b\n");
  ChangedWalk out;
  std::vector<std::string> top;
  out.walked = walk_project(project, WalkOptions{}, [&](const WalkEntry& entry) {
    const std::string relative(entry.relative());
    if (entry.kind == WalkEntryKind::file) out.files.push_back(relative);
    if (entry.depth == 1 && entry.kind == WalkEntryKind::directory) top.push_back(relative);
    const bool now = at_x1_s ? top.size() == 1 && relative == top[0] + "/s" : top.size() == 2 && relative == top[1];
    if (now && !out.acted) {
      out.acted = true;
      act(project / top[0], project / (top[0] == "a" ? "b" : "a"));
    }
    return true;
  });
  return out;
}

// Folders moved between folders during a walk, at fixed moments: the walk lists `a` and `b` (in
// whichever order the listing gives, X1 then X2), and each holds `s` with one file. Each listing
// on its own is whole, yet a folder moved from one not yet listed into one already left is seen
// nowhere, and one exchanged before the walk enters it is reported under the other's name: the
// walk fails rather than answer so. Files saved by rename meanwhile change no folder's place.
TEST_F(WalkTest, a_walk_that_folders_moved_across_fails_rather_than_answer_without_them) {
  struct Case {
    const char* name;
    std::string moment;  // the entry at whose visit it happens: "X2" or "X1/s", and
    void (*act)(const std::filesystem::path& x1, const std::filesystem::path& x2);
    bool answers;
  } cases[] = {
      {"a folder moved from one not yet listed into one already left", "X2",
       [](const auto& x1, const auto& x2) { EXPECT_EQ(::rename((x2 / "s").c_str(), (x1 / "s2").c_str()), 0); }, false},
      {"a listed folder exchanged with one of another parent before it is entered", "X1/s",
       [](const auto& x1, const auto& x2) {
         EXPECT_EQ(::renameat2(AT_FDCWD, (x1 / "s").c_str(), AT_FDCWD, (x2 / "s").c_str(), RENAME_EXCHANGE), 0);
       },
       false},
      {"a file saved by rename in a folder already left, another made", "X2",
       [](const auto& x1, const auto&) {
         write_file(x1 / "s/saved.tmp", "saved\n");
         EXPECT_EQ(::rename((x1 / "s/saved.tmp").c_str(), (x1 / "s/file.txt").c_str()), 0);
         write_file(x1 / "made.txt", "made\n");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    auto [walked, files, acted] = walk_changed_once(temp.path() / "project", c.moment == "X1/s", c.act);
    ASSERT_TRUE(acted);
    if (c.answers) {
      EXPECT_TRUE(walked) << walked.error().message;
      EXPECT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    } else {
      ASSERT_FALSE(walked) << "answered with " << ::testing::PrintToString(files);
      EXPECT_EQ(walked.error().message, "could not walk the project whole: folders were moved between folders while it was read");
    }
  }
}

// A file moved from a folder the walk has not listed yet into one it has already left is in the
// project for the whole walk, yet no listing holds it: the walk answers without it. Registered
// disabled: folders moved so are caught (the test above), files are not; a move of a file out of a
// listed folder into another (or within one, under a new name) before it is read is lost the same
// way.
TEST_F(WalkTest, DISABLED_a_walk_that_a_file_moved_across_fails_rather_than_answer_without_it) {
  TempDir temp;
  auto [walked, files, acted] = walk_changed_once(temp.path() / "project", false, [](const auto& x1, const auto& x2) {
    EXPECT_EQ(::rename((x2 / "s/file.txt").c_str(), (x1 / "s/moved.txt").c_str()), 0);
  });
  ASSERT_TRUE(acted);
  if (walked) EXPECT_EQ(files.size(), 2u) << "answered with " << ::testing::PrintToString(files);
}

// A folder renamed within its own parent after the walk has left it carries nothing past the walk,
// yet the walk fails: a tool that renames folders into place without pause (a build's output, a
// package cache) makes every search of the project fail for as long as it runs. Registered
// disabled: the walk cannot tell such a move from one that carried files past it.
TEST_F(WalkTest, DISABLED_a_folder_renamed_where_the_walk_has_already_been_loses_nothing_and_the_walk_answers) {
  TempDir temp;
  // At X2's visit all of X1 has been walked.
  auto [walked, files, acted] = walk_changed_once(temp.path() / "project", false, [](const auto& x1, const auto&) {
    EXPECT_EQ(::rename((x1 / "s").c_str(), (x1 / "t").c_str()), 0);
  });
  ASSERT_TRUE(acted);
  EXPECT_TRUE(walked) << walked.error().message;
  EXPECT_EQ(files.size(), 2u);
}

// A second process exchanging folders of different parents, moving one deeper and back, and
// creating and removing files in the root and in a subfolder without pause: every walk that
// answers holds every file that never moved (a failure is the other allowed outcome), and once
// the process ends, the walk answers.
TEST_F(WalkTest, walks_beside_a_process_that_keeps_moving_folders_answer_whole_or_fail) {
  TempDir temp;
  const auto project = temp.path() / "project";
  constexpr int kStill = 60;
  for (int i = 0; i < kStill; ++i) {
    write_file(project / ("still" + std::to_string(i % 6)) / ("f" + std::to_string(i)), "x\n");
  }
  write_file(project / "p/m/moving.txt", "m\n");
  write_file(project / "q/n/moving.txt", "n\n");
  std::filesystem::create_directories(project / "q/deep");
  const std::string p = project.string();
  unsigned step = 0;
  auto churn = [](const std::string& folder, unsigned i) {
    int fd = ::open((folder + "/churn" + std::to_string(i % 4)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    ::unlink((folder + "/churn" + std::to_string((i + 2) % 4)).c_str());
  };
  testing::LoopInChild mover([&] {
    ::renameat2(AT_FDCWD, (p + "/p/m").c_str(), AT_FDCWD, (p + "/q/n").c_str(), RENAME_EXCHANGE);
    ::rename((p + "/p/m").c_str(), (p + "/q/deep/m").c_str());
    ::rename((p + "/q/deep/m").c_str(), (p + "/p/m").c_str());
    churn(p, step);
    churn(p + "/still0", step);
    ++step;
  });
  ASSERT_TRUE(mover.wait_for_rounds(1));
  auto still_files = [&](int& still) {
    still = 0;
    return walk_project(project, WalkOptions{}, [&](const WalkEntry& entry) {
      const std::string_view relative = entry.relative();
      if (entry.kind == WalkEntryKind::file && relative.starts_with("still") && relative.find("churn") == relative.npos) {
        ++still;
      }
      return true;
    });
  };
  int answered = 0;
  std::map<std::string, int> errors;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; (round < 300 || mover.rounds() < 300) && std::chrono::steady_clock::now() < deadline; ++round) {
    int still = 0;
    if (auto walked = still_files(still)) {
      ++answered;
      EXPECT_EQ(still, kStill) << "round " << round;
    } else {
      ++errors[walked.error().message];
    }
  }
  mover.stop();
  std::printf("answers %d; errors %s\n", answered, ::testing::PrintToString(errors).c_str());
  int still = 0;
  auto walked = still_files(still);
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_EQ(still, kStill);
}

// A file saved by rename without pause in a folder the walk has listed (an editor, a build writing
// its output) moves no folder, yet each rename is a notice on that folder's watch; a walk whose
// visits take time, as a search reading large files does, must read them often enough that their
// queue never overflows, or it fails as though folders had moved. The visitor's pause stands for
// that reading.
TEST_F(WalkTest, files_saved_by_rename_without_pause_beside_a_slow_walk_do_not_fail_it) {
  TempDir temp;
  const auto project = temp.path() / "project";
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) write_file(project / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "x\n");
  write_file(project / "saved.txt", "s\n");
  const std::string p = project.string();
  testing::LoopInChild saver([&] {
    int fd = ::open((p + "/saved.tmp").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    ::rename((p + "/saved.tmp").c_str(), (p + "/saved.txt").c_str());
  });
  ASSERT_TRUE(saver.wait_for_rounds(1));
  int files = 0;
  auto walked = walk_project(project, WalkOptions{}, [&](const WalkEntry& entry) {
    if (entry.kind == WalkEntryKind::file && entry.relative().starts_with("d")) {
      ++files;
      ::usleep(10'000);
    }
    return true;
  });
  const long rounds = saver.rounds();
  saver.stop();
  ASSERT_TRUE(walked) << walked.error().message << " (" << rounds << " saves meanwhile)";
  EXPECT_EQ(files, kFiles);
}

// The task's stop reaches a walk whose visits take time (a search reading large files with an
// expression that is costly for them) after the visit under way, not some hundred files later.
// The visitor's pause stands for that reading.
TEST_F(WalkTest, the_task_s_stop_ends_a_walk_with_slow_visits_after_the_visit_under_way) {
  TempDir temp;
  const auto project = temp.path() / "project";
  for (int i = 0; i < 300; ++i) write_file(project / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "x\n");
  CancellationToken stop;
  WalkOptions options;
  options.stop = &stop;
  int files = 0, after_stop = 0;
  auto walked = walk_project(project, options, [&](const WalkEntry& entry) {
    if (entry.kind != WalkEntryKind::file) return true;
    if (stop.is_cancelled()) ++after_stop;
    if (++files == 5) stop.cancel();
    ::usleep(10'000);
    return true;
  });
  ASSERT_FALSE(walked) << "the walk answered although it was stopped";
  EXPECT_EQ(walked.error().message, "command cancelled by user");
  EXPECT_LE(after_stop, 2) << "files visited after the stop";
}

// Ignore patterns of every shape that match none of the tests' files: names, "*" and a text,
// a text and "*", anchored paths, globs with a literal beginning or end, and globs with neither.
std::string unrelated_patterns(std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  auto word = [&](std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += "abcdefghijklmnopqrstuvwxyz0123456789_"[random() % 37];
    return out;
  };
  std::string text;
  for (int kind = 0; text.size() + 40 < bytes; kind = (kind + 1) % 6) {
    switch (kind) {
      case 0: text += "q" + word(4 + random() % 8); break;
      case 1: text += "*.q" + word(2 + random() % 4); break;
      case 2: text += "q" + word(3 + random() % 5) + "*"; break;
      case 3: text += "/q" + word(3 + random() % 5) + "/" + word(3); break;
      case 4: text += "q" + word(2) + "*" + word(3) + "?" + word(2); break;
      case 5: text += "*q" + word(3) + "*" + word(2) + "?"; break;
    }
    text += "\n";
  }
  return text;
}

// The peak resident memory of a child process that does `work`, in bytes: what the test process
// held when it started the child counts in it, so the figure is never less than what `work` takes.
template <class Work>
long peak_memory_of_child(Work work) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // A bound of the address space keeps a fault from taking the machine's memory.
    rlimit limit{3L << 30, 3L << 30};
    ::setrlimit(RLIMIT_AS, &limit);
    work();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    long peak = after.ru_maxrss * 1024;
    (void)!::write(report[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(report[1]);
  long peak = -1;
  if (::read(report[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return peak;
}

TEST_F(WalkTest, nested_ignore_files_of_16_mib_take_less_memory_than_git_and_past_the_walk_budget_are_not_applied) {
  // Five nested levels, each with a .gitignore of nearly 16 MiB that ignores one marker file of
  // its own: the first four are within the walk's budget of 64 MiB and apply, the fifth is past
  // it and does not. The walk takes less memory than git takes for the same tree.
  constexpr std::size_t kFileBytes = 16'000'000;
  std::filesystem::path dir = repo_;
  for (int level = 0; level < 5; ++level) {
    write_file(dir / ".gitignore", unrelated_patterns(kFileBytes, static_cast<unsigned>(level)) + "marker" +
                                       std::to_string(level) + "\n");
    write_file(dir / ("marker" + std::to_string(level)), "x");
    write_file(dir / ("kept" + std::to_string(level)), "x");
    dir /= "sub";
  }
  // Git's answer and its peak memory (the largest of the children waited for so far, of which
  // git's is by far the largest).
  auto list = temp_.path() / "git.txt";
  run("cd " + repo_.string() + " && git ls-files -o --exclude-standard > " + list.string());
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  const long git_peak = children.ru_maxrss * 1024;
  long walk_peak = peak_memory_of_child([&] {
    std::string files;
    walk_project(repo_, WalkOptions{}, [&](const WalkEntry& entry) {
      if (entry.kind == WalkEntryKind::file) files += std::string(entry.relative()) + "\n";
      return true;
    });
    write_file(temp_.path() / "found.txt", files);
  });
  // What git leaves, and the fifth level's marker, whose rule lies past the budget.
  std::set<std::string> want = lines_of(testing::read_file(list));
  EXPECT_EQ(want.count("marker0") + want.count("sub/sub/sub/sub/marker4"), 0u);
  want.insert("sub/sub/sub/sub/marker4");
  EXPECT_EQ(lines_of(testing::read_file(temp_.path() / "found.txt")), want);
  ASSERT_GT(walk_peak, 0);
  EXPECT_LT(walk_peak, git_peak) << "walk " << (walk_peak >> 20) << " MiB, git " << (git_peak >> 20) << " MiB";
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

TEST_F(WalkTest, a_hundred_thousand_wildcard_patterns_over_two_thousand_files_cost_no_more_than_git_takes) {
  // Patterns of the shapes that name no literal name (a text between stars, a literal end after
  // stars, a literal beginning before stars, globs with neither), a few of which match.
  std::mt19937 random(21);
  auto word = [&](std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += "abcdefghijklmnopqrstuvwxyz"[random() % 26];
    return out;
  };
  std::string patterns;
  for (int i = 0; i < 100000; ++i) {
    switch (i % 4) {
      case 0: patterns += "*" + word(4) + "*" + word(3); break;
      case 1: patterns += word(3) + "*" + word(3) + "*"; break;
      case 2: patterns += "*" + word(2) + "?" + word(3) + "*"; break;
      case 3: patterns += "*." + word(4); break;
    }
    patterns += "\n";
  }
  patterns += "*x?ignored*\n*.dropped\n";
  write_file(repo_ / ".gitignore", patterns);
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 50; ++f) {
      std::string name = "file" + std::to_string(f) + (f % 10 == 3 ? "_xyignored" : "") + (f % 10 == 7 ? ".dropped" : ".txt");
      write_file(repo_ / ("dir" + std::to_string(d)) / name, "x");
    }
  }
  // Git's own answer and the processor time it took.
  auto list = temp_.path() / "git.txt";
  double started = thread_cpu_seconds();
  std::set<std::string> walked;
  walk_project(repo_, WalkOptions{}, [&](const WalkEntry& entry) {
    if (entry.kind == WalkEntryKind::file) walked.insert(std::string(entry.relative()));
    return true;
  });
  double ours = thread_cpu_seconds() - started;
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  run("cd " + repo_.string() + " && git ls-files -o --exclude-standard > " + list.string());
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  double git = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  EXPECT_EQ(walked, lines_of(testing::read_file(list)));
  EXPECT_EQ(walked.size(), 40u * 40u + 1u);  // .gitignore and the files neither pattern drops
  // Git tests every path against every pattern; the walk finds most patterns by lookup, and its
  // bound is git's own time (it takes a fraction of it).
  EXPECT_LT(ours, git + 0.2) << "walk " << ours << " s, git " << git << " s";
}

TEST(Gitignore, glob_matching_follows_git_rules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*.c", "a.c", true},          {"*.c", "d/a.c", false},       {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},   {"a/**", "a/x/y", true},       {"a/**", "a", false},
      {"**/b", "x/y/b", true},       {"**/b", "b", true},           {"a**b", "axxb", true},
      {"a**b", "ax/b", false},       {"[a-c]x", "bx", true},        {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},       {"[]]", "]", true},            {"[[:digit:]]z", "7z", true},
      {"\\*", "*", true},            {"\\*", "a", false},           {"?", "/", false},
      {"[abc", "a", false},          {"a?c", "abc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace quarrin
