// Which repository the read-only git tools read: a `.git` file may name any folder, and the
// application's environment may name another repository (GIT_DIR and its kin). The tools read only
// the project's own repository: its git folder inside the project with nothing in it leading out
// (links, borrowed object stores), or the git folder of a real linked worktree or submodule whose
// own record names the project as its work tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tools/confinement.hpp"
#include "tools/git.hpp"
#include "tools/git_test_support.hpp"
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
  // A fresh folder for the next case of a table, below the root; with a copy of the outside
  // repository in it when `with_outside`.
  fs::path next_case(bool with_outside = true) {
    fs::path base = root_ / ("case-" + std::to_string(cases_++));
    fs::create_directory(base);
    if (with_outside) sh(base, "cp -a \"$R/outside\" outside");
    return base;
  }
  // The commit that `repo`'s HEAD names.
  std::string head_of(const fs::path& repo) {
    auto child = spawn_process(ProcessOptions{"git", {"rev-parse", "HEAD"}, repo.string()});
    EXPECT_TRUE(child);
    if (!child) return {};
    auto out = capture_output(*child, 1 << 16);
    EXPECT_TRUE(out && out->stdout_bytes.size() > 40);
    return out ? out->stdout_bytes.substr(0, 40) : std::string();
  }
  ToolCallContext context(const fs::path& project) {
    ToolCallContext c;
    c.project_root = project.string();
    return c;
  }

  fs::path root_;
  int cases_ = 0;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = next_case();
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

