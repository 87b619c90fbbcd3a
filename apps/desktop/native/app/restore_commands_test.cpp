// The restore commands over real files and snapshots written by the file-change layer.
#include "app/restore_commands.hpp"

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "base/ids.hpp"
#include "task_registry/task_registry.hpp"
#include "tools/file_change.hpp"

namespace quarrin {
namespace {

using testing::AppHarness;
using testing::read_file;
using testing::write_file;

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = app_.temp() / "proj";
    project_ = app_.add_project(root_);
    session_ = app_.add_session(project_.id);
    ASSERT_TRUE(app_.state().database->insert_task(task_, session_, "req-1"));
  }

  // One change of the agent: writes `content` to `path` and records its snapshot.
  std::string change(const std::string& path, const std::string& content) {
    auto result = apply_file_change(app_.state().database, app_.host().handle(), project_.path, task_, path, content);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? (*result)["snapshotId"].get<std::string>() : "";
  }

  std::string restore_task() {
    return app_.call("restore_task_changes", {{"projectId", project_.id}, {"taskId", task_}});
  }

  AppHarness app_;
  std::filesystem::path root_;
  Project project_;
  std::string session_;
  std::string task_ = "11111111-1111-4111-8111-111111111111";
};

// While a task runs under one account, its changes are neither listed nor undone for another
// (the registry knows whose sign-in started it): B neither reads A's diffs nor undoes A's work.
TEST_F(RestoreTest, another_account_neither_lists_nor_undoes_the_changes_of_a_running_task) {
  auto sign_in = [&](const std::string& account) {
    std::unique_lock lock(app_.state().service->session_mutex);
    app_.state().service->session = AuthSession{};
    app_.state().service->session.access_token = "token-of-" + account;
    app_.state().service->session.user = UserInfo{account, account + "@example.com", "active", "user", ""};
  };
  sign_in("user-a");
  registry_record_task_account(*app_.state().registry, task_, "user-a");
  write_file(root_ / "a.txt", "v0\n");
  std::string snapshot = change("a.txt", "secret of A\n");

  sign_in("user-b");
  EXPECT_EQ(app_.call_json("list_file_changes", {{"taskId", task_}}).size(), 0u);
  EXPECT_NE(restore_task(), "1");
  EXPECT_NE(app_.call("restore_file_change", {{"projectId", project_.id}, {"snapshotId", snapshot}}), "null");
  EXPECT_EQ(read_file(root_ / "a.txt"), "secret of A\n");

  sign_in("user-a");
  EXPECT_EQ(app_.call_json("list_file_changes", {{"taskId", task_}}).size(), 1u);
  EXPECT_EQ(restore_task(), "1");
}

// The same as seen from every other place: nobody signed in, or another account that names its
// own project with A's task or snapshot. Once A's task has ended (the registry forgets it), the
// store's changes are anyone's to list and undo.
TEST_F(RestoreTest, a_running_task_of_another_account_is_refused_under_every_pairing_of_ids) {
  auto sign_in = [&](std::optional<std::string> account) {
    std::unique_lock lock(app_.state().service->session_mutex);
    app_.state().service->session = AuthSession{};
    if (!account) return;
    app_.state().service->session.access_token = "token-of-" + *account;
    app_.state().service->session.user = UserInfo{*account, *account + "@example.com", "active", "user", ""};
  };
  const Project other = app_.add_project(app_.temp() / "other");
  registry_record_task_account(*app_.state().registry, task_, "user-a");
  write_file(root_ / "a.txt", "v0\n");
  const std::string snapshot = change("a.txt", "secret of A\n");
  for (const auto& account : {std::optional<std::string>{}, std::optional<std::string>{"user-b"}}) {
    SCOPED_TRACE(account.value_or("nobody signed in"));
    sign_in(account);
    EXPECT_EQ(app_.call_json("list_file_changes", {{"taskId", task_}}).size(), 0u);
    for (const auto& project : {project_.id, other.id}) {
      SCOPED_TRACE(project == project_.id ? "A's project" : "another project");
      EXPECT_TRUE(app_.call("restore_task_changes", {{"projectId", project}, {"taskId", task_}}).starts_with("error"));
      EXPECT_TRUE(app_.call("restore_file_change", {{"projectId", project}, {"snapshotId", snapshot}}).starts_with("error"));
    }
    EXPECT_EQ(read_file(root_ / "a.txt"), "secret of A\n");
  }
  registry_forget_task_account(*app_.state().registry, task_);
  sign_in("user-b");
  EXPECT_EQ(app_.call_json("list_file_changes", {{"taskId", task_}}).size(), 1u);
  EXPECT_TRUE(app_.call("restore_file_change", {{"projectId", other.id}, {"snapshotId", snapshot}}).starts_with("error"));
  EXPECT_EQ(app_.call("restore_file_change", {{"projectId", project_.id}, {"snapshotId", snapshot}}), "null");
  EXPECT_EQ(read_file(root_ / "a.txt"), "v0\n");
}

