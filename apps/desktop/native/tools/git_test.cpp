// The git runner and tools against real repositories made in the test: status and diff of a
// fixture, a folder outside any repository, and a repository whose configuration names programs
// (fsmonitor hook, external diff, textconv, clean filter) that must not run.
#include "tools/git.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/git_test_support.hpp"
#include "tools/git_tools.hpp"
#include "tools/process.hpp"
#include "tools/test_processes.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

namespace fs = std::filesystem;

class GitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX of the buffer in place and returns that same buffer, so
    // the pattern string must be writable and must end in exactly those six characters.
    std::string pattern = (fs::temp_directory_path() / "quarrin-git-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
    // Every test works in root_/repo. This leaves room beside it in root_ for marker files, the
    // fake git's bin folder and log, per-case copies and folders outside the project, all removed
    // together in TearDown.
    repo_ = root_ / "repo";
    fs::create_directory(repo_);
    write("a.txt", "old line\n");
    write("same.txt", "unchanged\n");
    // The branch is fixed to main so status's "## main" line is known. The identity is passed with
    // -c so the commit works without any user or global git configuration.
    sh("git init -q -b main . && git add a.txt same.txt && "
       "git -c user.name=t -c user.email=t@example.com commit -q -m init");
    write("a.txt", "new line\n");
    write("new.txt", "untracked\n");
    // Same content, new time stamp: git has to read the file again to compare it.
    sh("touch -d '2035-01-01 00:00' same.txt");
  }
  // Removes the repository together with everything the tests leave in root_: case copies,
  // markers, the fake git and its log.
  void TearDown() override { fs::remove_all(root_); }

  // std::ofstream truncates, so a second write of the same name replaces the file's content.
  void write(const std::string& name, const std::string& text) { std::ofstream(repo_ / name) << text; }
  // Runs a fixture step in the repository; the step must succeed.
  void sh(const std::string& script) {
    // The script runs under bash with the repository as its working folder. The ASSERTs below end
    // only this helper on failure, not the calling test.
    auto child = spawn_process(ProcessOptions{"bash", {"-c", script}, repo_.string()});
    ASSERT_TRUE(child);
    auto out = capture_output(*child, 1 << 20);
    ASSERT_TRUE(out);
    // Shows the failing script and its stderr in the failure message.
    ASSERT_EQ(out->exit_code, 0) << script << "\n" << out->stderr_bytes;
  }
  ToolCallContext context(const fs::path& root) {
    // A non-empty argument object that the git tools must not act on; their results depend only on
    // the project root.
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
  // same.txt is absent although its time stamp changed: git reads it again and finds the committed
  // content. "## main" comes from --branch.
  EXPECT_EQ(*status, (Json{{"exitCode", 0}, {"stderr", ""}, {"stdout", "## main\n M a.txt\n?? new.txt\n"}}));

  auto diff = git_diff_tool(context(repo_));
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ((*diff)["exitCode"], 0);
  std::string text = (*diff)["stdout"];
  // The diff must hold the header and the changed line pair of a.txt.
  EXPECT_NE(text.find("diff --git a/a.txt b/a.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n-old line\n+new line\n"), std::string::npos) << text;
  // same.txt must not appear at all, since its content is unchanged.
  EXPECT_EQ(text.find("same.txt"), std::string::npos) << text;
}

TEST_F(GitFixture, outside_a_work_tree_git_s_own_failure_is_the_result) {
  fs::path plain = root_ / "plain";
  fs::create_directory(plain);
  ::setenv("GIT_CEILING_DIRECTORIES", root_.c_str(), 1);
  auto status = git_status_tool(context(plain));
  ::unsetenv("GIT_CEILING_DIRECTORIES");
  ASSERT_TRUE(status) << status.error().message;
  // 128 is git's own exit code here. The tool succeeds and hands back git's failure as data
  // instead of an error.
  EXPECT_EQ((*status)["exitCode"], 128);
  EXPECT_NE((*status)["stderr"].get<std::string>().find("not a git repository"), std::string::npos);
  EXPECT_EQ((*status)["stdout"], "");
}

TEST_F(GitFixture, output_that_is_not_utf8_is_decoded_lossily_and_cut) {
  // A lone 0xE9 byte is not valid UTF-8. The 70,000 x's make the diff longer than 65,536 bytes, so
  // both decoding and cutting are exercised.
  write("a.txt", "caf\xe9\n" + std::string(70000, 'x') + "\n");
  auto diff = run_git(repo_.string(), {"diff", "--no-ext-diff"});
  ASSERT_TRUE(diff) << diff.error().message;
  // The invalid byte comes back as U+FFFD, the bytes EF BF BD.
  EXPECT_NE(diff->stdout_text.find("+caf\xef\xbf\xbd\n"), std::string::npos);
  ASSERT_GT(diff->stdout_text.size(), kTruncationNote.size());
  // The text may hold at most 65,536 bytes of output plus the note appended after the cut.
  EXPECT_LE(diff->stdout_text.size(), 65536 + kTruncationNote.size());
  EXPECT_TRUE(diff->stdout_text.ends_with(kTruncationNote));
}

