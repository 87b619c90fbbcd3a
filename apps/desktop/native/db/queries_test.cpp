// The store's queries against a real database file: what they write, what they read back, the
// order of their lists, and the failures that SQLite reports for them.
#include <thread>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/project_name.hpp"
#include "db/test_support.hpp"

namespace quarrin {
namespace {

using testing_db::RawDb;
using testing_db::Rows;
using testing_db::TempDir;

// Each test gets a fresh database file in its own temporary folder. Calls go through the Database
// API, while raw_ is a second connection to the same file used to read or tamper with the tables
// directly.
class StoreTest : public ::testing::Test {
 protected:
  // The store must be opened first, because the file then exists with its schema when RawDb opens
  // it. ASSERT inside SetUp stops the test before db_ is used.
  void SetUp() override {
    auto opened = open_database(dir_.path() / "quarrin.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = *opened;
    raw_ = std::make_unique<RawDb>(dir_.path() / "quarrin.db");
  }

  // Upserts a project with type "Rust" and branch "main". A failure is recorded and a default
  // Project is returned, so the test carries on and reports its own later failures.
  Project project(const std::string& path = "/work/app") {
    auto made = db_->upsert_project(path, "Rust", std::string("main"));
    EXPECT_TRUE(made) << made.error().message;
    return made.value_or(Project{});
  }
  // Adds a session titled "title" to the given project; a failure is handled the same way as in
  // project.
  Session session(const std::string& project_id) {
    auto made = db_->insert_session(project_id, "title");
    EXPECT_TRUE(made) << made.error().message;
    return made.value_or(Session{});
  }
  // Queues a task whose request id is "request-" followed by the task id, so each task id gets its
  // own request id. Returns the id it was given, not one read from the store.
  std::string task(const std::string& session_id, const std::string& id = "task-1") {
    auto made = db_->insert_task(id, session_id, "request-" + id);
    EXPECT_TRUE(made) << made.error().message;
    return id;
  }

  // Declared first, so it is constructed before db_ and raw_ and destroyed after them, as C++
  // destroys members in reverse order.
  TempDir dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<RawDb> raw_;
};

// Needs no database, so it is a plain TEST rather than a StoreTest.
TEST(ProjectName, is_the_final_ordinary_component) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Trailing separators, doubled separators and a final "." are skipped. The root, an empty path
  // and a trailing ".." give "Project". A bare relative name is kept as it is, and so are
  // non-ASCII bytes and spaces.
  const Case cases[] = {
      {"/home/u/app", "app"},   {"/home/u/app/", "app"}, {"/home/u/app//", "app"},
      {"/home/u/app/.", "app"}, {"/", "Project"},        {"", "Project"},
      {"/home/u/..", "Project"}, {"relative", "relative"}, {"/srv/数据 x", "数据 x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db_detail::project_name(c.path), c.name) << '"' << c.path << '"';
  }
}

// Sets a favourite, a session, a message, a task and a permission under a project. Upserting the
// same path must then keep all of them and change only the fields the upsert writes.
TEST_F(StoreTest, upsert_of_a_known_path_keeps_the_row_and_everything_under_it) {
  const Project first = project("/work/app");
  ASSERT_TRUE(db_->set_project_favorite_db(first.id, true));
  const Session s = session(first.id);
  ASSERT_TRUE(db_->insert_message(s.id, "user", "hello"));
  task(s.id);
  ASSERT_TRUE(db_->grant_project_permission_db(first.id));

  auto again = db_->upsert_project("/work/app", "Node.js", std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->id, first.id);
  EXPECT_EQ(again->name, "app");
  EXPECT_EQ(again->project_type, "Node.js");
  EXPECT_EQ(again->git_branch, std::nullopt);
  EXPECT_TRUE(again->favorite);
  // RFC 3339 texts with the same offset compare like the times they show, so the later upsert's
  // text sorts higher.
  EXPECT_GT(again->last_opened_at, first.last_opened_at);

  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM projects"), "1");
  // The empty git_branch of the second upsert overwrote the stored "main" with SQL NULL.
  EXPECT_EQ(raw_->one("SELECT git_branch FROM projects"), "NULL");
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM sessions"), "1");
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM messages"), "1");
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM tasks"), "1");
  EXPECT_EQ(db_->has_project_permission_db(first.id), true);
  EXPECT_EQ(db_->get_project(first.id).value(), *again);
}

TEST_F(StoreTest, new_project_starts_as_not_favourite_with_its_branch) {
  const Project p = project("/work/tool/");
  // 36 is the length of a UUID written as hex digits and hyphens.
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.name, "tool");
  EXPECT_EQ(p.path, "/work/tool/");
  EXPECT_EQ(p.git_branch, std::optional<std::string>("main"));
  EXPECT_FALSE(p.favorite);
  // Times are written with a numeric "+00:00" offset.
  EXPECT_TRUE(p.last_opened_at.ends_with("+00:00"));
  // An unknown id is a successful read of nothing, not an error.
  EXPECT_EQ(db_->get_project("no-such-id").value(), std::nullopt);
  // Updating a missing project still succeeds.
  EXPECT_TRUE(db_->set_project_favorite_db("no-such-id", true));
}

TEST_F(StoreTest, projects_list_favourites_first_then_most_recently_opened) {
  const Project old_favourite = project("/a");
  const Project new_favourite = project("/b");
  const Project recent = project("/c");
  const Project oldest = project("/d");
  // Sets the times directly so the order does not depend on how fast the upserts ran; /c gets a
  // fractional second.
  raw_->exec("UPDATE projects SET last_opened_at = '2020-01-01T00:00:00+00:00' WHERE path = '/a';"
             "UPDATE projects SET last_opened_at = '2024-01-01T00:00:00+00:00' WHERE path = '/b';"
             "UPDATE projects SET last_opened_at = '2026-01-01T00:00:00.5+00:00' WHERE path = '/c';"
             "UPDATE projects SET last_opened_at = '2019-01-01T00:00:00+00:00' WHERE path = '/d';");
  ASSERT_TRUE(db_->set_project_favorite_db(old_favourite.id, true));
  ASSERT_TRUE(db_->set_project_favorite_db(new_favourite.id, true));
  auto list = db_->list_projects_db();
  ASSERT_TRUE(list);
  std::vector<std::string> paths;
  for (const Project& p : *list) paths.push_back(p.path);
  // Favourites first (/b is newer than /a), then the rest newest first (/c from 2026, then /d from
  // 2019).
  EXPECT_EQ(paths, (std::vector<std::string>{"/b", "/a", "/c", "/d"}));
}

// The older session was created first but receives the message, so it must move ahead of the newer
// one.
TEST_F(StoreTest, a_new_message_moves_its_session_to_the_front) {
  const Project p = project();
  const Session older = session(p.id);
  const Session newer = session(p.id);
  auto message = db_->insert_message(older.id, "user", "first");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->session_id, older.id);
  EXPECT_EQ(message->role, "user");
  auto sessions = db_->list_sessions_db(p.id);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].id, older.id);
  // The session's updated_at is the message's created_at exactly, and its created_at is left
  // untouched.
  EXPECT_EQ((*sessions)[0].updated_at, message->created_at);
  EXPECT_EQ((*sessions)[0].created_at, older.created_at);
  // The session that received no message is unchanged field for field.
  EXPECT_EQ((*sessions)[1], newer);

  ASSERT_TRUE(db_->insert_message(older.id, "assistant", "second"));
  auto messages = db_->list_messages_db(older.id);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  // Listed oldest first, and the first entry equals what insert_message returned.
  EXPECT_EQ((*messages)[0], *message);
  EXPECT_EQ((*messages)[1].content, "second");
  EXPECT_EQ(db_->list_messages_db(newer.id)->size(), 0u);
}