TEST_F(RestoreTest, three_changes_of_one_file_are_undone_newest_first) {
  write_file(root_ / "a.txt", "v0\n");
  std::string oldest = change("a.txt", "v1\n");
  change("a.txt", "v2\n");
  change("a.txt", "v3\n");
  // The oldest alone cannot go first: the file no longer holds what that change wrote.
  EXPECT_EQ(app_.call("restore_file_change", {{"projectId", project_.id}, {"snapshotId", oldest}}),
            "error: file changed after the agent edit; refusing to overwrite newer work");
  EXPECT_EQ(restore_task(), "3");
  EXPECT_EQ(read_file(root_ / "a.txt"), "v0\n");
  EXPECT_EQ(restore_task(), "0");
  EXPECT_EQ(app_.call("restore_file_change", {{"projectId", project_.id}, {"snapshotId", oldest}}),
            "error: snapshot is missing or already restored");
  // Restored changes are still listed.
  EXPECT_EQ(app_.call_json("list_file_changes", {{"taskId", task_}}).size(), 3u);
}

TEST_F(RestoreTest, the_first_failure_stops_and_what_was_restored_stays) {
  write_file(root_ / "a.txt", "a0\n");
  write_file(root_ / "b.txt", "b0\n");
  change("a.txt", "a1\n");
  change("b.txt", "b1\n");
  change("c.txt", "c1\n");  // a new file
  write_file(root_ / "b.txt", "user edit\n");

  EXPECT_EQ(restore_task(), "error: file changed after the agent edit; refusing to overwrite newer work");
  EXPECT_FALSE(std::filesystem::exists(root_ / "c.txt"));  // the newest was undone
  EXPECT_EQ(read_file(root_ / "b.txt"), "user edit\n");
  EXPECT_EQ(read_file(root_ / "a.txt"), "a1\n");  // the oldest was not reached

  write_file(root_ / "b.txt", "b1\n");  // the user's edit undone: the next call starts with b
  EXPECT_EQ(restore_task(), "2");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b0\n");
  EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
}

TEST_F(RestoreTest, changes_that_never_reached_their_files_do_not_block_the_undo) {
  write_file(root_ / "a.txt", "a0\n");
  change("a.txt", "a1\n");
  // The rows that a process ended between storing a change's row and its rename leaves: the
  // files as they were.
  auto& db = *app_.state().database;
  ASSERT_TRUE(db.insert_snapshot(task_, "a.txt", "a1\n", "a2\n", sha256_hex("a1\n"), sha256_hex("a2\n"), "", true));
  ASSERT_TRUE(db.insert_snapshot(task_, "c.txt", "", "c\n", sha256_hex(""), sha256_hex("c\n"), "", false));
  change("b.txt", "b1\n");  // the newest, a real one

  EXPECT_EQ(restore_task(), "4");
  EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
  EXPECT_FALSE(std::filesystem::exists(root_ / "b.txt"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "c.txt"));
  EXPECT_EQ(restore_task(), "0");
}

TEST_F(RestoreTest, one_change_is_restored_by_its_id) {
  write_file(root_ / "a.txt", "before\n");
  std::string id = change("a.txt", "after\n");
  EXPECT_EQ(app_.call("restore_file_change", {{"projectId", project_.id}, {"snapshotId", id}}), "null");
  EXPECT_EQ(read_file(root_ / "a.txt"), "before\n");
  EXPECT_EQ(restore_task(), "0");
}

TEST_F(RestoreTest, an_unknown_project_restores_nothing) {
  write_file(root_ / "a.txt", "before\n");
  std::string id = change("a.txt", "after\n");
  EXPECT_EQ(app_.call("restore_file_change", {{"projectId", "nobody"}, {"snapshotId", id}}),
            "error: Project not found");
  EXPECT_EQ(app_.call("restore_task_changes", {{"projectId", "nobody"}, {"taskId", task_}}),
            "error: Project not found");
  EXPECT_EQ(read_file(root_ / "a.txt"), "after\n");
  EXPECT_EQ(app_.call("restore_task_changes", {{"projectId", project_.id}, {"taskId", "no-such-task"}}), "0");
}

TEST_F(RestoreTest, an_undo_sent_with_another_project_is_refused_and_the_right_one_still_works) {
  // A second checkout of the same code: it holds the old text of the changed file and lacks the
  // created one, which is exactly the state that an undo gives.
  const auto other_root = app_.temp() / "other-checkout";
  const Project other = app_.add_project(other_root);
  write_file(root_ / "a.txt", "old\n");
  write_file(other_root / "a.txt", "old\n");
  std::string changed = change("a.txt", "new\n");
  std::string created = change("c.txt", "made\n");

  const std::string refused = "error: snapshot belongs to another project";
  for (const auto& id : {changed, created}) {
    EXPECT_EQ(app_.call("restore_file_change", {{"projectId", other.id}, {"snapshotId", id}}), refused) << id;
  }
  EXPECT_EQ(app_.call("restore_task_changes", {{"projectId", other.id}, {"taskId", task_}}), refused);
  EXPECT_EQ(read_file(other_root / "a.txt"), "old\n");
  EXPECT_FALSE(std::filesystem::exists(other_root / "c.txt"));
  EXPECT_EQ(read_file(root_ / "a.txt"), "new\n");
  EXPECT_EQ(read_file(root_ / "c.txt"), "made\n");

  // The rows are still there for the undo in the task's own project.
  EXPECT_EQ(app_.call("restore_file_change", {{"projectId", project_.id}, {"snapshotId", created}}), "null");
  EXPECT_EQ(restore_task(), "1");
  EXPECT_EQ(read_file(root_ / "a.txt"), "old\n");
  EXPECT_FALSE(std::filesystem::exists(root_ / "c.txt"));
}

}  // namespace
}  // namespace quarrin
