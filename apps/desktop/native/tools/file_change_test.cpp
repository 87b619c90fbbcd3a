// Writing project files with snapshots and the "file-changed" event, the atomic write's guarantees,
// and restoring a snapshot with its checks, against a real store.
#include "tools/file_change.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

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
    auto restored = restore_snapshot(db_, root_.string(), id);
    return restored ? "restored" : restored.error().message;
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
  pid_t child = ::fork();
  if (child == 0) {
    std::ifstream status("/proc/self/statm");
    std::size_t pages = 0;
    status >> pages;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + 2 * size;
    ::setrlimit(RLIMIT_AS, &limit);
    try {
      auto result = call("apply_patch", {{"path", "large.txt"}, {"patch", "@@ -1 +1 @@\n-first\n+second\n"}});
      ::_exit(!result && result.error().message == "file exceeds the 2 MiB MVP write limit" ? 0 : 1);
    } catch (...) {
      ::_exit(2);  // out of memory
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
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

TEST_F(FileChangeTest, restore_of_a_large_old_text_fails_and_leaves_file_and_row) {
  std::string large(2097153, 'L');
  write_file(root_ / "big.txt", large);
  std::string id = (*write("big.txt", "small\n"))["snapshotId"];
  EXPECT_EQ(restore_error(id), "file exceeds the 2 MiB MVP write limit");
  EXPECT_EQ(read_file(root_ / "big.txt"), "small\n");
  EXPECT_TRUE(db_->get_snapshot_for_restore(id).value());
}

TEST_F(FileChangeTest, apply_patch_writes_the_patched_text) {
  write_file(root_ / "p.txt", "a\nb\nc\n");
  auto result = call("apply_patch", {{"path", "p.txt"}, {"patch", "@@ -2 +2 @@\n-b\n+B"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_file(root_ / "p.txt"), "a\nB\nc\n");
  EXPECT_EQ((*result)["diff"], "--- a/p.txt\n+++ b/p.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
}

}  // namespace
}  // namespace quarrin