// Every insert whose parent row is missing fails with SQLite's foreign-key message.
TEST_F(StoreTest, children_of_missing_parents_are_refused_and_nothing_is_stored) {
  const Project p = project();
  const Session s = session(p.id);
  auto no_session = db_->insert_session("no-project", "");
  auto no_message = db_->insert_message("no-session", "user", "x");
  auto no_task = db_->insert_task("t", "no-session", "r");
  auto no_permission = db_->grant_project_permission_db("no-project");
  auto no_server = db_->upsert_mcp_server("no-project", "srv", "cmd", {});
  for (const Error* e : {&no_session.error(), &no_message.error(), &no_task.error(),
                         &no_permission.error(), &no_server.error()}) {
    EXPECT_EQ(e->message, "FOREIGN KEY constraint failed");
  }
  // Joins the five table counts into one text: one session (the fixture's own), then zero
  // messages, tasks, permissions and MCP servers, giving "10000".
  EXPECT_EQ(raw_->one("SELECT (SELECT COUNT(*) FROM sessions) || (SELECT COUNT(*) FROM messages) "
                      "|| (SELECT COUNT(*) FROM tasks) || (SELECT COUNT(*) FROM permissions) "
                      "|| (SELECT COUNT(*) FROM mcp_servers)"),
            "10000");
  // The store stays usable after a failed statement.
  EXPECT_TRUE(db_->insert_message(s.id, "user", "still fine"));
}