// A git folder that itself lies in the project but holds an entry that leads out of it (a link,
// also one through another link in the project, or an object store borrowed through
// objects/info/alternates): every run is refused and names that entry, so nothing of the outside
// repository (its file names, text, branch or commit) shows.
TEST_F(GitContainment, a_git_folder_in_the_project_with_an_entry_leading_out_of_it_is_refused) {
  sh(root_, "git -C outside branch -q -m outside-secret-branch");
  const std::string outside_head = head_of(root_ / "outside");
  const std::string init = "git init -q -b main proj && cd proj/.git && ";
  const std::string borrow_head = " && git -C \"$R/outside\" rev-parse HEAD > refs/heads/main";
  struct Case {
    const char* name;
    std::string setup;  // run in the case's folder ($R); the project is "proj"
    std::string entry;  // the entry named in the refusal, below the project; empty: git's own failure
  } cases[] = {
      {"the index and the object store links to the outside repository's",
       init + "rm -rf objects && ln -s \"$R/outside/.git/objects\" objects && ln -s \"$R/outside/.git/index\" index",
       ".git/index"},
      {"the refs and the object store links, HEAD naming the outside branch",
       init + "rm -rf objects refs && ln -s \"$R/outside/.git/objects\" objects && ln -s \"$R/outside/.git/refs\" refs &&"
              " echo 'ref: refs/heads/outside-secret-branch' > HEAD",
       ".git/objects"},
      {"HEAD a link to the outside repository's (a confined git cannot read it: the check names it)",
       init + "rm -rf objects refs HEAD && ln -s \"$R/outside/.git/objects\" objects && ln -s \"$R/outside/.git/refs\" refs &&"
              " ln -s \"$R/outside/.git/HEAD\" HEAD",
       confinement_version() > 0 ? ".git/HEAD" : ""},
      {"the object store borrowed through objects/info/alternates",
       init + "echo \"$R/outside/.git/objects\" > objects/info/alternates" + borrow_head,
       ".git/objects/info/alternates"},
      {"the object store borrowed through a relative alternates path",
       init + "echo '../../../outside/.git/objects' > objects/info/alternates" + borrow_head,
       ".git/objects/info/alternates"},
      {"an alternates path that climbs out through a link in the project (git takes .. after a link as the system does)",
       init + "mkdir -p ../a/b/c ../a/b/c/outside/.git/objects && ln -s ../../.. ../a/b/c/up &&"
              " echo '../../a/b/c/up/../outside/.git/objects' > objects/info/alternates" + borrow_head,
       ".git/objects/info/alternates"},
      {"an alternates path in a store borrowed through a link, climbing out from the store's real place",
       init + "mkdir -p ../deep/er/objs/info ../outside/.git/objects ../deep/er/outside/.git/objects &&"
              " ln -s ../.. ../deep/er/up &&"
              " ln -s deep/er/objs ../lnk && echo '../../lnk' > objects/info/alternates &&"
              " echo '../up/../outside/.git/objects' > ../deep/er/objs/info/alternates" + borrow_head,
       "deep/er/objs/info/alternates"},
      {"the pack folder a link to the outside repository's",
       "git -C outside gc -q && " + init + "rm -rf objects/pack && ln -s \"$R/outside/.git/objects/pack\" objects/pack" +
           borrow_head,
       ".git/objects/pack"},
      {"packed-refs a link to the outside repository's",
       "git -C outside pack-refs --all && " + init + "ln -s \"$R/outside/.git/packed-refs\" packed-refs &&"
       " echo 'ref: refs/heads/outside-secret-branch' > HEAD",
       ".git/packed-refs"},
      {"the configuration a link to the outside repository's",
       init + "rm config && ln -s \"$R/outside/.git/config\" config", ".git/config"},
      {"info a link to the outside repository's", init + "rm -rf info && ln -s \"$R/outside/.git/info\" info", ".git/info"},
      {"the object store a link to a link in the project that leads out",
       init + "rm -rf objects && ln -s ../store objects && ln -s \"$R/outside/.git/objects\" ../store", ".git/objects"},
      {"the refs a link to a folder in the project that holds a link out",
       init + "rm -rf refs && mkdir -p ../kept/heads && ln -s ../kept refs &&"
              " ln -s \"$R/outside/.git/refs/heads/outside-secret-branch\" ../kept/heads/main",
       "kept/heads/main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = next_case();
    sh(base, "R=\"$PWD\" && " + c.setup);
    fs::path project = base / "proj";
    const std::string refusal = "the repository's git folder is outside the project: " + (project / c.entry).string();
    for (const auto& tool : {git_status_tool, git_diff_tool}) {
      auto result = tool(context(project));
      EXPECT_EQ(!result, !c.entry.empty()) << (result ? result->dump() : result.error().message);
      if (result) {
        std::string shown = (*result)["stdout"].get<std::string>() + (*result)["stderr"].get<std::string>();
        EXPECT_NE((*result)["exitCode"], 0) << shown;
        EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(outside_head.substr(0, 7)), std::string::npos) << shown;
        continue;
      }
      EXPECT_EQ(result.error().message, refusal);
    }
    auto branch = run_git(project.string(), {"branch", "--show-current"}, {});
    EXPECT_EQ(!branch, !c.entry.empty());
    if (branch) {
      EXPECT_EQ(branch->stdout_text.find("secret"), std::string::npos) << branch->stdout_text;
    }
  }
}

