// The query plans of every statement the store runs: none scans or sorts a table that grows with
// the history (messages, events, tool calls, snapshots, tasks, sessions), so list and lookup
// queries stay as fast on a year-old store as on a new one.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "db/database.hpp"
#include "db/test_support.hpp"

namespace quarrin {
namespace {

using testing_db::RawDb;
using testing_db::Rows;
using testing_db::TempDir;

// Tables whose row count grows with use; a full scan of any of these fails the test, while other
// tables may be scanned freely.
const char* const kHistoryTables[] = {"messages",       "events", "tool_calls",
                                      "file_snapshots", "tasks",  "sessions"};

// The plan lines of `sql` that read a history table whole or sort its rows (the small
// `projects` table may be scanned and sorted).
Rows costly_plan_lines(RawDb& raw, const std::string& sql) {
  // Scan lines go straight into the result, but sort lines wait in `sorts` until the whole plan
  // shows whether the statement touches a history table.
  Rows costly;
  bool reads_history = false;
  Rows sorts;
  for (const std::string& row : raw.query("EXPLAIN QUERY PLAN " + sql)) {
    // The detail is the text after the last '|' of the row; a row without '|' gives npos, and npos
    // + 1 wraps to 0, so the whole row is taken.
    const std::string detail = row.substr(row.rfind('|') + 1);
    for (const char* table : kHistoryTables) {
      // The name must be followed by a space or end the line, so a table whose name only begins
      // with a history name does not match; every SCAN form of the table counts, whatever index it
      // names.
      if (detail.starts_with(std::string("SCAN ") + table + " ") ||
          detail == std::string("SCAN ") + table) {
        costly.push_back(detail);
      }
      // A SEARCH is an indexed lookup and passes, but it marks the statement as reading history,
      // so its sorts then count.
      if (detail.starts_with(std::string("SEARCH ") + table + " ")) reads_history = true;
    }
    if (detail.find("TEMP B-TREE") != std::string::npos) sorts.push_back(detail);
  }
  // Example: a statement that searches messages and sorts through a temporary B-tree yields just
  // the sort line, while a sort over projects alone yields nothing.
  if (reads_history || !costly.empty()) costly.insert(costly.end(), sorts.begin(), sorts.end());
  return costly;
}

// Runs every store operation once, so that each of its statements is prepared.
void run_every_operation(Database& db) {
  // The order follows the ids: the project id feeds the session, the session id feeds the message
  // and task "t1", and "t1" feeds the event, tool call and snapshot.
  auto project = db.upsert_project("/work/app", "node", std::string("main"));
  ASSERT_TRUE(project) << project.error().message;
  ASSERT_TRUE(db.get_project(project->id));
  ASSERT_TRUE(db.list_projects_db());
  ASSERT_TRUE(db.set_project_favorite_db(project->id, true));
  auto session = db.insert_session(project->id, "title");
  ASSERT_TRUE(session);
  ASSERT_TRUE(db.list_sessions_db(project->id));
  ASSERT_TRUE(db.insert_message(session->id, "user", "hello"));
  ASSERT_TRUE(db.list_messages_db(session->id));
  ASSERT_TRUE(db.set_setting("server_url", "http://127.0.0.1:8000"));
  ASSERT_TRUE(db.get_setting("server_url"));

  ASSERT_TRUE(db.insert_task("t1", session->id, "r1"));
  ASSERT_TRUE(db.update_task_status("t1", "analyzing", std::nullopt));
  ASSERT_TRUE(db.latest_task_id(session->id));
  EventEnvelope envelope;
  envelope.type = "assistant.delta";
  envelope.task_id = "t1";
  envelope.sequence = 1;
  envelope.timestamp = UtcDateTime::now();
  envelope.payload = Json::object();
  ASSERT_TRUE(db.insert_event(envelope));
  ASSERT_TRUE(db.upsert_tool_call("c1", "t1", "read_file", Json::object(), "low", "running",
                                  std::nullopt));
  // The returned snapshot id is what the restore lookup and the restored mark below take.
  auto snapshot = db.insert_snapshot("t1", "a.txt", "a", "b", "ha", "hb", "diff", true);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(db.list_file_changes_db("t1"));
  ASSERT_TRUE(db.get_snapshot_for_restore(*snapshot));
  ASSERT_TRUE(db.unrestored_snapshot_ids("t1"));
  ASSERT_TRUE(db.mark_snapshot_restored(*snapshot));

  ASSERT_TRUE(db.grant_project_permission_db(project->id));
  ASSERT_TRUE(db.has_project_permission_db(project->id));
  ASSERT_TRUE(db.revoke_project_permission_db(project->id));
  ASSERT_TRUE(db.upsert_mcp_server(project->id, "files", "npx", {"server"}));
  ASSERT_TRUE(db.find_mcp_server(project->id, "files"));
}

TEST(QueryPlans, no_statement_scans_or_sorts_a_history_table) {
  TempDir dir;
  const auto file = dir.path() / "quarrin.db";
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error().message;
  run_every_operation(**db);
  // A failed ASSERT inside the helper only returns from the helper, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;

  std::vector<std::string> statements = (*db)->prepared_statement_texts();
  // Appended so that this statement's plan is checked along with the listed ones.
  statements.push_back(db_detail::kResetInterruptedTasks);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(statements.empty());

  RawDb raw(file);
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    // Comparing against an empty list prints the offending plan lines when it fails.
    EXPECT_EQ(costly_plan_lines(raw, sql), Rows{});
  }
}

TEST(QueryPlans, a_store_from_an_earlier_build_gains_the_indexes_and_keeps_its_rows) {
  TempDir dir;
  const auto file = dir.path() / "quarrin.db";
  {
    auto db = open_database(file);
    ASSERT_TRUE(db);
    run_every_operation(**db);
  }
  Rows before;
  Rows indexes;
  {
    RawDb raw(file);
    // Indexes made for UNIQUE or PRIMARY KEY constraints have no sql text and cannot be dropped,
    // so only declared indexes are listed.
    indexes = raw.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                        "ORDER BY name");
    for (const std::string& name : indexes) raw.exec("DROP INDEX " + name);
    before = raw.query("SELECT id, session_id, role, content, created_at FROM messages");
  }
  ASSERT_FALSE(indexes.empty());

  auto reopened = open_database(file);
  ASSERT_TRUE(reopened) << reopened.error().message;
  RawDb raw(file);
  // Reopening must recreate exactly the dropped indexes, compared by sorted name, and leave the
  // message rows unchanged.
  EXPECT_EQ(raw.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                      "ORDER BY name"),
            indexes);
  EXPECT_EQ(raw.query("SELECT id, session_id, role, content, created_at FROM messages"), before);
}

}  // namespace
}  // namespace quarrin