TEST_F(GitFixture, commands_named_by_the_repository_configuration_do_not_run) {
  // Each hook leaves a marker file in the root when it runs.
  fs::path hook = root_ / "hook.sh";
  // The hook touches root_/ran-<its first argument>, so each marker's name tells which setting ran
  // it. `cat` passes the input through so filters and textconv still produce content.
  std::ofstream(hook) << "#!/bin/sh\ntouch \"" << root_.string() << "/ran-$1\"\ncat\n";
  fs::permissions(hook, fs::perms::owner_all);
  std::string h = hook.string();
  // Every .txt file gets the diff driver `conv` and the filter `evil`, so both configured commands
  // apply to a.txt.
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
    // directory_iterator yields entries in no set order, so the names are sorted before the
    // comparison with a fixed list.
    std::sort(found.begin(), found.end());
    return found;
  };
  // The fixture is live: plain git does run them.
  sh("git status --short >/dev/null 2>&1; git diff >/dev/null 2>&1; git diff --no-ext-diff >/dev/null 2>&1; true");
  EXPECT_EQ(markers(), (std::vector<std::string>{"ran-clean", "ran-external", "ran-fsmonitor", "ran-textconv"}));
  // The markers from plain git are removed so the check after the tools sees only what the tools
  // started.
  for (const auto& name : markers()) fs::remove(root_ / name);

  auto status = git_status_tool(context(repo_));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["exitCode"], 0) << (*status)["stderr"];
  // .gitattributes is new and uncommitted, so it now shows as untracked.
  EXPECT_EQ((*status)["stdout"], "## main\n M a.txt\n?? .gitattributes\n?? new.txt\n");
  auto diff = git_diff_tool(context(repo_));
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ((*diff)["exitCode"], 0) << (*diff)["stderr"];
  EXPECT_NE((*diff)["stdout"].get<std::string>().find("\n-old line\n+new line\n"), std::string::npos);
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