// What the refusal above must not catch: links and borrowed object stores that stay in the
// project, and a linked worktree whose git folder and common folder lie in the project. The tools
// show the project's change.
TEST_F(GitContainment, a_git_folder_whose_links_and_alternates_stay_in_the_project_works) {
  const std::string repo = "git init -q -b main proj && cd proj && echo old > a.txt && git add a.txt && " + kCommit +
                           " -m proj && ";
  struct Case {
    const char* name;
    std::string setup;  // run in the case's folder; the project is "proj"
  } cases[] = {
      {"the object store a link to a folder in the project",
       repo + "mv .git/objects .objects && ln -s ../.objects .git/objects"},
      {"the object store borrowed from the project through an absolute alternates path",
       repo + "mv .git/objects .objects && mkdir -p .git/objects/info && echo \"$PWD/.objects\" > .git/objects/info/alternates"},
      {"the object store borrowed from the project through a relative alternates path, a comment before it",
       repo + "mv .git/objects .objects && mkdir -p .git/objects/info &&"
              " printf '# shared\\n../../.objects\\n' > .git/objects/info/alternates"},
      {"an alternates path that names nothing (git passes over it) before one in the project",
       repo + "mv .git/objects .objects && mkdir -p .git/objects/info &&"
              " printf '../../gone/objects\\n../../.objects\\n' > .git/objects/info/alternates"},
      {"a linked worktree whose main repository lies in the project",
       "git init -q -b main store && cd store && echo old > a.txt && git add a.txt && " + kCommit +
           " -m store && git worktree add -q -b wt ../proj && cd .. && mv store proj/.store &&"
           " git -C proj/.store worktree repair ../ 2>/dev/null && cd proj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = next_case(false);
    sh(base, c.setup + " && echo new > a.txt");
    fs::path project = base / "proj";
    auto status = git_status_tool(context(project));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ((*status)["exitCode"], 0) << (*status)["stderr"];
    EXPECT_NE((*status)["stdout"].get<std::string>().find(" M a.txt\n"), std::string::npos) << (*status)["stdout"];
    auto diff = git_diff_tool(context(project));
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ((*diff)["exitCode"], 0) << (*diff)["stderr"];
    EXPECT_NE((*diff)["stdout"].get<std::string>().find("\n-old\n+new\n"), std::string::npos) << (*diff)["stdout"];
  }
}

// A gitlink in the project's index whose folder holds a `.git` that leads to another repository
// (a `.git` file naming it, or a `.git` folder whose refs are links to its refs): git would read
// that repository's HEAD and refs to compare its commit with the gitlink's. The tools show the
// project's own change, nothing of the outside repository, and open none of its files (every open
// in its git folder is seen through inotify).
TEST_F(GitContainment, a_gitlink_whose_git_names_an_outside_repository_shows_and_reads_nothing_of_it) {
  const std::string outside_head = head_of(root_ / "outside");
  const std::string repo = "git init -q -b main proj && cd proj && echo old > a.txt && git add a.txt && " + kCommit +
                           " -m proj && mkdir \"$S\" && ";
  const std::string gitlink =
      " && git update-index --add --cacheinfo \"160000,1111111111111111111111111111111111111111,$S\" && " + kCommit +
      " -m sub && echo new > a.txt";
  struct Case {
    const char* name;
    std::string setup;           // run in the case's folder ($R); the project is "proj", the gitlink "$S"
    std::string sub = "sub";
  } cases[] = {
      {"a .git file naming the outside repository", repo + "echo \"gitdir: $R/outside/.git\" > \"$S/.git\"" + gitlink},
      {"a .git file naming the outside repository by a relative path",
       repo + "echo 'gitdir: ../../outside/.git' > \"$S/.git\"" + gitlink},
      {"a .git folder whose HEAD and refs lead to the outside repository's",
       repo + "git init -q \"$S\" && rm -rf \"$S/.git/refs\" && ln -s \"$R/outside/.git/refs\" \"$S/.git/refs\" &&"
              " echo 'ref: refs/heads/main' > \"$S/.git/HEAD\"" + gitlink},
      {"a .git file naming the outside repository, in a folder whose name git quotes",
       repo + "echo \"gitdir: $R/outside/.git\" > \"$S/.git\"" + gitlink, "s\xc3\xbc" "b \"1\"\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = next_case();
    sh(base, "R=\"$PWD\" && S='" + c.sub + "' && " + c.setup);
    fs::path project = base / "proj";
    const fs::path watched = base / "outside" / ".git";
    int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    for (const fs::path& dir : {watched, watched / "refs", watched / "refs" / "heads"}) {
      ASSERT_GE(::inotify_add_watch(events, dir.c_str(), IN_OPEN), 0) << dir;
    }
    auto status = git_status_tool(context(project));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, (Json{{"exitCode", 0}, {"stderr", ""}, {"stdout", "## main\n M a.txt\n"}}));
    auto diff = git_diff_tool(context(project));
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ((*diff)["exitCode"], 0) << (*diff)["stderr"];
    std::string text = (*diff)["stdout"];
    EXPECT_NE(text.find("\n-old\n+new\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(outside_head.substr(0, 7)), std::string::npos) << text;
    EXPECT_EQ(text.find("Subproject"), std::string::npos) << text;
    // The tools have returned, and with them every git they ran: each open was queued by then.
    alignas(inotify_event) char buffer[4096];
    std::vector<std::string> opened;
    for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        opened.emplace_back(event->len ? event->name : ".");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(events);
    EXPECT_EQ(opened, std::vector<std::string>{});
  }
}

// A second process swaps the project's git folder while the tools run: `proj/.git` exchanged
// (atomically, so some `.git` is always there) with a link to the outside repository's git folder,
// or with that folder itself, renamed into its place. What the runner checked is the project's
// own folder; what git reads must be that folder too, whatever stands at its path meanwhile. Every
// call either shows the project's change or fails; none shows anything of the outside repository.
// The swaps meet a call at random: each case runs until some calls were seen to meet a swap (their
// checks saw the outside folder and refused it), within a bound of calls.
TEST_F(GitContainment, a_git_folder_swapped_while_the_tools_run_never_shows_another_repository) {
  // The outside folder, when it stands at proj/.git, names its own work tree: the check refuses it.
  sh(root_, "git -C outside config core.worktree \"$R/outside\" && git init -q -b main proj && cd proj &&"
            " echo old > a.txt && git add a.txt && " + kCommit + " -m proj && echo new > a.txt &&"
            " ln -s \"$R/outside/.git\" .alt");
  const fs::path git_dir = root_ / "proj" / ".git";
  struct Case {
    const char* name;
    fs::path other;  // exchanged with proj/.git
    int interval_ms;
  } cases[] = {
      {"a link to the outside git folder, every 2 ms", root_ / "proj" / ".alt", 2},
      {"a link to the outside git folder, every 15 ms", root_ / "proj" / ".alt", 15},
      {"a link to the outside git folder, every 40 ms", root_ / "proj" / ".alt", 40},
      {"the outside git folder itself, every 2 ms", root_ / "outside" / ".git", 2},
      {"the outside git folder itself, every 15 ms", root_ / "outside" / ".git", 15},
      {"the outside git folder itself, every 40 ms", root_ / "outside" / ".git", 40},
  };
  // Calls that met a swap before a case ends, and the bound of calls per case.
  constexpr int kMet = 40;
  constexpr int kMaxCalls = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      bool swapped = false;
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, git_dir.c_str(), AT_FDCWD, c.other.c_str(), RENAME_EXCHANGE) == 0) swapped = !swapped;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.interval_ms));
      }
      if (swapped) ::renameat2(AT_FDCWD, git_dir.c_str(), AT_FDCWD, c.other.c_str(), RENAME_EXCHANGE);
    });
    int calls = 0, met = 0, shown = 0;
    std::string first_shown;
    for (; calls < kMaxCalls && met < kMet; ++calls) {
      auto result = (calls % 2 ? git_diff_tool : git_status_tool)(context(root_ / "proj"));
      if (!result) {
        ++met;
        EXPECT_EQ(result.error().message.find("secret"), std::string::npos) << result.error().message;
        continue;
      }
      std::string text = (*result)["stdout"].get<std::string>() + (*result)["stderr"].get<std::string>();
      if (text.find("secret") != std::string::npos) {
        ++met;
        if (shown++ == 0) first_shown = text;
      } else if ((*result)["exitCode"] != 0) {
        ++met;
      }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(shown, 0) << shown << " of " << calls << " calls showed the outside repository, the first:\n"
                        << first_shown;
    EXPECT_EQ(met, kMet) << "only " << met << " of " << calls << " calls met a swap";
    ASSERT_TRUE(fs::is_directory(git_dir / "objects") && fs::is_symlink(root_ / "proj" / ".alt") &&
                fs::exists(root_ / "outside" / ".git" / "objects"));
  }
}

