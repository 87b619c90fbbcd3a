// Writing project files with snapshots and the "file-changed" event, the atomic write's guarantees,
// and restoring a snapshot with its checks, against a real store.
#include "tools/file_change.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/ids.hpp"
#include "db/database.hpp"
#include "tools/executor.hpp"
#include "tools/test_files.hpp"

namespace quarrin {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Emitted {
  std::string event, payload;
};

class FileChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "project";
    std::filesystem::create_directories(root_);
    db_ = open_database(dir_.path() / "data/quarrin.db").value();
    auto project = db_->upsert_project(root_.string(), "generic", std::nullopt).value();
    project_id_ = project.id;
    auto session = db_->insert_session(project.id, "session").value();
    ASSERT_TRUE(db_->insert_task("task-1", session.id, "request-1"));
    app_.emit = [this](std::string_view event, std::string payload) -> Result<void> {
      if (emit_error_) return fail(*emit_error_);
      emitted_.push_back({std::string(event), std::move(payload)});
      return {};
    };
  }

  Result<Json> call(const std::string& tool, const Json& arguments) {
    ToolCallContext context{db_, app_, root_.string(), "task-1", tool, arguments, CancellationToken()};
    return execute_tool(context);
  }
  Result<Json> write(const std::string& path, const std::string& content) {
    return call("write_file", {{"path", path}, {"content", content}});
  }
  std::string restore_error(const std::string& id) {
    auto restored = restore_snapshot(db_, project_id_, root_.string(), id);
    return restored ? "restored" : restored.error().message;
  }
  // Runs `step` in a child whose address space may grow by at most `headroom` bytes; gives the
  // step's error message, "succeeded", or "out of memory".
  std::string error_in_little_memory(std::size_t headroom, const std::function<Result<Json>()>& step) {
    int message[2];
    if (::pipe2(message, O_CLOEXEC) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
      ::close(message[0]);
      std::ifstream status("/proc/self/statm");
      std::size_t pages = 0;
      status >> pages;
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
      ::setrlimit(RLIMIT_AS, &limit);
      std::string text;
      try {
        auto result = step();
        text = result ? "succeeded" : result.error().message;
      } catch (...) {
        text = "out of memory";
      }
      ::_exit(::write(message[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(message[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(message[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(message[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child ended with status " + std::to_string(status);
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      auto name = entry.path().filename().string();
      if (name.rfind(".quarrin-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<Database> db_;
  std::string project_id_;
  AppHandle app_;
  std::vector<Emitted> emitted_;
  std::optional<std::string> emit_error_;
};

TEST_F(FileChangeTest, write_stores_a_snapshot_emits_the_event_and_returns_the_diff) {
  write_file(root_ / "src/a.txt", "one\ntwo\n");
  auto result = write("./src/a.txt", "one\nTWO\n");
  ASSERT_TRUE(result) << result.error().message;
  const std::string diff = "--- a/./src/a.txt\n+++ b/./src/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n";
  std::string id = (*result)["snapshotId"];
  EXPECT_EQ(result->dump(), Json({{"diff", diff}, {"path", "./src/a.txt"}, {"snapshotId", id}}).dump());
  EXPECT_EQ(read_file(root_ / "src/a.txt"), "one\nTWO\n");
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].event, "file-changed");
  EXPECT_EQ(emitted_[0].payload, to_json_text(Json{{"diff", diff}, {"path", "./src/a.txt"}, {"snapshotId", id}, {"taskId", "task-1"}}));
  auto changes = db_->list_file_changes_db("task-1").value();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].relative_path, "./src/a.txt");
  EXPECT_EQ(changes[0].diff, diff);
  auto row = db_->get_snapshot_for_restore(id).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->before_content, "one\ntwo\n");
  EXPECT_EQ(row->after_hash, sha256_hex("one\nTWO\n"));
  EXPECT_TRUE(row->before_existed);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileChangeTest, writing_the_same_text_stores_an_empty_diff) {
  write_file(root_ / "same.txt", "same\n");
  auto result = write("same.txt", "same\n");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["diff"], "");
  EXPECT_EQ(restore_error((*result)["snapshotId"]), "restored");
  EXPECT_EQ(read_file(root_ / "same.txt"), "same\n");
}

TEST_F(FileChangeTest, write_failures_leave_nothing_behind) {
  write_file(root_ / "latin1.txt", "caf\xE9\n");
  std::filesystem::create_directory(root_ / "dir");
  struct Case {
    std::string path, content, error;
  } cases[] = {
      {"newdir/file.txt", "x", "parent directory does not exist: " + (root_ / "newdir").string()},
      {"latin1.txt", "x", "only UTF-8 text files can be edited"},
      {"dir", "x", "only UTF-8 text files can be edited"},
      {"too-big.txt", std::string(2097153, 'x'), "file exceeds the 2 MiB MVP write limit"},
      {"../escape.txt", "x", "path must be relative and cannot contain parent traversal"},
      {"latin1.txt/", "x", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto result = write(c.path, c.content);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().message, c.error) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "too-big.txt"));
  EXPECT_EQ(read_file(root_ / "latin1.txt"), "caf\xE9\n");
  EXPECT_TRUE(db_->list_file_changes_db("task-1").value().empty());
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(write("exact.txt", std::string(2097152, 'x')));
  EXPECT_EQ(std::filesystem::file_size(root_ / "exact.txt"), 2097152u);
}

TEST_F(FileChangeTest, a_snapshot_that_cannot_be_stored_leaves_the_file_as_it_was) {
  write_file(root_ / "kept.txt", "old\n");
  // The row needs its task: for an unknown one the store refuses it.
  auto result = apply_file_change(db_, app_, root_.string(), "no-such-task", "kept.txt", "new\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(read_file(root_ / "kept.txt"), "old\n");
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(leftovers().empty());
  auto created = apply_file_change(db_, app_, root_.string(), "no-such-task", "created.txt", "new\n");
  ASSERT_FALSE(created);
  EXPECT_FALSE(std::filesystem::exists(root_ / "created.txt"));
}

TEST_F(FileChangeTest, patching_a_large_file_checks_the_limit_in_little_memory) {
  // A 96 MiB file, a patch that changes its first line: the result cannot be written, and finding
  // that out must not take several copies of the file. The child runs with its address space
  // limited to what it uses now plus twice the file.
  const std::size_t size = 96u << 20;
  std::string large = "first\n" + std::string(size - 6, 'x');
  write_file(root_ / "large.txt", large);
  large = std::string();
  EXPECT_EQ(error_in_little_memory(2 * size, [&] {
              return call("apply_patch", {{"path", "large.txt"}, {"patch", "@@ -1 +1 @@\n-first\n+second\n"}});
            }),
            "file exceeds the 2 MiB MVP write limit");
  EXPECT_EQ(std::filesystem::file_size(root_ / "large.txt"), size);
  EXPECT_TRUE(db_->list_file_changes_db("task-1").value().empty());
}

TEST_F(FileChangeTest, a_failed_emit_fails_the_call_but_keeps_file_and_row) {
  emit_error_ = "window is gone";
  auto result = write("new.txt", "x\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "window is gone");
  EXPECT_EQ(read_file(root_ / "new.txt"), "x\n");
  EXPECT_EQ(db_->list_file_changes_db("task-1").value().size(), 1u);
}

TEST_F(FileChangeTest, atomic_write_keeps_permission_bits_and_the_old_file_when_interrupted) {
  auto target = root_ / "script.sh";
  write_file(target, "old\n");
  ::chmod(target.c_str(), 0750);
  UniqueFd dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(write_file_atomic(dir.get(), "script.sh", "new\n"));
  struct stat info {};
  ::stat(target.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  EXPECT_EQ(read_file(target), "new\n");

  // Interrupted between writing and renaming: the old file stays whole, the temporary goes.
  std::string seen;
  auto interrupted = detail::write_file_atomic_with(dir.get(), "script.sh", "newer\n", [&](const std::string& temporary) -> Result<void> {
    seen = temporary;
    EXPECT_EQ(read_file(root_ / temporary), "newer\n");
    return fail("interrupted");
  });
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message, "interrupted");
  EXPECT_EQ(seen.rfind(".quarrin-", 0), 0u);
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_TRUE(leftovers().empty());

  // A process that dies at that point leaves the old file whole as well.
  pid_t child = ::fork();
  if (child == 0) {
    (void)detail::write_file_atomic_with(dir.get(), "script.sh", "lost\n", [](const std::string&) -> Result<void> { ::_exit(3); });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(read_file(target), "new\n");

  // A rename that fails removes the temporary file too.
  std::filesystem::create_directories(root_ / "full/inner");
  auto onto_directory = write_file_atomic(dir.get(), "full", "x");
  ASSERT_FALSE(onto_directory);
  EXPECT_EQ(onto_directory.error().message, "Is a directory (os error 21)");
}

TEST_F(FileChangeTest, leftovers_of_killed_writes_go_when_their_folder_is_next_written) {
  // A write in another process paused between its temporary file and the rename; then writes
  // killed at that point, in the same folder and in the root; a file of the user's with a
  // similar name.
  std::filesystem::create_directories(root_ / "sub");
  write_file(root_ / "sub/.quarrin-notes.tmp", "mine\n");
  UniqueFd sub(::open((root_ / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd top(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto temporaries_in = [](const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      auto name = entry.path().filename().string();
      if (name.starts_with(".quarrin-") && name != ".quarrin-notes.tmp") names.insert(name);
    }
    return names;
  };

  int paused[2], resume[2];
  ASSERT_EQ(::pipe2(paused, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(resume, O_CLOEXEC), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    auto written = detail::write_file_atomic_with(sub.get(), "p.txt", "paused\n", [&](const std::string&) -> Result<void> {
      char byte = 0;
      if (::write(paused[1], "p", 1) != 1 || ::read(resume[0], &byte, 1) != 1) ::_exit(4);
      return {};
    });
    ::_exit(written ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(paused[0], &byte, 1), 1);  // the other write holds its temporary file now
  const auto running = temporaries_in(root_ / "sub");
  ASSERT_EQ(running.size(), 1u);

  auto killed_write = [](int dir) {
    pid_t child = ::fork();
    if (child == 0) {
      (void)detail::write_file_atomic_with(dir, "k.txt", "lost\n", [](const std::string&) -> Result<void> { ::_exit(3); });
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 3;
  };
  ASSERT_TRUE(killed_write(sub.get()));
  ASSERT_TRUE(killed_write(top.get()));
  ASSERT_EQ(temporaries_in(root_ / "sub").size(), 2u);  // the running write's is not taken for a leftover
  ASSERT_EQ(temporaries_in(root_).size(), 1u);

  ASSERT_TRUE(write("sub/a.txt", "a\n"));
  // The killed write's file in that folder is gone; the running write's stays, and so does
  // everything in the folders not written.
  EXPECT_EQ(temporaries_in(root_ / "sub"), running);
  EXPECT_EQ(temporaries_in(root_).size(), 1u);
  EXPECT_EQ(read_file(root_ / "sub/.quarrin-notes.tmp"), "mine\n");

  ASSERT_EQ(::write(resume[1], "r", 1), 1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  for (int fd : {paused[0], paused[1], resume[0], resume[1]}) ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(root_ / "sub/p.txt"), "paused\n");
  EXPECT_TRUE(temporaries_in(root_ / "sub").empty());

  ASSERT_TRUE(write("b.txt", "b\n"));
  EXPECT_TRUE(temporaries_in(root_).empty());
}

TEST_F(FileChangeTest, restore_puts_back_old_text_or_removes_a_created_file) {
  write_file(root_ / "a.txt", "before\n");
  std::string changed = (*write("a.txt", "after\n"))["snapshotId"];
  std::string created = (*write("created.txt", "fresh\n"))["snapshotId"];
  EXPECT_EQ((*db_->get_snapshot_for_restore(created).value()).before_existed, false);

  EXPECT_EQ(restore_error(changed), "restored");
  EXPECT_EQ(read_file(root_ / "a.txt"), "before\n");
  EXPECT_EQ(restore_error(created), "restored");
  EXPECT_FALSE(std::filesystem::exists(root_ / "created.txt"));
  EXPECT_EQ(restore_error(changed), "snapshot is missing or already restored");
  EXPECT_EQ(restore_error(new_uuid_v4()), "snapshot is missing or already restored");
}

TEST_F(FileChangeTest, restore_refuses_newer_work_and_missing_files) {
  write_file(root_ / "a.txt", "v1\n");
  std::string edited = (*write("a.txt", "v2\n"))["snapshotId"];
  write_file(root_ / "a.txt", "user edit\n");
  EXPECT_EQ(restore_error(edited), "file changed after the agent edit; refusing to overwrite newer work");
  EXPECT_EQ(read_file(root_ / "a.txt"), "user edit\n");

  write_file(root_ / "b.txt", "b1\n");
  std::string deleted = (*write("b.txt", "agent\n"))["snapshotId"];
  std::filesystem::remove(root_ / "b.txt");
  EXPECT_EQ(restore_error(deleted), "path does not exist: b.txt");
  ASSERT_TRUE(db_->get_snapshot_for_restore(deleted).value());  // still restorable later

  // Two changes of one file undo only newest first.
  write_file(root_ / "c.txt", "1\n");
  std::string first = (*write("c.txt", "2\n"))["snapshotId"];
  std::string second = (*write("c.txt", "3\n"))["snapshotId"];
  EXPECT_EQ(restore_error(first), "file changed after the agent edit; refusing to overwrite newer work");
  EXPECT_EQ(restore_error(second), "restored");
  EXPECT_EQ(restore_error(first), "restored");
  EXPECT_EQ(read_file(root_ / "c.txt"), "1\n");
}

TEST_F(FileChangeTest, a_file_already_in_the_undone_state_has_its_row_marked_and_stays) {
  // Rows whose change never reached the file (the process ended between storing the row and the
  // rename, which is how such a row comes about), restores whose write-back was done but whose
  // row was not marked, and files removed by hand after the change had created them.
  struct Case {
    const char* name;
    std::string path, before, after;
    bool existed;
    std::optional<std::string> file;  // the file's text at the restore; none: no file
    std::string result;
  } cases[] = {
      {"old text still there", "a.txt", "old\n", "new\n", true, "old\n", "restored"},
      {"old text of an empty file", "empty.txt", "", "new\n", true, "", "restored"},
      {"created file never created", "c.txt", "", "new\n", false, std::nullopt, "restored"},
      // Only a folder that was found can tell that the file is not in it.
      {"created in a folder that is gone", "gone/c.txt", "", "new\n", false, std::nullopt, "path does not exist: gone/c.txt"},
      {"neither old nor new text", "d.txt", "old\n", "new\n", true, "other\n",
       "file changed after the agent edit; refusing to overwrite newer work"},
      {"a file where none was", "e.txt", "", "new\n", false, "other\n",
       "file changed after the agent edit; refusing to overwrite newer work"},
      {"changed file gone", "f.txt", "old\n", "new\n", true, std::nullopt, "path does not exist: f.txt"},
  };
  for (const auto& c : cases) {
    if (c.file) write_file(root_ / c.path, *c.file);
    std::string id = db_->insert_snapshot("task-1", c.path, c.before, c.after, sha256_hex(c.before), sha256_hex(c.after),
                                          "", c.existed)
                         .value();
    EXPECT_EQ(restore_error(id), c.result) << c.name;
    const bool restored = c.result == "restored";
    EXPECT_EQ(db_->get_snapshot_for_restore(id).value().has_value(), !restored) << c.name;
    if (c.file) {
      EXPECT_EQ(read_file(root_ / c.path), *c.file) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(root_ / c.path)) << c.name;
    }
    if (restored) {
      EXPECT_EQ(restore_error(id), "snapshot is missing or already restored") << c.name;
    }
  }
}

TEST_F(FileChangeTest, an_undo_while_its_folder_is_renamed_fails_keeps_its_row_and_works_later) {
  // The created file holds the user's text: no undo may succeed while it does, whether the lookup
  // finds the folder or not. A second process renames the folder away and back without pause.
  std::filesystem::create_directory(root_ / "sub");
  std::string id = (*write("sub/c.txt", "made\n"))["snapshotId"];
  write_file(root_ / "sub/c.txt", "user edit\n");
  const auto in = root_ / "sub", away = root_ / "sub.away";
  testing::LoopInChild mover([&] {
    ::rename(in.c_str(), away.c_str());
    ::rename(away.c_str(), in.c_str());
  });
  ASSERT_TRUE(mover.wait_for_rounds(1));
  std::map<std::string, int> errors;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int attempt = 0; (attempt < 300 || mover.rounds() < 300) && std::chrono::steady_clock::now() < deadline; ++attempt) {
    std::string result = restore_error(id);
    ASSERT_NE(result, "restored") << "attempt " << attempt << " after " << ::testing::PrintToString(errors);
    ++errors[result];
  }
  mover.stop();
  if (!std::filesystem::exists(in)) std::filesystem::rename(away, in);
  std::printf("errors while the folder moved: %s\n", ::testing::PrintToString(errors).c_str());
  EXPECT_EQ(read_file(in / "c.txt"), "user edit\n");
  ASSERT_TRUE(db_->get_snapshot_for_restore(id).value());

  write_file(in / "c.txt", "made\n");  // the user's edit undone
  EXPECT_EQ(restore_error(id), "restored");
  EXPECT_FALSE(std::filesystem::exists(in / "c.txt"));
}

// An undo while a second process keeps exchanging the agent's file with the user's newer version
// of it under another name (an editor that saves by rename does the same): the undo puts back the
// old state only where what it took away was the agent's file, so the user's text stays, under one
// of the two names.
TEST_F(FileChangeTest, an_undo_never_takes_away_a_file_put_in_place_of_the_agents_meanwhile) {
  struct Case {
    std::string name;
    std::optional<std::string> old_text;     // none: the change created the file
    std::multiset<std::string> texts_after;  // what the folder holds after the undo
  } cases[] = {
      {"created", std::nullopt, {"user\n"}},
      {"rewritten", "old\n", {"old\n", "user\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = root_ / c.name, agents = folder / "f.txt", users = folder / "user.txt";
    int undone = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; undone < 20 && std::chrono::steady_clock::now() < deadline; ++round) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directory(folder);
      if (c.old_text) write_file(agents, *c.old_text);
      auto written = write(c.name + "/f.txt", "agent\n");
      ASSERT_TRUE(written) << written.error().message;
      const std::string id = (*written)["snapshotId"];
      write_file(users, "user\n");
      testing::LoopInChild exchanger(
          [&] { ::renameat2(AT_FDCWD, agents.c_str(), AT_FDCWD, users.c_str(), RENAME_EXCHANGE); });
      ASSERT_TRUE(exchanger.wait_for_rounds(1));
      bool restored = false;
      for (int attempt = 0; attempt < 1000 && !restored; ++attempt) restored = restore_error(id) == "restored";
      exchanger.stop();
      if (!restored) continue;
      ++undone;
      // A write's temporary file that a failed attempt could not take back may hold the agent's
      // text until the folder is next written; every other name holds what the undo left.
      std::multiset<std::string> texts;
      std::map<std::string, std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        names[name] = read_file(entry.path());
        const bool agents_leftover = name.starts_with(".quarrin-") && name.ends_with(".tmp") && names[name] == "agent\n";
        if (!agents_leftover) texts.insert(names[name]);
      }
      ASSERT_EQ(texts, c.texts_after) << "after " << undone << " undos: " << ::testing::PrintToString(names);
    }
    EXPECT_GT(undone, 0);
  }
}

TEST_F(FileChangeTest, a_link_is_never_replaced_by_a_file_while_its_folder_moves_in_and_out) {
  // "a/link" leads to "../target.txt". A second process moves "a" out of the project and back
  // without pause: a write that finds no "a/link" for a moment must not put a file in the link's
  // place once "a" is back.
  write_file(root_ / "target.txt", "original\n");
  std::filesystem::create_directories(root_ / "a");
  std::filesystem::create_symlink("../target.txt", root_ / "a/link");
  const auto in = root_ / "a", out = dir_.path() / "moved-out";
  testing::LoopInChild mover([&] {
    ::rename(in.c_str(), out.c_str());
    ::rename(out.c_str(), in.c_str());
  });
  ASSERT_TRUE(mover.wait_for_rounds(1));
  std::map<std::string, int> outcomes;
  for (int call = 0; call < 1000; ++call) {
    auto written = write("a/link", "inside\n");
    ++outcomes[written ? "written" : written.error().message];
  }
  mover.stop();
  if (!std::filesystem::exists(in)) std::filesystem::rename(out, in);
  std::printf("writes while the folder moved: %s\n", ::testing::PrintToString(outcomes).c_str());
  EXPECT_TRUE(std::filesystem::is_symlink(in / "link"));
  EXPECT_EQ(read_file(root_ / "target.txt"), outcomes["written"] > 0 ? "inside\n" : "original\n");
  // Every change that was recorded wrote the target through the link.
  const auto changes = db_->list_file_changes_db("task-1").value();
  for (const auto& change : changes) {
    auto row = db_->get_snapshot_for_restore(change.id).value();
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->before_existed) << "a change recorded the link's place as a new file";
  }
}

// Open weak spots, kept as reproducers (run with --gtest_also_run_disabled_tests): each fails
// today within a few seconds.
//
// "a/link" leads to "../b/target.txt", and a second process renames the target away and back (an
// editor that keeps a backup saves so). A write that finds the target's name missing at both of
// its looks takes the link for a dangling one and puts a regular file in its place: the write
// succeeds, the target keeps its old text and the link is gone. Telling a target away for a
// moment from a dangling link takes more than looking twice.
TEST_F(FileChangeTest, DISABLED_a_link_whose_target_is_renamed_away_and_back_is_never_replaced) {
  write_file(root_ / "b/target.txt", "old\n");
  std::filesystem::create_directories(root_ / "a");
  std::filesystem::create_symlink("../b/target.txt", root_ / "a/link");
  const auto target = root_ / "b/target.txt", backup = root_ / "b/target.txt~";
  testing::LoopInChild editor([&] {
    ::rename(target.c_str(), backup.c_str());
    ::usleep(50);  // the backup's moment
    ::rename(backup.c_str(), target.c_str());
  });
  ASSERT_TRUE(editor.wait_for_rounds(1));
  int written = 0;
  for (int call = 0; call < 2000 && std::filesystem::is_symlink(root_ / "a/link"); ++call) written += write("a/link", "new\n").has_value();
  editor.stop();
  EXPECT_TRUE(std::filesystem::is_symlink(root_ / "a/link")) << "replaced by a regular file; " << written << " writes succeeded";
}

// A second process moves the folder "a" out of the project and puts a link to it, outside, in its
// place, then puts everything back. A write that creates "a/new.txt" names its temporary file for
// the rename by its path from the root, and that path leads through the link when the swap falls
// between the write's last look at the folder and its rename: the new file is then made in the
// folder while it lies outside the project (the write reports that the change may have missed its
// place). The folder's own events tell when that happened: a file named between its move out and
// its move back.
TEST_F(FileChangeTest, DISABLED_a_write_never_creates_a_file_in_a_folder_moved_out_and_linked_back) {
  const auto outside = dir_.path() / "outside";
  std::filesystem::create_directories(root_ / "a");
  std::filesystem::create_directories(outside);
  UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(events);
  ASSERT_GE(::inotify_add_watch(events.get(), (root_ / "a").c_str(), IN_MOVE_SELF | IN_MOVED_TO | IN_CREATE), 0);
  const auto in = root_ / "a", out = outside / "a";
  const std::string link = "../outside/a";
  testing::LoopInChild mover([&] {
    ::rename(in.c_str(), out.c_str());
    ::symlink(link.c_str(), in.c_str());
    ::unlink(in.c_str());
    ::rename(out.c_str(), in.c_str());
  });
  ASSERT_TRUE(mover.wait_for_rounds(1));
  bool away = false;  // the folder's moves come in pairs, the first one out
  int made_outside = 0, overflows = 0;
  auto drain = [&] {
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(events.get(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) ++overflows;
        if (event->mask & IN_MOVE_SELF) away = !away;
        if ((event->mask & (IN_MOVED_TO | IN_CREATE)) && away && std::string_view(event->name) == "new.txt") ++made_outside;
      }
    }
  };
  std::map<std::string, int> outcomes;
  for (int call = 0; call < 40000 && made_outside == 0 && overflows == 0; ++call) {
    auto written = write("a/new.txt", "agent\n");
    ++outcomes[written ? "written" : written.error().message];
    std::error_code ignored;
    std::filesystem::remove(root_ / "a/new.txt", ignored);
    drain();
  }
  mover.stop();
  drain();
  EXPECT_EQ(overflows, 0) << "the folder's events were not all read";
  EXPECT_EQ(made_outside, 0) << ::testing::PrintToString(outcomes);
}

TEST_F(FileChangeTest, an_undo_whose_lookup_fails_for_want_of_descriptors_keeps_its_row) {
  // A created file still there, a changed file that holds its old text: with no descriptor to
  // spare, neither can be looked at, so neither may be taken as already undone.
  std::string created = (*write("c.txt", "made\n"))["snapshotId"];
  write_file(root_ / "m.txt", "old\n");
  std::string changed = (*write("m.txt", "new\n"))["snapshotId"];
  write_file(root_ / "m.txt", "old\n");
  const auto store = dir_.path() / "data/quarrin.db";
  for (const auto& id : {created, changed}) {
    // The store is one program's at a time: the child takes it while this one waits.
    db_.reset();
    EXPECT_EQ(error_in_little_memory(64u << 20, [&]() -> Result<Json> {
                // A store connection of the child's own, then every descriptor but one taken: the
                // restore opens the root with that one and has none for the lookup.
                auto db = open_database(store);
                if (!db) return fail(db.error());
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 512);
                ::setrlimit(RLIMIT_NOFILE, &limit);
                std::vector<int> taken;
                for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
                if (taken.empty()) return fail("no descriptor to take");
                ::close(taken.back());
                if (auto restored = restore_snapshot(*db, project_id_, root_.string(), id); !restored) return fail(restored.error());
                return Json();
              }),
              "Too many open files (os error 24)");
    db_ = open_database(store).value();
    EXPECT_TRUE(db_->get_snapshot_for_restore(id).value());
  }
  EXPECT_EQ(read_file(root_ / "c.txt"), "made\n");
}

TEST_F(FileChangeTest, a_restore_whose_row_cannot_be_marked_succeeds_when_retried) {
  write_file(root_ / "a.txt", "before\n");
  std::string id = (*write("a.txt", "after\n"))["snapshotId"];
  // Another program holds the store's write lock for longer than the busy timeout.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "data/quarrin.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(restore_error(id), "database is locked");
  EXPECT_EQ(read_file(root_ / "a.txt"), "before\n");
  EXPECT_TRUE(db_->get_snapshot_for_restore(id).value());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(restore_error(id), "restored");
  EXPECT_EQ(read_file(root_ / "a.txt"), "before\n");
  EXPECT_FALSE(db_->get_snapshot_for_restore(id).value());
}

TEST_F(FileChangeTest, an_undo_during_a_change_never_marks_a_row_whose_file_is_being_replaced) {
  // One thread changes the file again and again while another undoes the task's changes. Rows
  // that an undo marked restored must have their change undone: at the end one more undo of the
  // task brings back the first text.
  write_file(root_ / "a.txt", "v0\n");
  std::atomic<bool> stop{false};
  std::thread undoer([&] {
    while (!stop) {
      auto ids = db_->unrestored_snapshot_ids("task-1").value_or(std::vector<std::string>());
      for (const auto& id : ids) {
        if (!restore_snapshot(db_, project_id_, root_.string(), id)) break;
      }
    }
  });
  for (int i = 1; i <= 600; ++i) (void)write("a.txt", "v" + std::to_string(i) + "\n");
  stop = true;
  undoer.join();
  auto ids = db_->unrestored_snapshot_ids("task-1").value();
  for (const auto& id : ids) EXPECT_EQ(restore_error(id), "restored");
  EXPECT_EQ(read_file(root_ / "a.txt"), "v0\n");
}

TEST_F(FileChangeTest, two_tasks_creating_one_file_record_one_creation_and_one_rewrite) {
  // Two tasks write the same new file at once while another program keeps the store busy, so
  // that each insert waits. Whichever write comes second replaced the first one's text: its undo
  // must bring that text back, not remove the file.
  auto project = db_->upsert_project(root_.string(), "generic", std::nullopt).value();
  auto session = db_->insert_session(project.id, "second").value();
  ASSERT_TRUE(db_->insert_task("task-2", session.id, "request-2"));
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    sqlite3* other = nullptr;
    if (sqlite3_open((dir_.path() / "data/quarrin.db").c_str(), &other) != SQLITE_OK) return;
    while (!stop) {
      if (sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sqlite3_close(other);
  });
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joined() {
      stop = true;
      thread.join();
    }
  } joined{stop, busy};
  int both_written = 0;
  const int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    const std::string path = "r" + std::to_string(round) + ".txt";
    std::atomic<int> ready{0};
    Result<Json> results[2] = {fail("not run"), fail("not run")};
    auto writer = [&](int index) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      results[index] = apply_file_change(db_, app_, root_.string(), index == 0 ? "task-1" : "task-2", path,
                                         index == 0 ? "one\n" : "two\n");
    };
    std::thread first(writer, 0), second(writer, 1);
    first.join();
    second.join();
    if (!results[0] || !results[1]) continue;  // a store that stayed busy past its timeout
    ++both_written;
    const int last = read_file(root_ / path) == "one\n" ? 0 : 1;
    EXPECT_EQ(restore_error((*results[last])["snapshotId"]), "restored") << path;
    ASSERT_TRUE(std::filesystem::exists(root_ / path)) << path << ": the undo of the second write removed the first one's text";
    EXPECT_EQ(read_file(root_ / path), last == 0 ? "two\n" : "one\n") << path;
    EXPECT_EQ(restore_error((*results[1 - last])["snapshotId"]), "restored") << path;
    EXPECT_FALSE(std::filesystem::exists(root_ / path)) << path;
  }
  std::printf("rounds with both writes done: %d of %d\n", both_written, rounds);
  EXPECT_GT(both_written, 0);
}

TEST_F(FileChangeTest, a_file_too_long_for_its_snapshot_row_is_refused_before_it_is_read) {
  // Just over half the store's row limit: the row would hold this text and a diff that repeats
  // it. A sparse file costs nothing to make; the child may not read it, its address space held to
  // what it uses now plus 64 MiB.
  const std::size_t size = db_->snapshot_row_limit() / 2 + 1;
  auto huge = root_ / "huge.txt";
  {
    UniqueFd fd(::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(huge.c_str(), &before), 0);
  EXPECT_EQ(error_in_little_memory(64u << 20, [&] { return write("huge.txt", "small\n"); }), "string or blob too big");
  struct stat after {};
  ASSERT_EQ(::stat(huge.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  EXPECT_TRUE(db_->list_file_changes_db("task-1").value().empty());
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileChangeTest, restore_over_a_huge_file_refuses_without_reading_it) {
  write_file(root_ / "a.txt", "before\n");
  std::string id = (*write("a.txt", "after\n"))["snapshotId"];
  {
    UniqueFd fd(::open((root_ / "a.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 34), 0);  // 16 GiB, sparse
  }
  EXPECT_EQ(error_in_little_memory(64u << 20, [&]() -> Result<Json> {
              if (auto restored = restore_snapshot(db_, project_id_, root_.string(), id); !restored) return fail(restored.error());
              return Json();
            }),
            "file changed after the agent edit; refusing to overwrite newer work");
  EXPECT_EQ(std::filesystem::file_size(root_ / "a.txt"), std::uintmax_t{1} << 34);
  EXPECT_TRUE(db_->get_snapshot_for_restore(id).value());
}

TEST_F(FileChangeTest, restore_writes_back_an_old_text_longer_than_the_write_limit) {
  // The limit bounds what the agent may write, not what the user takes back: the row holds the
  // whole old text.
  std::string large(3u << 20, 'L');
  large += "\nend\n";
  write_file(root_ / "big.txt", large);
  std::string id = (*write("big.txt", "small\n"))["snapshotId"];
  EXPECT_EQ(restore_error(id), "restored");
  EXPECT_TRUE(read_file(root_ / "big.txt") == large);  // not printed: 3 MiB
  EXPECT_FALSE(db_->get_snapshot_for_restore(id).value());
  EXPECT_TRUE(leftovers().empty());
}

// A change made through a link to a folder (`x -> d1`, the agent creating `x/new.txt`), the link
// pointed elsewhere afterwards (`x -> d2`): the file the change created is still there, so its
// undo either removes it or fails and keeps its row; it is never marked undone with the file left.
TEST_F(FileChangeTest, an_undo_after_a_link_on_its_path_was_pointed_elsewhere_is_not_lost) {
  std::filesystem::create_directories(root_ / "d1");
  std::filesystem::create_directories(root_ / "d2");
  std::filesystem::create_directory_symlink("d1", root_ / "x");
  auto written = write("x/new.txt", "new\n");
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(std::filesystem::exists(root_ / "d1/new.txt"));
  std::filesystem::remove(root_ / "x");
  std::filesystem::create_directory_symlink("d2", root_ / "x");
  std::string id = (*written)["snapshotId"];
  std::string result = restore_error(id);
  if (result == "restored") {
    EXPECT_FALSE(std::filesystem::exists(root_ / "d1/new.txt")) << "the undo was marked done, the created file stays";
  } else {
    EXPECT_NE(restore_error(id), "snapshot is missing or already restored") << "the row was taken: " << result;
  }
}

TEST_F(FileChangeTest, apply_patch_writes_the_patched_text) {
  write_file(root_ / "p.txt", "a\nb\nc\n");
  auto result = call("apply_patch", {{"path", "p.txt"}, {"patch", "@@ -2 +2 @@\n-b\n+B"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_file(root_ / "p.txt"), "a\nB\nc\n");
  EXPECT_EQ((*result)["diff"], "--- a/p.txt\n+++ b/p.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
}

// A change and its undo, each cut off by SIGKILL at a random moment. Every step runs in a child
// process with a store connection of its own (the test process never opens this store, so no
// connection crosses a fork); whatever a kill left, the undo of the task then succeeds and the
// file holds its first text again.
class KilledChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "project";
    store_ = dir_.path() / "data/quarrin.db";
    for (int line = 0; text_.size() < (1u << 20); ++line) text_ += "line " + std::to_string(line) + " of the file\n";
    changed_ = text_;
    changed_.replace(changed_.size() / 2, 4, "EDIT");
    write_file(root_ / "big.txt", text_);
    ASSERT_EQ(run([this] {
                auto db = open_database(store_).value();
                started();
                auto project = db->upsert_project(root_.string(), "generic", std::nullopt).value();
                auto session = db->insert_session(project.id, "session").value();
                return db->insert_task("task-1", session.id, "request-1") ? 0 : 1;
              }),
              0);
  }

  // Runs `step` in a child, which calls started() once it has opened the store; kills it
  // `kill_after` after that (none: lets it finish). Returns the child's exit status, -1 when SIGKILL ended it (below -1 for any
  // other end), and how long the step ran.
  template <class Step>
  int run(Step step, std::optional<std::chrono::microseconds> kill_after = std::nullopt,
          std::chrono::microseconds* took = nullptr) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -2;
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ready_ = ready[1];
      ::_exit(step());
    }
    ::close(ready[1]);
    char byte = 0;
    (void)::read(ready[0], &byte, 1);
    ::close(ready[0]);
    auto started = std::chrono::steady_clock::now();
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (took) *took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? -1 : -3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -4;
  }

  void started() {
    if (::write(ready_, "r", 1) != 1) ::_exit(90);
  }
  int change() {
    auto db = open_database(store_).value();
    started();
    AppHandle app;
    app.emit = [](std::string_view, std::string) -> Result<void> { return {}; };
    return apply_file_change(db, app, root_.string(), "task-1", "big.txt", changed_) ? 0 : 1;
  }
  // The state that the file and the task's rows are in.
  int state() {
    auto db = open_database(store_).value();
    started();
    auto ids = db->unrestored_snapshot_ids("task-1").value();
    std::string now = read_file(root_ / "big.txt");
    if (ids.size() > 1 || (now != text_ && now != changed_)) return kBad;
    if (ids.empty()) return now == text_ ? kNothingLeft : kBad;
    return now == text_ ? kOldTextAndRow : kNewTextAndRow;
  }
  // Undoes the task's changes newest first.
  int undo() {
    auto db = open_database(store_).value();
    started();
    auto ids = db->unrestored_snapshot_ids("task-1").value();
    const std::string project_id = db->list_projects_db().value().at(0).id;
    for (const auto& id : ids) {
      if (auto restored = restore_snapshot(db, project_id, root_.string(), id); !restored) {
        std::fprintf(stderr, "restore: %s\n", restored.error().message.c_str());
        return kRestoreFailed;
      }
    }
    return 0;
  }

  static constexpr int kNothingLeft = 10, kOldTextAndRow = 11, kNewTextAndRow = 12, kRestoreFailed = 20, kBad = 21;
  TempDir dir_;
  std::filesystem::path root_, store_;
  std::string text_, changed_;
  int ready_ = -1;  // in a child: the pipe that started() writes to
};

TEST_F(KilledChangeTest, the_undo_succeeds_whatever_a_kill_left) {
  std::chrono::microseconds change_time{}, undo_time{};
  ASSERT_EQ(run([this] { return change(); }, std::nullopt, &change_time), 0);
  ASSERT_EQ(run([this] { return undo(); }, std::nullopt, &undo_time), 0);

  std::mt19937 random(12345);
  // Most of a step is reading and storing; its file is changed near its end.
  auto kill_within = [&](std::chrono::microseconds span) {
    return std::chrono::microseconds(std::uniform_int_distribution<long>(span.count() / 2, span.count() * 9 / 8)(random));
  };
  std::map<int, int> after_change, after_undo;
  for (int round = 0; round < 30; ++round) {
    int changed = run([this] { return change(); }, kill_within(change_time));
    ASSERT_TRUE(changed == 0 || changed == -1) << "round " << round << ": " << changed;
    int found = run([this] { return state(); });
    ASSERT_NE(found, kBad) << "round " << round;
    ++after_change[found];

    int undone = run([this] { return undo(); }, kill_within(undo_time));
    ASSERT_TRUE(undone == 0 || undone == -1) << "round " << round << ": " << undone;
    found = run([this] { return state(); });
    ASSERT_NE(found, kBad) << "round " << round;
    ++after_undo[found];
    ASSERT_EQ(run([this] { return undo(); }), 0) << "round " << round;
    ASSERT_EQ(run([this] { return state(); }), kNothingLeft) << "round " << round;
  }
  auto counts = [](std::map<int, int>& of) {
    return std::to_string(of[kNothingLeft]) + " no row, " + std::to_string(of[kOldTextAndRow]) +
           " old text and a row, " + std::to_string(of[kNewTextAndRow]) + " new text and a row";
  };
  std::printf("change %lld us, undo %lld us; killed changes: %s; killed undos: %s\n",
              static_cast<long long>(change_time.count()), static_cast<long long>(undo_time.count()),
              counts(after_change).c_str(), counts(after_undo).c_str());
}

}  // namespace
}  // namespace quarrin