// Keys are matched exactly, and writing a key twice leaves one row holding the last value.
TEST_F(StoreTest, settings_hold_one_value_per_key) {
  EXPECT_EQ(db_->get_setting("server_url").value(), std::nullopt);
  ASSERT_TRUE(db_->set_setting("server_url", "http://a"));
  ASSERT_TRUE(db_->set_setting("server_url", "http://b"));
  EXPECT_EQ(db_->get_setting("server_url").value(), std::optional<std::string>("http://b"));
  EXPECT_EQ(db_->get_setting("SERVER_URL").value(), std::nullopt);
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM settings"), "1");
}

TEST_F(StoreTest, tasks_are_queued_updated_and_found_latest_first) {
  const Session s = session(project().id);
  EXPECT_EQ(db_->latest_task_id(s.id).value(), std::nullopt);
  task(s.id, "t1");
  task(s.id, "t2");
  // A new task is queued with no error and resumable set to 1, and its created_at equals its
  // updated_at.
  EXPECT_EQ(raw_->one("SELECT status || '|' || ifnull(error, 'NULL') || '|' || resumable || '|' || "
                      "(created_at = updated_at) FROM tasks WHERE id = 't1'"),
            "queued|NULL|1|1");
  // t2 was queued after t1, so it is the latest.
  EXPECT_EQ(db_->latest_task_id(s.id).value(), std::optional<std::string>("t2"));

  // A status change with an error text stores both.
  ASSERT_TRUE(db_->update_task_status("t1", "paused", std::string("Agent connection closed")));
  EXPECT_EQ(raw_->one("SELECT status || '|' || error FROM tasks WHERE id = 't1'"),
            "paused|Agent connection closed");
  // Passing no error clears the earlier one to NULL.
  ASSERT_TRUE(db_->update_task_status("t1", "succeeded", std::nullopt));
  EXPECT_EQ(raw_->one("SELECT status || '|' || ifnull(error, 'NULL') FROM tasks WHERE id = 't1'"),
            "succeeded|NULL");
  // Updating a missing task succeeds and changes nothing.
  EXPECT_TRUE(db_->update_task_status("missing", "failed", std::nullopt));

  // Request ids are unique across tasks, so reusing t1's request id for a new task fails.
  auto reused_request = db_->insert_task("t3", s.id, "request-t1");
  ASSERT_FALSE(reused_request);
  EXPECT_EQ(reused_request.error().message, "UNIQUE constraint failed: tasks.request_id");
}