// A second process swaps an entry inside the project's own git folder (HEAD, a branch, packed-refs,
// the configuration) with a link to the outside repository's, back and forth, while the tools
// run. The check may see either; git may open the entry at any moment after it. The outside
// repository names a branch, an upstream and a commit that the project has none of: no call shows
// any of them, and none of its files is ever opened (every open in its git folder is seen through
// inotify). Each case runs until some calls met a swap (refused, or git failed on the entry).
TEST_F(GitContainment, an_entry_of_the_git_folder_swapped_for_a_link_out_while_the_tools_run_reads_nothing_outside) {
  if (confinement_version() == 0) GTEST_SKIP() << "the kernel offers no confinement (Landlock), which this needs";
  sh(root_, "cd outside && git branch -q -m outsidemarkerbranch && git config branch.main.remote . &&"
            " git config branch.main.merge refs/heads/outsidemarkerupstream && git branch -q outsidemarkerpacked &&"
            " git pack-refs --all && git update-ref refs/heads/main HEAD && cd .. && git init -q -b main proj && cd proj &&"
            " echo old > a.txt && git add a.txt && " + kCommit + " -m proj && echo new > a.txt && git tag kept && git pack-refs");
  const fs::path outside = root_ / "outside" / ".git";
  const std::string outside_head = head_of(root_ / "outside");
  const fs::path git_dir = root_ / "proj" / ".git";
  struct Case {
    const char* name;
    std::string entry;   // below proj/.git
    fs::path target;     // what the link put in its place leads to
  } cases[] = {
      {"HEAD", "HEAD", outside / "HEAD"},
      {"the branch", "refs/heads/main", outside / "refs" / "heads" / "main"},
      {"packed-refs", "packed-refs", outside / "packed-refs"},
      {"the configuration", "config", outside / "config"},
  };
  const std::vector<std::string> markers = {"outsidemarker", outside_head.substr(0, 7), "secret"};
  constexpr int kMet = 10;
  constexpr int kMaxCalls = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path entry = git_dir / c.entry;
    const fs::path link = root_ / "proj" / ".swap";
    ASSERT_TRUE(fs::is_regular_file(entry));
    fs::create_symlink(c.target, link);
    int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    for (const fs::path& dir : {outside, outside / "refs" / "heads"}) {
      ASSERT_GE(::inotify_add_watch(events, dir.c_str(), IN_OPEN), 0) << dir;
    }
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      bool swapped = false;
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) swapped = !swapped;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (swapped) ::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    int calls = 0, met = 0, shown = 0;
    std::string first_shown;
    for (; calls < kMaxCalls && met < kMet; ++calls) {
      auto result = (calls % 2 ? git_diff_tool : git_status_tool)(context(root_ / "proj"));
      std::string text = result ? (*result)["stdout"].get<std::string>() + (*result)["stderr"].get<std::string>()
                                : result.error().message;
      if (std::any_of(markers.begin(), markers.end(), [&](const auto& m) { return text.find(m) != std::string::npos; })) {
        if (shown++ == 0) first_shown = text;
      }
      if (!result || (*result)["exitCode"] != 0) ++met;
    }
    stop = true;
    swapper.join();
    // The calls have returned, and with them every git they ran: each open was queued by then.
    alignas(inotify_event) char buffer[4096];
    std::set<std::string> opened;
    for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        opened.insert(event->len ? event->name : ".");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(events);
    fs::remove(link);
    EXPECT_EQ(shown, 0) << shown << " of " << calls << " calls showed the outside repository, the first:\n"
                        << first_shown;
    EXPECT_EQ(opened, std::set<std::string>{});
    EXPECT_EQ(met, kMet) << "only " << met << " of " << calls << " calls met a swap";
    ASSERT_FALSE(fs::is_symlink(entry));
  }
}