// Every configuration entry of a repository (and of its submodules) that could make the read-only
// git runs start a program names a marker program; none of them may run. Each case runs in a
// repository of its own; `live` cases are shown to run the marker under plain git.
TEST_F(GitFixture, no_program_that_a_repository_names_runs) {
  // Unlike hook.sh this marker fails with exit 1 and passes nothing through.
  fs::path marker = root_ / "marker.sh";
  std::ofstream(marker) << "#!/bin/sh\ntouch \"" << root_.string() << "/ran-$1\"\nexit 1\n";
  fs::permissions(marker, fs::perms::owner_all);
  const std::string m = marker.string();
  const std::string commit = "git -c user.name=t -c user.email=t@example.com commit -q";
  // A partial clone with one missing object, and a setting that lets one transport through.
  const std::string promisor =
      "git config core.repositoryformatversion 1 && git config extensions.partialClone origin &&"
      " git config remote.origin.promisor true && ";
  // Deletes the loose object file, stored under a folder named by the object id's first two hex
  // digits and a file named by the rest. This leaves the partial clone with one missing object.
  const std::string missing_blob = " && blob=$(git rev-parse HEAD:a.txt) && rm -f .git/objects/${blob:0:2}/${blob:2}";
  const std::string missing_tree = " && tree=$(git rev-parse 'HEAD^{tree}') && rm -f .git/objects/${tree:0:2}/${tree:2}";
  const std::string ssh = promisor +
      "git config remote.origin.url ssh://example.invalid/repo && git config core.sshCommand \"$M ssh\" &&"
      " git config protocol.ssh.allow always";
  // An ext:: URL makes git start the command it names as the transport.
  const std::string ext = promisor + "git config remote.origin.url \"ext::$M ext\" && git config protocol.ext.allow always";
  const std::string file = promisor +
      "git config remote.origin.url \"file://$PWD/../nowhere\" && git config remote.origin.uploadpack \"$M uploadpack\" &&"
      " git config protocol.file.allow always";
  // One configuration to test: `setup` prepares it, `live` says whether plain git is expected to
  // run the marker, and `whole` says whether the tool's status output is checked.
  struct Case {
    const char* name;
    std::string setup;  // run in the repository, $M is the marker
    bool live;
    // With an object missing, git itself may fail, so the case checks only that no marker ran.
    bool whole = true;  // false: an object is missing, and git's own result may be a failure
  } cases[] = {
      {"post-index-change hook",
       "printf '#!/bin/sh\\n%s hook\\n' \"$M\" > .git/hooks/post-index-change && chmod +x .git/hooks/post-index-change",
       true},
      {"core.hooksPath",
       "mkdir ../hooks && printf '#!/bin/sh\\n%s hook\\n' \"$M\" > ../hooks/post-index-change &&"
       " chmod +x ../hooks/post-index-change && git config core.hooksPath \"$PWD/../hooks\"",
       true},
      {"core.sshCommand when a partial clone fetches a missing object",
       "git config core.repositoryformatversion 1 && git config extensions.partialClone origin &&"
       " git config remote.origin.url ssh://example.invalid/repo && git config remote.origin.promisor true &&"
       " git config core.sshCommand \"$M ssh\" && blob=$(git rev-parse HEAD:a.txt) &&"
       " rm -f .git/objects/${blob:0:2}/${blob:2}",
       true},
      {"protocol.ssh.allow with core.sshCommand, git_diff of a missing blob", ssh + missing_blob, true, false},
      {"protocol.ext.allow with an ext:: URL, git_diff of a missing blob", ext + missing_blob, true, false},
      {"protocol.file.allow with remote.origin.uploadpack, git_diff of a missing blob", file + missing_blob, true, false},
      {"protocol.ssh.allow with core.sshCommand, git_status without HEAD's tree", ssh + missing_tree, true, false},
      {"protocol.ext.allow with an ext:: URL, git_status without HEAD's tree", ext + missing_tree, true, false},
      {"protocol.file.allow with remote.origin.uploadpack, git_status without HEAD's tree", file + missing_tree, true,
       false},
      {"a driver listed after 70,000 bytes of filter settings",
       "git config filter.long.clean \"cat #$(head -c 70000 /dev/zero | tr '\\0' x)\" &&"
       " echo '*.txt filter=evil' > .gitattributes && git config filter.evil.clean \"$M filter\"",
       true},
      {"a filter driver whose name holds =",
       "echo '*.txt filter=a=b' > .gitattributes && git config 'filter.a=b.clean' \"$M filter\"", true},
      {"filters, fsmonitor and diff.external inside a submodule",
       "git init -q -b main sub && cd sub && echo one > f.txt && git add f.txt && " + commit + " -m s &&"
       " echo '*.txt filter=subf diff=subconv' > .git/info/attributes && git config filter.subf.clean \"$M filter\" &&"
       " git config core.fsmonitor \"$M fsmonitor\" && git config diff.external \"$M external\" &&"
       " git config diff.subconv.textconv \"$M textconv\" && cd .. &&"
       " git -c protocol.file.allow=always submodule add -q ./sub sub 2>/dev/null && " + commit + " -m sub &&"
       " git config diff.submodule diff && git config status.submoduleSummary true &&"
       " touch -d '2035-01-01 00:00' sub/f.txt && echo two >> sub/f.txt",
       true},
      {"core.fsmonitor", "git config core.fsmonitor \"$M fsmonitor\"", true},
      {"a textconv driver", "echo '*.txt diff=conv' > .gitattributes && git config diff.conv.textconv \"$M textconv\"",
       true},
      {"a diff driver command", "echo '*.txt diff=drv' > .gitattributes && git config diff.drv.command \"$M diff\"",
       true},
      {"diff.external", "git config diff.external \"$M external\"", true},
      {"clean, smudge and process filters",
       "echo '*.txt filter=evil' > .gitattributes && git config filter.evil.clean \"$M clean\" &&"
       " git config filter.evil.smudge \"$M smudge\" && git config filter.evil.process \"$M process\"",
       true},
      {"a merge driver", "echo '*.txt merge=mrg' > .gitattributes && git config merge.mrg.driver \"$M merge\"", false},
      {"pagers", "git config core.pager \"$M pager\" && git config pager.status \"$M pager\" &&"
                 " git config pager.diff \"$M pager\"", false},
      {"editors", "git config core.editor \"$M editor\" && git config sequence.editor \"$M editor\"", false},
      {"aliases", "git config alias.status \"!$M alias\" && git config alias.diff \"!$M alias\"", false},
      {"an include",
       "printf '[core]\\n\\tfsmonitor = %s fsmonitor\\n[filter \"inc\"]\\n\\tclean = %s filter\\n' \"$M\" \"$M\""
       " > .git/included.cfg && git config include.path included.cfg && echo '*.txt filter=inc' > .gitattributes",
       true},
  };
  // This list is only checked for being empty or not, so it is left unsorted.
  auto markers = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("ran-")) found.push_back(name);
    }
    return found;
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case copies the untouched fixture into case-N, so no case's settings leak into another.
    fs::path repo = root_ / ("case-" + std::to_string(index++));
    fs::copy(repo_, repo, fs::copy_options::recursive);
    auto run_in = [&](const std::string& script) {
      // M carries the marker path into the setup scripts as "$M". stdin is the null device so no
      // step waits on input.
      auto child = spawn_process(ProcessOptions{"bash", {"-c", script}, repo.string(), StdinMode::null_device,
                                                OutputMode::pipe, OutputMode::pipe, {{"M", m}}});
      ASSERT_TRUE(child);
      auto out = capture_output(*child, 1 << 20);
      ASSERT_TRUE(out);
      ASSERT_EQ(out->exit_code, 0) << script << "\n" << out->stderr_bytes;
    };
    run_in(c.setup);
    // A new time stamp on same.txt makes git read the file again, which is what brings filters and
    // fsmonitor into play.
    run_in("touch -d '2036-01-01 00:00' same.txt");
    if (c.live) {
      // Shows that the case's setting really does start a program under plain git.
      run_in("git status --short >/dev/null 2>&1; git diff >/dev/null 2>&1; true");
      EXPECT_FALSE(markers().empty()) << "plain git ran no marker";
      for (const auto& name : markers()) fs::remove(root_ / name);
      // The plain git run may have refreshed the index's record of same.txt. A later stamp makes
      // the tool's git read it once more, so a filter would again have the chance to run.
      run_in("touch -d '2037-01-01 00:00' same.txt");
    }
    auto status = git_status_tool(context(repo));
    ASSERT_TRUE(status) << status.error().message;
    if (c.whole) {
      EXPECT_EQ((*status)["exitCode"], 0) << (*status)["stderr"];
      // The setups add untracked files, so only the modified line of a.txt is searched for instead
      // of the exact output.
      EXPECT_NE((*status)["stdout"].get<std::string>().find(" M a.txt\n"), std::string::npos) << (*status)["stdout"];
    }
    auto diff = git_diff_tool(context(repo));
    ASSERT_TRUE(diff) << diff.error().message;
    // Checked after both tools, so a marker started by either one fails the case.
    EXPECT_EQ(markers(), std::vector<std::string>{});
    for (const auto& name : markers()) fs::remove(root_ / name);
  }
}