// The envelope carries the largest uint64 sequence, a timestamp with 120 ms of fraction, and a
// payload whose object keys are out of order.
TEST_F(StoreTest, events_are_stored_once_with_their_own_time_and_bits) {
  const std::string t = task(session(project().id).id);
  EventEnvelope envelope{1, "tool.requested", t, "s", "r", 18446744073709551615ull,
                         UtcDateTime{1767236645, 120000000},
                         Json::parse(R"({"b":{"y":1,"x":[true,null]},"a":"é"})")};
  ASSERT_TRUE(db_->insert_event(envelope));
  envelope.type = "changed";
  // A second envelope with the same task and sequence is skipped without an error, so the first
  // type stays.
  ASSERT_TRUE(db_->insert_event(envelope));  // same (task, sequence): ignored
  // SQLite integers are signed 64-bit, so the largest uint64 sequence reads back as -1. Object
  // keys are stored sorted at every level, "é" stays as UTF-8 text, and the time keeps three
  // fraction digits.
  EXPECT_EQ(raw_->query("SELECT sequence, type, payload_json, created_at FROM events"),
            (Rows{R"(-1|tool.requested|{"a":"é","b":{"x":[true,null],"y":1}}|)"
                  "2026-01-01T03:04:05.120+00:00"}));

  // The stored time keeps the fewest fraction digits that lose nothing, with the numeric offset.
  const std::pair<std::uint32_t, const char*> fractions[] = {
      {0, "2026-01-01T03:04:05+00:00"},
      {7000000, "2026-01-01T03:04:05.007+00:00"},
      {7100000, "2026-01-01T03:04:05.007100+00:00"},
      {7100001, "2026-01-01T03:04:05.007100001+00:00"},
  };
  // Each case uses its loop index as the sequence, so every insert is a new row that can be read
  // back by that number.
  for (std::uint64_t i = 0; i < std::size(fractions); ++i) {
    envelope.sequence = i;
    envelope.timestamp = UtcDateTime{1767236645, fractions[i].first};
    ASSERT_TRUE(db_->insert_event(envelope));
    EXPECT_EQ(raw_->one("SELECT created_at FROM events WHERE sequence = " + std::to_string(i)),
              fractions[i].second);
  }

  // An event for a task that does not exist is refused by the foreign key.
  envelope.task_id = "no-such-task";
  auto orphan = db_->insert_event(envelope);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

// Envelopes stored together: every row as insert_event writes it (a repeated sequence ignored);
// one row that fails leaves none of them, and the store takes the next ones.
TEST_F(StoreTest, envelopes_stored_together_are_all_stored_or_none) {
  // The helper builds envelopes that differ only in sequence, task id and type, all at one second
  // with no fraction.
  const std::string t = task(session(project().id).id);
  auto envelope = [&](std::uint64_t sequence, std::string task_id, std::string type) {
    return EventEnvelope{1, std::move(type), std::move(task_id), "s", "r", sequence, UtcDateTime{1767236645, 0},
                         Json::parse(R"({"text":"x"})")};
  };
  // The two envelopes with sequence 2 show that the second one, "repeated", is dropped inside a
  // batch too.
  const std::vector<EventEnvelope> burst = {envelope(1, t, "assistant.delta"), envelope(2, t, "assistant.delta"),
                                            envelope(2, t, "repeated"), envelope(3, t, "task.completed")};
  ASSERT_TRUE(db_->insert_events(burst));
  EXPECT_EQ(raw_->query("SELECT sequence, type, payload_json, created_at FROM events ORDER BY sequence"),
            (Rows{R"(1|assistant.delta|{"text":"x"}|2026-01-01T03:04:05+00:00)",
                  R"(2|assistant.delta|{"text":"x"}|2026-01-01T03:04:05+00:00)",
                  R"(3|task.completed|{"text":"x"}|2026-01-01T03:04:05+00:00)"}));

  struct Case {
    const char* name;
    std::vector<EventEnvelope> burst;
    const char* error;
  };
  const Case cases[] = {
      {"a row of a task that does not exist", {envelope(4, t, "a"), envelope(5, "no-such-task", "b"), envelope(6, t, "c")},
       "FOREIGN KEY constraint failed"},
      {"a row that a trigger refuses", {envelope(7, t, "a"), envelope(8, t, "refused"), envelope(9, t, "c")},
       "refused by the test"},
  };
  // The trigger makes SQLite abort an insert for a reason other than a foreign key, so both kinds
  // of failure are checked.
  raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.type = 'refused' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = db_->insert_events(c.burst);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    // The count stays at 3 even though the first envelope of each failing batch (sequence 4 or 7)
    // came before the bad one.
    EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM events"), "3");
    // No transaction is left open: the next rows are stored, one at a time and together.
    ASSERT_TRUE(db_->insert_event(envelope(100, t, "single")));
    ASSERT_TRUE(db_->insert_events(std::vector<EventEnvelope>{envelope(101, t, "a"), envelope(102, t, "b")}));
    EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM events"), "6");
    // Removes the check rows so the next case starts again from the three stored rows.
    raw_->exec("DELETE FROM events WHERE sequence >= 100");
  }
}