// The user's own configuration stays in force wherever its files lie: a global configuration that
// includes a file outside the default places, which names a global excludes file elsewhere too.
TEST_F(GitContainment, the_user_s_configuration_is_read_wherever_its_files_lie) {
  sh(root_, "mkdir -p home elsewhere && printf '[include]\\n\\tpath = %s\\n' \"$R/elsewhere/extra\" > home/.gitconfig &&"
            " printf '[core]\\n\\texcludesFile = %s\\n' \"$R/elsewhere/ignore\" > elsewhere/extra &&"
            " echo '*.hidden' > elsewhere/ignore && git init -q -b main proj && cd proj && echo old > a.txt &&"
            " git add a.txt && " + kCommit + " -m proj && echo new > a.txt && touch b.hidden c.shown");
  std::string old_home = std::getenv("HOME");
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  auto status = git_status_tool(context(root_ / "proj"));
  ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, (Json{{"exitCode", 0}, {"stderr", ""}, {"stdout", "## main\n M a.txt\n?? c.shown\n"}}));
}

// The branch shown at project opening is the project's own: a `.git` file that names a
// repository outside the project gives no branch.
TEST_F(GitContainment, the_branch_lookup_reads_no_outside_repository) {
  sh(root_, "git -C outside branch -q -m outside-secret-branch && mkdir proj && echo 'gitdir: ../outside/.git' > proj/.git"
            " && mkdir -p outside/plain");
  // A .git file naming the outside repository, and a folder without a repository of its own below
  // the outside repository's work tree (a project inside a home-folder repository).
  for (const fs::path& project : {root_ / "proj", root_ / "outside" / "plain"}) {
    SCOPED_TRACE(project.string());
    auto branch = run_git(project.string(), {"branch", "--show-current"}, {});
    if (branch) {
      EXPECT_EQ(branch->stdout_text.find("outside-secret-branch"), std::string::npos) << branch->stdout_text;
    }
  }
}