// A git in front of the real one on PATH that logs every run and spoils the filter listing as
// `mode` says; the tool must then fail with a clear text and start no further git.
TEST_F(GitFixture, a_filter_listing_that_cannot_be_read_fails_the_tool_and_runs_nothing) {
  // The fake git writes its log and reads its mode in root_, outside the project, so confinement
  // is off for the whole test.
  quarrin::testing::UnconfinedGit unconfined;
  auto real_git = find_program("git");
  ASSERT_TRUE(real_git);
  fs::path bin = root_ / "bin";
  fs::create_directory(bin);
  fs::path log = root_ / "git.log";
  // The fake git logs its arguments. For a run whose arguments hold " config -z " it spoils the
  // listing as the mode file says; every other run goes on to the real git found before PATH was
  // changed.
  std::ofstream(bin / "git") << "#!/bin/bash\necho \"$*\" >> '" << log.string() << "'\n"
                             << "if [[ \" $* \" == *' config -z '* ]]; then\n"
                             << "  case \"$(cat '" << (root_ / "mode").string() << "')\" in\n"
                             << "    fails) echo 'error: the listing broke' >&2; echo 'second line' >&2; exit 3 ;;\n"
                             << "    killed) kill -9 $$ ;;\n"
                             << "    torn) printf 'local\\0filter.evil.clean\\nx'; exit 0 ;;\n"
                             << "    huge) printf 'local\\0filter.big.clean\\n'; head -c 17000000 /dev/zero | tr '\\0' x;"
                             << " printf '\\0'; exit 0 ;;\n"
                             << "  esac\n"
                             << "fi\n"
                             << "exec '" << *real_git << "' \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  struct Case {
    const char* mode;
    const char* message;
  } cases[] = {
      {"fails", "could not read the repository's filter settings: error: the listing broke"},
      {"killed", "could not read the repository's filter settings: git config exited with 137"},
      {"torn", "could not read the repository's filter settings: an entry is not in git's form"},
      {"huge", "could not read the repository's filter settings: more than 16 MiB"},
  };
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::ofstream(root_ / "mode") << c.mode;
    // The log is cleared per case so only this case's runs are checked.
    fs::remove(log);
    auto status = git_status_tool(context(repo_));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.message);
    auto diff = git_diff_tool(context(repo_));
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error().message, c.message);
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      // No logged run was status or diff: after the spoiled listing the tool started no further
      // git.
      EXPECT_TRUE(line.find(" status") == std::string::npos && line.find(" diff") == std::string::npos) << line;
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