// The first upsert of a call id sets every field. A later upsert with another task, name,
// arguments and risk changes only status, output and updated_at.
TEST_F(StoreTest, a_tool_call_keeps_its_first_values_and_takes_the_new_status) {
  const std::string t = task(session(project().id).id);
  const Json arguments = Json::parse(R"({"path":"a.txt","content":"x"})");
  ASSERT_TRUE(db_->upsert_tool_call("call-1", t, "write_file", arguments, "medium",
                                    "waiting_approval", std::nullopt));
  const std::string created = raw_->one("SELECT created_at FROM tool_calls");
  ASSERT_TRUE(db_->upsert_tool_call("call-1", "other-task", "other", Json::object(), "low",
                                    "succeeded", std::string("done")));
  // The row still belongs to task-1, and its arguments are stored with keys sorted ("content"
  // before "path").
  EXPECT_EQ(raw_->query("SELECT task_id, name, arguments_json, risk, status, output, created_at "
                        "FROM tool_calls"),
            (Rows{"task-1|write_file|{\"content\":\"x\",\"path\":\"a.txt\"}|medium|succeeded|done|" +
                  created}));
  // The created_at captured after the first upsert is unchanged, while updated_at has moved past
  // it.
  EXPECT_GT(raw_->one("SELECT updated_at FROM tool_calls"), created);
  auto orphan = db_->upsert_tool_call("call-2", "no-task", "x", Json::object(), "low", "running",
                                      std::nullopt);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

// The first claim of a call id succeeds. After that, a claim with the same id succeeds only if the
// task, tool and arguments all match, and a refused claim leaves the row unchanged down to
// updated_at.
TEST_F(StoreTest, a_call_id_is_claimed_again_only_by_the_same_call_of_the_same_task) {
  const std::string s = session(project().id).id;
  const std::string t = task(s);
  const std::string other_task = task(s, "task-2");
  const Json arguments = Json::parse(R"({"path":"a.txt"})");
  ASSERT_EQ(db_->claim_tool_call("call-1", t, "read_file", arguments, "low").value(), true);
  ASSERT_TRUE(db_->upsert_tool_call("call-1", t, "read_file", arguments, "low", "succeeded", std::string("a")));
  const Rows done = raw_->query("SELECT task_id, name, arguments_json, risk, status, output, created_at, updated_at "
                                "FROM tool_calls");
  struct Case {
    const char* name;
    std::string task_id;
    const char* tool;
    Json arguments;
  };
  // The refused cases differ from the stored call in one part each: the task, the tool, an
  // argument value, or the arguments' JSON type (an array instead of an object).
  const Case refused[] = {
      {"another task", other_task, "read_file", arguments},
      {"another tool", t, "shell", Json{{"command", "rm -rf victim"}}},
      {"other arguments", t, "read_file", Json{{"path", "b.txt"}}},
      {"arguments of another type", t, "read_file", Json::array({"a.txt"})},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db_->claim_tool_call("call-1", c.task_id, c.tool, c.arguments, "high").value(), false);
    EXPECT_EQ(raw_->query("SELECT task_id, name, arguments_json, risk, status, output, created_at, updated_at "
                          "FROM tool_calls"),
              done);
  }
  // The same call again, its members in another order: waiting again, first values kept.
  EXPECT_EQ(db_->claim_tool_call("call-1", t, "read_file", Json::parse(R"({ "path" : "a.txt" })"), "low").value(),
            true);
  // The accepted claim sets the call back to waiting_approval with no output, and its arguments
  // read back in stored form regardless of the spacing they were given in.
  EXPECT_EQ(raw_->query("SELECT task_id, name, arguments_json, risk, status, output, created_at FROM tool_calls"),
            (Rows{t + "|read_file|{\"path\":\"a.txt\"}|low|waiting_approval|NULL|" + raw_->one("SELECT created_at FROM tool_calls")}));
  auto orphan = db_->claim_tool_call("call-2", "no-task", "x", Json::object(), "low");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

// Two snapshots get one shared time and a.txt gets a time just after it. The lists can therefore
// be checked for newest-first order and for the tie between b.txt and c.txt.
TEST_F(StoreTest, snapshots_are_restored_once_and_still_listed) {
  const std::string t = task(session(project().id).id);
  auto first = db_->insert_snapshot(t, "a.txt", "", "new", "h0", "h1", "diff a", false);
  auto second = db_->insert_snapshot(t, "b.txt", "old", "new", "h2", "h3", "diff b", true);
  auto third = db_->insert_snapshot(t, "c.txt", "old", "new", "h4", "h5", "diff c", true);
  ASSERT_TRUE(first && second && third);
  // Two snapshots with one time: the later-inserted one comes first among them.
  raw_->exec("UPDATE file_snapshots SET created_at = '2026-01-01T00:00:00+00:00' "
             "WHERE relative_path IN ('b.txt', 'c.txt')");
  raw_->exec("UPDATE file_snapshots SET created_at = '2026-01-01T00:00:00.000000001+00:00' "
             "WHERE relative_path = 'a.txt'");

  // project() upserts "/work/app" again, which returns the existing project's id, the one the
  // snapshot's task belongs to.
  EXPECT_EQ(db_->get_snapshot_for_restore(*first).value(),
            (RestorableSnapshot{"a.txt", "", "h1", false, project().id, t}));
  // a.txt is newest, so it comes first. c.txt and b.txt share a time, and c.txt, inserted later,
  // comes before b.txt.
  EXPECT_EQ(db_->unrestored_snapshot_ids(t).value(),
            (std::vector<std::string>{*first, *third, *second}));

  // A restored snapshot can no longer be fetched for restore and is not listed as unrestored.
  // Marking an unknown id still succeeds.
  ASSERT_TRUE(db_->mark_snapshot_restored(*third));
  EXPECT_TRUE(db_->mark_snapshot_restored("no-such-snapshot"));
  EXPECT_EQ(db_->get_snapshot_for_restore(*third).value(), std::nullopt);
  EXPECT_EQ(db_->get_snapshot_for_restore("no-such-snapshot").value(), std::nullopt);
  EXPECT_EQ(db_->unrestored_snapshot_ids(t).value(), (std::vector<std::string>{*first, *second}));

  // File changes include restored snapshots, so all three are still listed.
  auto changes = db_->list_file_changes_db(t);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 3u);
  EXPECT_EQ((*changes)[0], (FileChange{*first, t, "a.txt", "diff a",
                                       "2026-01-01T00:00:00.000000001+00:00"}));
  EXPECT_EQ(db_->list_file_changes_db("other").value().size(), 0u);
}