// An index in the project (a project folder handed over whole, its .git included) whose entry
// names a path that climbs out of the work tree or is absolute: git compares such an entry with
// the file it names, wherever that lies, and shows that file's text. The tools refuse the
// repository and show nothing of the file. The entry is written as git writes an index, with a
// name of the same length put in its place and the checksum made again.
TEST_F(GitContainment, an_index_entry_naming_a_path_outside_the_work_tree_is_refused) {
  const std::string index_with = "git init -q -b main proj && cd proj && ph=$(printf '%*s' ${#NAME} '' | tr ' ' -) &&"
                                 " git update-index --add --cacheinfo 100644,$(git hash-object -w --stdin </dev/null),$ph &&"
                                 " LC_ALL=C sed -i \"s|$ph|$NAME|\" .git/index && head -c -20 .git/index > ../body &&"
                                 " { cat ../body; printf \"$(sha1sum ../body | cut -c1-40 | sed 's/../\\\\x&/g')\"; }"
                                 " > .git/index && test \"$(git ls-files)\" = \"$NAME\"";
  struct Case {
    const char* name;
    std::string entry;  // the index entry's name; $R is the case's folder
  } cases[] = {
      {"a name that climbs out of the work tree", "../outside/secret.txt"},
      {"an absolute name", "$R/outside/secret.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = next_case();
    sh(base, "R=\"$PWD\" && NAME=\"" + c.entry + "\" && " + index_with);
    fs::path project = base / "proj";
    for (const auto& tool : {git_status_tool, git_diff_tool}) {
      auto result = tool(context(project));
      if (result) {
        std::string shown = (*result)["stdout"].get<std::string>() + (*result)["stderr"].get<std::string>();
        ADD_FAILURE() << "not refused: " << shown;
        EXPECT_EQ(shown.find("changed secret"), std::string::npos) << shown;
        continue;
      }
      EXPECT_TRUE(result.error().message.starts_with("the repository's index names a path outside its work tree: "))
          << result.error().message;
    }
  }
}

// The application started with the variables that redirect git set to another repository: the
// tools still read the project's. A git in front of the real one logs the environment of every
// run: none of the variables that git itself clears for the programs it runs
// (`git rev-parse --local-env-vars`), nor the others that redirect it, reaches a run.
TEST_F(GitContainment, the_application_s_environment_does_not_redirect_git) {
  quarrin::testing::UnconfinedGit unconfined;
  fs::path project = root_ / "proj";
  fs::path other = root_ / "outside";
  sh(root_, "git init -q -b main proj && cd proj && echo old > a.txt && git add a.txt && " + kCommit +
                " -m proj && echo new > a.txt");
  auto real_git = find_program("git");
  ASSERT_TRUE(real_git);
  fs::path bin = root_ / "bin";
  fs::create_directory(bin);
  fs::path log = root_ / "env.log";
  fs::path args_log = root_ / "args.log";
  std::ofstream(bin / "git") << "#!/bin/bash\nenv -0 >> '" << log.string() << "'\necho \"$*\" >> '"
                             << args_log.string() << "'\nexec '" << *real_git << "' \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);

  auto listed = spawn_process(ProcessOptions{"git", {"rev-parse", "--local-env-vars"}, root_.string()});
  ASSERT_TRUE(listed);
  auto names_out = capture_output(*listed, 1 << 16);
  ASSERT_TRUE(names_out);
  ASSERT_EQ(names_out->exit_code, 0);
  std::vector<std::pair<std::string, std::string>> redirecting = {
      {"GIT_DIR", (other / ".git").string()},
      {"GIT_WORK_TREE", other.string()},
      {"GIT_INDEX_FILE", (other / ".git" / "index").string()},
      {"GIT_OBJECT_DIRECTORY", (other / ".git" / "objects").string()},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", (other / ".git" / "objects").string()},
      {"GIT_COMMON_DIR", (other / ".git").string()},
      {"GIT_NAMESPACE", "elsewhere"},
      {"GIT_CONFIG_PARAMETERS", "'diff.noprefix'='true'"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "core.worktree"},
      {"GIT_CONFIG_VALUE_0", other.string()},
      {"GIT_CONFIG_KEY_7", "diff.noprefix"},
      {"GIT_CONFIG_VALUE_7", "true"},
      {"GIT_CONFIG", (other / ".git" / "config").string()},
  };
  std::istringstream names(names_out->stdout_bytes);
  for (std::string name; std::getline(names, name);) {
    bool known = std::any_of(redirecting.begin(), redirecting.end(), [&](const auto& e) { return e.first == name; });
    if (!known && !name.empty()) redirecting.emplace_back(name, "quarrin-test-" + name);
  }

  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  for (const auto& [name, value] : redirecting) ::setenv(name.c_str(), value.c_str(), 1);
  auto status = git_status_tool(context(project));
  auto diff = git_diff_tool(context(project));
  for (const auto& [name, value] : redirecting) ::unsetenv(name.c_str());
  ::setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, (Json{{"exitCode", 0}, {"stderr", ""}, {"stdout", "## main\n M a.txt\n"}}));
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ((*diff)["exitCode"], 0) << (*diff)["stderr"];
  std::string text = (*diff)["stdout"];
  EXPECT_NE(text.find("diff --git a/a.txt b/a.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n-old\n+new\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  std::ifstream in(log, std::ios::binary);
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(logged.empty());
  std::size_t runs = 0;
  std::set<std::string> leaked;
  std::istringstream entries(logged);
  for (std::string entry; std::getline(entries, entry, '\0');) {
    runs += entry.starts_with("PATH=");
    // The runner sets GIT_DIR, GIT_WORK_TREE and GIT_CONFIG_* of its own, never to these values.
    for (const auto& [name, value] : redirecting) {
      if (entry == name + "=" + value) leaked.insert(name);
    }
  }
  EXPECT_EQ(leaked, std::set<std::string>{});
  // The diff itself is asked for without an external diff program, once.
  std::ifstream args_in(args_log);
  std::size_t diffs = 0;
  for (std::string line; std::getline(args_in, line);) {
    if (line.find(" diff ") == std::string::npos) continue;
    ++diffs;
    std::size_t first = line.find("--no-ext-diff");
    EXPECT_TRUE(first != std::string::npos && line.find("--no-ext-diff", first + 1) == std::string::npos) << line;
  }
  EXPECT_EQ(diffs, 1u);
  EXPECT_GE(runs, 2u);
}

}  // namespace
}  // namespace quarrin