using quarrin::testing::processes_in;

// A FIFO named .gitignore holds git_status in an open() that nothing ends; the task's stop does.
TEST_F(GitFixture, the_stop_ends_a_git_tool_that_hangs_on_a_fifo) {
  // Opening a FIFO for reading blocks until a writer opens it, and none ever does. git status
  // reading .gitignore therefore never returns by itself.
  ASSERT_EQ(::mkfifo((repo_ / ".gitignore").c_str(), 0600), 0);
  // git status runs in the repository (the tool's own first runs of git are over by then). A
  // process that ends while its command line is read gives an error, not an exception.
  auto git_status_runs = [&] {
    for (pid_t pid : processes_in(repo_)) {
      // /proc/<pid>/cmdline holds the arguments separated by NUL bytes. A process may exit between
      // listing and reading, which shows up as a failed open or read and is skipped.
      int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string cmdline;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) cmdline.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
      // The length 8 is given explicitly because the literal's leading NUL would otherwise end the
      // string at once. NULs on both sides match "status" as a whole argument after the program
      // name.
      if (cmdline.find(std::string("\0status\0", 8)) != std::string::npos) return true;
    }
    return false;
  };
  // First the stop is set before the call starts; then it is set from a thread once git status is
  // seen hanging.
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "stopped before the call" : "stopped while git runs");
    ToolCallContext c = context(repo_);
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    std::optional<std::thread> stopper;
    if (before) {
      c.cancel.cancel();
      stopped_at = std::chrono::steady_clock::now();
    } else {
      stopper.emplace([&] {
        // The 30-second limit makes the thread stop the call even if git status is never seen, so
        // the test cannot hang.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!git_status_runs() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stopped_at = std::chrono::steady_clock::now();
        c.cancel.cancel();
      });
    }
    auto status = git_status_tool(c);
    auto returned = std::chrono::steady_clock::now();
    // The thread is joined before any ASSERT can return, since destroying a joinable std::thread
    // ends the program and the thread refers to `c` and `stopped_at`.
    if (stopper) stopper->join();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "command cancelled by user");
    ASSERT_TRUE(stopped_at);
    // The call must return within kHeldCall of the stop.
    EXPECT_LT(returned - *stopped_at, quarrin::testing::kHeldCall);
    // The stop must also leave no process behind in the repository.
    EXPECT_EQ(quarrin::testing::processes_left_in(repo_), std::vector<pid_t>{});
  }
}

// A repository's core.worktree may name any folder: the tools run only where the work tree is the
// project folder or lies inside it.
TEST_F(GitFixture, a_work_tree_outside_the_project_fails_the_git_tools) {
  fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "secret.txt") << "not the project's\n";
  // `inner` is created for the later part of the test. The work tree is pointed at a folder beside
  // the project.
  sh("mkdir -p inner && git config core.worktree '" + outside.string() + "'");
  const std::string message = "the repository's work tree is outside the project: " + outside.string();
  for (const auto& tool : {git_status_tool, git_diff_tool}) {
    auto result = tool(context(repo_));
    // dump() is only evaluated when the assertion fails, that is, when the result holds a value.
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().message, message);
  }
  // The project opened at a folder below the work tree sees the whole repository's files.
  sh("git config --unset core.worktree");
  fs::create_directories(repo_ / "inner");
  // The project is the folder below, while the work tree is the whole repository above it, so
  // repo_ is named as outside.
  auto above = git_status_tool(context(repo_ / "inner"));
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().message, "the repository's work tree is outside the project: " + repo_.string());
  // A work tree inside the project folder is fine.
  sh("git config core.worktree \"$PWD/inner\"");
  std::ofstream(repo_ / "inner" / "b.txt") << "b\n";
  auto inside = git_status_tool(context(repo_));
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ((*inside)["exitCode"], 0) << (*inside)["stderr"];
}

TEST(RunGit, no_git_on_the_path_is_program_not_found) {
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent-quarrin", 1);
  auto result = run_git("/", {"status"});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(result);
  // The lookup failure is an error of run_git, not a command result.
  EXPECT_EQ(result.error().message, "program not found");
}

}  // namespace
}  // namespace quarrin