// Granting twice leaves one row that allows every tool and argument for the project with no
// expiry. Revoking twice also succeeds.
TEST_F(StoreTest, project_permission_is_one_row_and_honours_expiry) {
  const Project p = project();
  EXPECT_EQ(db_->has_project_permission_db(p.id), false);
  ASSERT_TRUE(db_->grant_project_permission_db(p.id));
  ASSERT_TRUE(db_->grant_project_permission_db(p.id));
  EXPECT_EQ(raw_->query("SELECT tool_pattern, argument_fingerprint, scope, expires_at "
                        "FROM permissions"),
            (Rows{"*|*|project|NULL"}));
  EXPECT_EQ(db_->has_project_permission_db(p.id), true);
  ASSERT_TRUE(db_->revoke_project_permission_db(p.id));
  EXPECT_EQ(db_->has_project_permission_db(p.id), false);
  ASSERT_TRUE(db_->revoke_project_permission_db(p.id));

  // A row written directly with an expiry in the past does not count as a permission; moving the
  // expiry into the future makes it count.
  raw_->exec("INSERT INTO permissions VALUES ('x', '" + p.id +
             "', '*', '*', 'project', '2000-01-01T00:00:00+00:00', 'x')");
  EXPECT_EQ(db_->has_project_permission_db(p.id), false);
  raw_->exec("UPDATE permissions SET expires_at = '9999-01-01T00:00:00+00:00'");
  EXPECT_EQ(db_->has_project_permission_db(p.id), true);
}

