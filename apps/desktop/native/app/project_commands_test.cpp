// Project opening through the headless host: marker detection, git branch, the canonical path,
// reopening a known folder, and a cancelled picker.
#include "app/project_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/app_test_support.hpp"
#include "tools/git_test_support.hpp"
#include "tools/process.hpp"
#include "tools/test_processes.hpp"

namespace quarrin {
namespace {

using testing::AppHarness;
using testing::TempDir;
using testing::write_file;

// Runs git in `dir` with a fixed identity, independent of the machine's configuration.
void git(const std::filesystem::path& dir, const std::string& args) {
  // The folder is quoted for the shell; init.defaultBranch=main makes `git init` start on "main"
  // whatever the machine's configuration, and all output is discarded.
  std::string command = "cd '" + dir.string() +
                        "' && git -c user.name=Test -c user.email=test@example.invalid "
                        "-c init.defaultBranch=main " + args + " >/dev/null 2>&1";
  // std::system gives 0 only when the shell ran and the last command exited with 0, so any git
  // failure stops here and prints the command.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The first match in the fixed list wins: with both Cargo.toml and package.json present the result
// is Node.js, and requirements.txt beats pom.xml; a directory counts because stat succeeds for any
// kind of entry.
TEST(DetectProjectType, first_marker_present_wins) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    const char* type;
  };
  const Case cases[] = {
      {"package.json", {"package.json"}, {}, "Node.js"},
      {"Cargo.toml", {"Cargo.toml"}, {}, "Rust"},
      {"pyproject.toml", {"pyproject.toml"}, {}, "Python"},
      {"requirements.txt", {"requirements.txt"}, {}, "Python"},
      {"go.mod", {"go.mod"}, {}, "Go"},
      {"pom.xml", {"pom.xml"}, {}, "Java"},
      {"build.gradle", {"build.gradle"}, {}, "Java"},
      {"solution", {"App.sln"}, {}, ".NET"},
      {"node before rust", {"Cargo.toml", "package.json"}, {}, "Node.js"},
      {"python before java", {"pom.xml", "requirements.txt"}, {}, "Python"},
      {"a directory named go.mod counts", {}, {"go.mod"}, "Go"},
      {"upper-case SLN does not", {"App.SLN"}, {}, "Unknown"},
      {"a file named .sln does not", {".sln"}, {}, "Unknown"},
      {"a solution in a subfolder does not", {"sub/App.sln"}, {}, "Unknown"},
      {"nothing", {"README.md"}, {}, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps one case's markers from being seen by the next.
    TempDir dir;
    for (const auto& file : c.files) write_file(dir.path() / file, "x");
    for (const auto& sub : c.dirs) std::filesystem::create_directories(dir.path() / sub);
    EXPECT_EQ(detect_project_type(dir.path()), c.type);
  }
}

// stat follows the link to real.json, so the link counts; a dangling link fails stat and is
// absent; a missing folder fails every stat and the listing too, giving "Unknown".
TEST(DetectProjectType, markers_follow_links_and_a_dangling_one_is_absent) {
  TempDir dir;
  write_file(dir.path() / "real.json", "{}");
  std::filesystem::create_symlink(dir.path() / "real.json", dir.path() / "package.json");
  EXPECT_EQ(detect_project_type(dir.path()), "Node.js");

  TempDir dangling;
  std::filesystem::create_symlink(dangling.path() / "gone", dangling.path() / "Cargo.toml");
  EXPECT_EQ(detect_project_type(dangling.path()), "Unknown");
  EXPECT_EQ(detect_project_type(dangling.path() / "no-such-folder"), "Unknown");
}

// The extension is taken from the last dot of the file name: "a.b.sln" matches, "App.sln.bak" has
// ".bak", "sln" has none, "App." has "." and ".sln" counts as a name with no extension; a listing
// error never matches.
TEST(IsSlnEntry, looks_at_the_extension_only) {
  struct Case {
    const char* path;
    bool sln;
  };
  const Case cases[] = {
      {"/p/App.sln", true},   {"/p/a.b.sln", true}, {"/p/App.SLN", false}, {"/p/.sln", false},
      {"/p/App.sln.bak", false}, {"/p/sln", false}, {"/p/App.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_sln_entry(Result<std::filesystem::path>(c.path)), c.sln);
  }
  EXPECT_FALSE(is_sln_entry(Result<std::filesystem::path>(fail("read error"))));
}

// A freshly initialized repository is on "main" because of the helper's default-branch setting; a
// detached head prints nothing and a folder outside git makes git fail, so both give none.
TEST(CurrentGitBranch, branch_detached_head_and_outside_git) {
  TempDir repo;
  git(repo.path(), "init");
  EXPECT_EQ(current_git_branch(repo.path()), std::optional<std::string>("main"));
  git(repo.path(), "checkout -b feature/x");
  write_file(repo.path() / "a.txt", "a");
  git(repo.path(), "add a.txt");
  // The commit gives `checkout --detach` a commit to detach at.
  git(repo.path(), "commit -m one");
  EXPECT_EQ(current_git_branch(repo.path()), std::optional<std::string>("feature/x"));
  git(repo.path(), "checkout --detach");
  EXPECT_EQ(current_git_branch(repo.path()), std::nullopt);

  TempDir plain;
  EXPECT_EQ(current_git_branch(plain.path()), std::nullopt);
}

TEST(CurrentGitBranch, trims_unicode_white_space_at_both_ends) {
  TempDir repo;
  git(repo.path(), "init");
  // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are white space; a space inside stays.
  git(repo.path(), "checkout -q -b '\xe3\x80\x80" "fix\xc2\xa0" "it\xc2\xa0'");
  EXPECT_EQ(current_git_branch(repo.path()), std::optional<std::string>("fix\xc2\xa0" "it"));
  // A name made only of white space trims to nothing, which is reported as no branch.
  git(repo.path(), "checkout -q -b '\xe3\x80\x80'");
  EXPECT_EQ(current_git_branch(repo.path()), std::nullopt);
}

// The main thread waits for the branch read: a FIFO at .git/HEAD, which holds git in an open()
// that nothing ends, costs the branch and a bounded wait, and only one git process is started.
TEST(CurrentGitBranch, a_repository_that_holds_git_up_gives_no_branch_within_the_bound) {
  quarrin::testing::UnconfinedGit unconfined;
  // The real git is looked up before PATH changes, so the wrapper runs that binary instead of
  // calling itself again.
  auto real_git = find_program("git");
  ASSERT_TRUE(real_git);
  TempDir bin;
  std::filesystem::path log = bin.path() / "git.log";
  // The wrapper appends its arguments to git.log, one line for each run, then replaces itself with
  // the real git, so each call is logged and still behaves as git does.
  write_file(bin.path() / "git",
             "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + *real_git + "' \"$@\"\n");
  // owner_all sets the execute bit; without it the wrapper would not run.
  std::filesystem::permissions(bin.path() / "git", std::filesystem::perms::owner_all);
  TempDir repo;
  git(repo.path(), "init");
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  // The first read, with a normal HEAD, still finds "main" through the wrapper and is also logged.
  EXPECT_EQ(current_git_branch(repo.path()), std::optional<std::string>("main"));
  std::filesystem::remove(repo.path() / ".git" / "HEAD");
  // A FIFO in place of HEAD makes git wait in open() for a writer that never comes.
  ASSERT_EQ(::mkfifo((repo.path() / ".git" / "HEAD").c_str(), 0600), 0);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(current_git_branch(repo.path()), std::nullopt);
  auto took = std::chrono::steady_clock::now() - began;
  ::setenv("PATH", old_path.c_str(), 1);
  // Taking at least the limit shows the call waited out its deadline rather than failing early.
  EXPECT_GE(took, kBranchReadLimit);
  // The FIFO holds git for good: only a read that waited for it would take this long.
  EXPECT_LT(took, kBranchReadLimit + quarrin::testing::kHeldCall);
  std::ifstream lines(log);
  std::vector<std::string> runs;
  for (std::string line; std::getline(lines, line);) runs.push_back(line);
  // The branch is read only once the repository is found to be the project's own (and the held
  // git folder to be that one); the held-up lookup of the second call is the last run.
  const std::string find = "--no-pager --no-optional-locks rev-parse --path-format=absolute --show-toplevel"
                           " --absolute-git-dir --git-common-dir";
  const std::string held = "--no-pager --no-optional-locks rev-parse --path-format=absolute --show-toplevel"
                           " --git-common-dir";
  // Every logged run begins with "--no-pager --no-optional-locks", so the runner puts those before
  // the given arguments; the first call accounts for four runs and the second for only the held
  // lookup.
  EXPECT_EQ(runs, (std::vector<std::string>{find, held,
                                            "--no-pager --no-optional-locks config -z --name-only --get-regexp ^filter\\.",
                                            "--no-pager --no-optional-locks branch --show-current", find}));
}

// The picked path goes through a symlink and ends in ".", and realpath resolves both, so the
// stored path is the real folder.
TEST(PickProject, stores_the_canonical_folder_with_type_and_branch) {
  AppHarness app;
  TempDir work;
  auto folder = work.path() / "my-app";
  write_file(folder / "package.json", "{}");
  git(folder, "init");
  std::filesystem::create_directory_symlink(folder, work.path() / "link");

  app.host().set_pick_folder_answer(std::optional<std::filesystem::path>(work.path() / "link" / "."));
  Json project = app.call_json("pick_project");
  EXPECT_EQ(project["path"], folder.string());
  EXPECT_EQ(project["name"], "my-app");
  EXPECT_EQ(project["projectType"], "Node.js");
  EXPECT_EQ(project["gitBranch"], "main");
  EXPECT_EQ(project["favorite"], false);
  // pick_project asks with an empty title, and the picker is asked exactly once.
  EXPECT_EQ(app.host().pick_folder_titles(), std::vector<std::string>{""});
}

// The first pick stores Go and "main"; marking it favourite and adding a session gives the second
// pick something to keep.
TEST(PickProject, reopening_keeps_id_favourite_and_sessions_and_refreshes_the_rest) {
  AppHarness app;
  TempDir work;
  auto folder = work.path() / "svc";
  write_file(folder / "go.mod", "module x");
  git(folder, "init");

  app.host().set_pick_folder_answer(std::optional<std::filesystem::path>(folder));
  Json first = app.call_json("pick_project");
  ASSERT_EQ(app.call("set_project_favorite", {{"projectId", first["id"]}, {"favorite", true}}), "null");
  app.call_json("create_session", {{"projectId", first["id"]}, {"title", "kept"}});

  std::filesystem::remove(folder / "go.mod");
  write_file(folder / "Cargo.toml", "");
  std::filesystem::remove_all(folder / ".git");
  // realpath drops the trailing slash, so this names the same canonical path and the upsert finds
  // the existing row.
  app.host().set_pick_folder_answer(std::optional<std::filesystem::path>(folder.string() + "/"));
  Json again = app.call_json("pick_project");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["favorite"], true);
  EXPECT_EQ(again["projectType"], "Rust");
  // With .git removed, git fails in the folder and the branch is stored as null.
  EXPECT_TRUE(again["gitBranch"].is_null());
  // Greater-or-equal, as both picks may fall in the same instant.
  EXPECT_GE(again["lastOpenedAt"].get<std::string>(), first["lastOpenedAt"].get<std::string>());
  EXPECT_EQ(app.call_json("list_projects").size(), 1u);
  EXPECT_EQ(app.call_json("list_sessions", {{"projectId", first["id"]}}).size(), 1u);
}

// A cancelled picker replies "null" and stores nothing.
TEST(PickProject, cancel_gives_null_and_failures_give_their_text) {
  AppHarness app;
  app.host().set_pick_folder_answer(std::optional<std::filesystem::path>());
  EXPECT_EQ(app.call("pick_project"), "null");
  EXPECT_EQ(app.call("list_projects"), "[]");

  app.host().set_pick_folder_answer(std::optional<std::filesystem::path>(app.temp() / "vanished"));
  // realpath fails with ENOENT, and the os_error text reaches the reply after the harness's
  // "error: " prefix.
  EXPECT_EQ(app.call("pick_project"), "error: No such file or directory (os error 2)");

  // The picker's own error passes through unchanged, and nothing is stored.
  app.host().set_pick_folder_answer(fail("the folder picker failed"));
  EXPECT_EQ(app.call("pick_project"), "error: the folder picker failed");
  EXPECT_EQ(app.call("list_projects"), "[]");
}

// These strings are not absolute paths, so each goes to file_url_path: "%20" decodes to a space,
// and "localhost" is dropped as the host; "sftp" fails the scheme, "server" is a host,
// "file:relative" lacks "//", "%zz" is not hex and "%00" would put a NUL byte into the path.
TEST(PickProject, a_picked_url_becomes_its_local_path_or_fails) {
  AppHarness app;
  TempDir work;
  auto folder = work.path() / "two words";
  std::filesystem::create_directories(folder);
  struct Case {
    std::string picked;
    std::string result;  // the stored path, or the error text
  };
  const Case cases[] = {
      {"file://" + work.path().string() + "/two%20words", folder.string()},
      {"file://localhost" + work.path().string() + "/two%20words/", folder.string()},
      {"sftp://host/srv/app", "error: URL is not a valid path"},
      {"file://server/share/app", "error: URL is not a valid path"},
      {"file:relative/app", "error: URL is not a valid path"},
      {"file:///srv/a%zz", "error: URL is not a valid path"},
      {"file:///srv/a%00b", "error: URL is not a valid path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picked);
    app.host().set_pick_folder_answer(std::optional<std::filesystem::path>(c.picked));
    std::string reply = app.call("pick_project");
    if (c.result.starts_with("error: ")) {
      EXPECT_EQ(reply, c.result);
    } else {
      EXPECT_EQ(Json::parse(reply)["path"], c.result);
    }
  }
  // Both accepted URLs resolve to the same folder, so only one row exists.
  EXPECT_EQ(app.call_json("list_projects").size(), 1u);
}

// The root folder has no last component; the test expects the stored name to be "Project" and the
// path to stay "/".
TEST(PickProject, the_root_folder_is_named_project) {
  AppHarness app;
  app.host().set_pick_folder_answer(std::optional<std::filesystem::path>("/"));
  Json project = app.call_json("pick_project");
  EXPECT_EQ(project["path"], "/");
  EXPECT_EQ(project["name"], "Project");
}

}  // namespace
}  // namespace quarrin