// Saving a server name that already exists in a project keeps its id and replaces its command and
// arguments. The arguments are stored as a JSON array with their quotes escaped.
TEST_F(StoreTest, mcp_servers_are_saved_in_place_and_listed_in_byte_order) {
  const Project p = project();
  auto first = db_->upsert_mcp_server(p.id, "files", "node", {"a.js"});
  ASSERT_TRUE(first) << first.error().message;
  auto second = db_->upsert_mcp_server(p.id, "files", "deno", {"run", "b \"quoted\".ts"});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second,
            (McpServer{first->id, p.id, "files", "deno", {"run", "b \"quoted\".ts"}, true}));
  EXPECT_EQ(raw_->one("SELECT args_json FROM mcp_servers"), R"(["run","b \"quoted\".ts"])");

  for (const char* name : {"zeta", "Zeta", "_x", "9a", "-a"}) {
    ASSERT_TRUE(db_->upsert_mcp_server(p.id, name, "cmd", {}));
  }
  const auto listed = db_->list_mcp_servers_db(p.id);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const McpServer& s : *listed) names.push_back(s.name);
  // Names sort by byte value: "-" (0x2D) < "9" (0x39) < "Z" (0x5A) < "_" (0x5F) < lowercase
  // letters.
  EXPECT_EQ(names, (std::vector<std::string>{"-a", "9a", "Zeta", "_x", "files", "zeta"}));

  // Lookup by name is case-sensitive, and a server saved with no arguments reads back an empty
  // list.
  EXPECT_EQ(db_->find_mcp_server(p.id, "Files").value(), std::nullopt);
  EXPECT_EQ(db_->find_mcp_server(p.id, "zeta").value()->args, std::vector<std::string>{});

  // A disabled entry is neither listed nor found; saving it again enables it.
  raw_->exec("UPDATE mcp_servers SET enabled = 0 WHERE name = 'files'");
  EXPECT_EQ(db_->find_mcp_server(p.id, "files").value(), std::nullopt);
  auto enabled = db_->upsert_mcp_server(p.id, "files", "node", {});
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->id, first->id);
  EXPECT_TRUE(enabled->enabled);
}

// args_json is read back as a list only if it is a JSON array of strings. Every other stored text
// gives an empty list instead of an error.
TEST_F(StoreTest, stored_arguments_that_are_not_a_list_of_texts_read_as_none) {
  struct Case {
    const char* args_json;
    std::vector<std::string> args;
  };
  // Space, tab, CR and LF around the array are accepted. A mixed array, an object, a lone string,
  // trailing text, a cut-off array, an empty text, a leading byte-order mark or a form feed each
  // give an empty list.
  const Case cases[] = {
      {" \t\r\n[\"a\",\"é\"] \n", {"a", "é"}},
      {"[]", {}},
      {"[\"a\",1]", {}},
      {"{\"a\":1}", {}},
      {"\"a\"", {}},
      {"[\"a\"] x", {}},
      {"[\"a\"", {}},
      {"", {}},
      {"\xEF\xBB\xBF[\"a\"]", {}},
      {"\f[\"a\"]", {}},
  };
  const Project p = project();
  ASSERT_TRUE(db_->upsert_mcp_server(p.id, "srv", "cmd", {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args_json);
    raw_->exec(std::string("UPDATE mcp_servers SET args_json = '") + c.args_json + "'");
    auto found = db_->find_mcp_server(p.id, "srv");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->args, c.args);
  }
}

// A blob stored in the name column fails the read with an error naming that column's index and
// name.
TEST_F(StoreTest, a_value_of_another_type_fails_the_read) {
  const Project p = project();
  raw_->exec("UPDATE projects SET name = X'00ff'");
  auto read = db_->get_project(p.id);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("Invalid column type Blob at index: 1, name: name"))
      << read.error().message;
  // A single unreadable row makes the whole project list fail.
  EXPECT_FALSE(db_->list_projects_db());
}

// Four threads each add 50 messages and list sessions, through one Database shared by all of them.
TEST_F(StoreTest, concurrent_callers_share_the_one_connection) {
  const Session s = session(project().id);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(db_->insert_message(s.id, "user", "m"));
        EXPECT_TRUE(db_->list_sessions_db(s.project_id));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 50 inserts gives 200 messages, so every insert was stored.
  EXPECT_EQ(db_->list_messages_db(s.id).value().size(), 200u);
}

}  // namespace
}  // namespace quarrin
