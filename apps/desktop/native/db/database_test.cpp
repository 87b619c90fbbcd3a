// Opening the store: the schema of a fresh file, the before_existed migration, the reset of
// interrupted tasks and the errors of paths that cannot be opened.
#include "db/database.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "db/test_support.hpp"

namespace quarrin {
namespace {

using testing_db::RawDb;
using testing_db::Rows;
using testing_db::TempDir;

struct TableSchema {
  const char* table;
  Rows columns;      // cid|name|type|notnull|dflt_value|pk
  Rows indexes;      // name|unique|origin|partial|columns, ordered by name
  Rows foreign_keys;  // table|from|to|on_update|on_delete|match
};

// Lists the eleven tables in the order sqlite_master holds them by rowid, because the table-list
// check compares that order exactly. In the index rows, origin 'pk' marks a primary-key autoindex,
// 'u' a UNIQUE constraint and 'c' a CREATE INDEX. Partial 1, only on tasks_interrupted, marks an
// index with a WHERE clause.
const TableSchema kSchema[] = {
    {"projects",
     {"0|id|TEXT|0|NULL|1", "1|name|TEXT|1|NULL|0", "2|path|TEXT|1|NULL|0",
      "3|project_type|TEXT|1|NULL|0", "4|git_branch|TEXT|0|NULL|0", "5|favorite|INTEGER|1|0|0",
      "6|last_opened_at|TEXT|1|NULL|0"},
     {"sqlite_autoindex_projects_1|1|pk|0|id", "sqlite_autoindex_projects_2|1|u|0|path"},
     {}},
    {"sessions",
     {"0|id|TEXT|0|NULL|1", "1|project_id|TEXT|1|NULL|0", "2|title|TEXT|1|NULL|0",
      "3|created_at|TEXT|1|NULL|0", "4|updated_at|TEXT|1|NULL|0"},
     {"sessions_by_project|0|c|0|project_id,updated_at", "sqlite_autoindex_sessions_1|1|pk|0|id"},
     {"projects|project_id|id|NO ACTION|CASCADE|NONE"}},
    {"messages",
     {"0|id|TEXT|0|NULL|1", "1|session_id|TEXT|1|NULL|0", "2|role|TEXT|1|NULL|0",
      "3|content|TEXT|1|NULL|0", "4|created_at|TEXT|1|NULL|0"},
     {"messages_by_session|0|c|0|session_id,created_at", "sqlite_autoindex_messages_1|1|pk|0|id"},
     {"sessions|session_id|id|NO ACTION|CASCADE|NONE"}},
    {"tasks",
     {"0|id|TEXT|0|NULL|1", "1|session_id|TEXT|1|NULL|0", "2|request_id|TEXT|1|NULL|0",
      "3|status|TEXT|1|NULL|0", "4|error|TEXT|0|NULL|0", "5|resumable|INTEGER|1|1|0",
      "6|created_at|TEXT|1|NULL|0", "7|updated_at|TEXT|1|NULL|0"},
     {"sqlite_autoindex_tasks_1|1|pk|0|id", "sqlite_autoindex_tasks_2|1|u|0|request_id",
      "tasks_by_session|0|c|0|session_id,created_at", "tasks_interrupted|0|c|1|status"},
     {"sessions|session_id|id|NO ACTION|CASCADE|NONE"}},
    {"events",
     {"0|id|TEXT|0|NULL|1", "1|task_id|TEXT|1|NULL|0", "2|sequence|INTEGER|1|NULL|0",
      "3|type|TEXT|1|NULL|0", "4|payload_json|TEXT|1|NULL|0", "5|created_at|TEXT|1|NULL|0"},
     {"sqlite_autoindex_events_1|1|pk|0|id", "sqlite_autoindex_events_2|1|u|0|task_id,sequence"},
     {"tasks|task_id|id|NO ACTION|CASCADE|NONE"}},
    {"tool_calls",
     {"0|id|TEXT|0|NULL|1", "1|task_id|TEXT|1|NULL|0", "2|name|TEXT|1|NULL|0",
      "3|arguments_json|TEXT|1|NULL|0", "4|risk|TEXT|1|NULL|0", "5|status|TEXT|1|NULL|0",
      "6|output|TEXT|0|NULL|0", "7|created_at|TEXT|1|NULL|0", "8|updated_at|TEXT|1|NULL|0"},
     {"sqlite_autoindex_tool_calls_1|1|pk|0|id"},
     {"tasks|task_id|id|NO ACTION|CASCADE|NONE"}},
    {"file_snapshots",
     {"0|id|TEXT|0|NULL|1", "1|task_id|TEXT|1|NULL|0", "2|relative_path|TEXT|1|NULL|0",
      "3|before_content|TEXT|1|NULL|0", "4|after_content|TEXT|1|NULL|0",
      "5|before_hash|TEXT|1|NULL|0", "6|after_hash|TEXT|1|NULL|0", "7|diff|TEXT|1|NULL|0",
      "8|restored|INTEGER|1|0|0", "9|before_existed|INTEGER|1|1|0",
      "10|created_at|TEXT|1|NULL|0"},
     {"file_snapshots_by_task|0|c|0|task_id,created_at",
      "sqlite_autoindex_file_snapshots_1|1|pk|0|id"},
     {"tasks|task_id|id|NO ACTION|CASCADE|NONE"}},
    {"permissions",
     {"0|id|TEXT|0|NULL|1", "1|project_id|TEXT|1|NULL|0", "2|tool_pattern|TEXT|1|NULL|0",
      "3|argument_fingerprint|TEXT|1|NULL|0", "4|scope|TEXT|1|NULL|0",
      "5|expires_at|TEXT|0|NULL|0", "6|created_at|TEXT|1|NULL|0"},
     {"sqlite_autoindex_permissions_1|1|pk|0|id"},
     {"projects|project_id|id|NO ACTION|CASCADE|NONE"}},
    {"mcp_servers",
     {"0|id|TEXT|0|NULL|1", "1|project_id|TEXT|0|NULL|0", "2|name|TEXT|1|NULL|0",
      "3|command|TEXT|1|NULL|0", "4|args_json|TEXT|1|'[]'|0", "5|enabled|INTEGER|1|1|0",
      "6|created_at|TEXT|1|NULL|0"},
     {"sqlite_autoindex_mcp_servers_1|1|pk|0|id",
      "sqlite_autoindex_mcp_servers_2|1|u|0|project_id,name"},
     {"projects|project_id|id|NO ACTION|CASCADE|NONE"}},
    {"skills",
     {"0|id|TEXT|0|NULL|1", "1|project_id|TEXT|0|NULL|0", "2|name|TEXT|1|NULL|0",
      "3|path|TEXT|1|NULL|0", "4|description|TEXT|1|NULL|0", "5|enabled|INTEGER|1|1|0",
      "6|created_at|TEXT|1|NULL|0"},
     {"sqlite_autoindex_skills_1|1|pk|0|id"},
     {"projects|project_id|id|NO ACTION|CASCADE|NONE"}},
    {"settings",
     {"0|key|TEXT|0|NULL|1", "1|value|TEXT|1|NULL|0", "2|updated_at|TEXT|1|NULL|0"},
     {"sqlite_autoindex_settings_1|1|pk|0|key"},
     {}},
};

Rows index_rows(RawDb& raw, const std::string& table) {
  Rows rows;
  for (const std::string& index : raw.query("SELECT name || '|' || \"unique\" || '|' || origin || "
                                            "'|' || partial FROM pragma_index_list('" +
                                            table + "') ORDER BY name")) {
    // The index name is the text before the first '|', since the select above puts the name first.
    const std::string name = index.substr(0, index.find('|'));
    std::string columns;
    for (const std::string& column :
         raw.query("SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno")) {
      // Commas go only between names, so a two-column index gives 'session_id,created_at' with no
      // leading comma.
      columns += (columns.empty() ? "" : ",") + column;
    }
    rows.push_back(index + "|" + columns);
  }
  return rows;
}

// Gives every schema object's type, name and CREATE text in rowid order; autoindexes have no SQL
// and print an empty text. Comparing this before and after a reopen shows whether the opening
// rewrote, added or reordered anything.
Rows schema_text(RawDb& raw) {
  return raw.query("SELECT type || ':' || name || ':' || ifnull(sql, '') FROM sqlite_master "
                   "ORDER BY rowid");
}

// Opens a path whose two parent folders do not exist yet. It then checks the folders' modes, the
// table list, the explicit indexes, and each table's columns, indexes and foreign keys against
// kSchema, and that the file is in WAL.
TEST(OpenDatabase, fresh_file_in_missing_folders_has_the_exact_schema) {
  TempDir dir;
  const auto file = dir.path() / "data" / "com.quarrin.desktop" / "quarrin.db";
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error().message;

  // Both folders the open created must be 0700, the outer one as well as the direct parent; the
  // temporary directory itself was not made by the open.
  for (const auto& folder : {dir.path() / "data", file.parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Only the permission bits are compared, because st_mode also carries the file-type bits.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }

  // This raw connection opens while db still holds the store: the lock on '{path}.lock' refuses
  // other Database openings, not plain SQLite connections.
  RawDb raw(file);
  Rows tables;
  for (const auto& expected : kSchema) tables.push_back(expected.table);
  // The tables must appear in kSchema's order, which is the rowid order in which they were
  // created.
  EXPECT_EQ(raw.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            tables);
  // Beside the indexes of primary keys and UNIQUE constraints, only the lookup indexes exist.
  EXPECT_EQ(raw.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                      "ORDER BY name"),
            (Rows{"file_snapshots_by_task", "messages_by_session", "sessions_by_project",
                  "tasks_by_session", "tasks_interrupted"}));
  // SCOPED_TRACE names the table in any failure of the three comparisons that follow.
  for (const auto& expected : kSchema) {
    SCOPED_TRACE(expected.table);
    const std::string table = expected.table;
    EXPECT_EQ(raw.query("SELECT cid || '|' || name || '|' || type || '|' || \"notnull\" || '|' || "
                        "ifnull(dflt_value, 'NULL') || '|' || pk FROM pragma_table_info('" +
                        table + "')"),
              expected.columns);
    EXPECT_EQ(index_rows(raw, table), expected.indexes);
    EXPECT_EQ(raw.query("SELECT \"table\" || '|' || \"from\" || '|' || \"to\" || '|' || "
                        "on_update || '|' || on_delete || '|' || \"match\" "
                        "FROM pragma_foreign_key_list('" +
                        table + "')"),
              expected.foreign_keys);
  }
  // WAL is recorded in the file itself, so a connection opened separately still reports 'wal'.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
}

// The first start makes the schema in one commit: each page of the new file is in the journal
// at most once (a commit per statement rewrote the file's first page for every table and index,
// each commit waiting for the disk, all of it before the window's first frame).
TEST(OpenDatabase, a_new_store_is_made_in_one_commit) {
  // Measures the -wal file right after the first open; with the whole schema made in one commit,
  // its frame count cannot exceed the file's page count.
  TempDir dir;
  const auto file = dir.path() / "quarrin.db";
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error().message;
  std::error_code ec;
  // The error_code overload reports a missing journal through ec instead of throwing.
  const auto journal = std::filesystem::file_size(file.native() + "-wal", ec);
  ASSERT_FALSE(ec) << ec.message();
  RawDb raw(file);
  const auto page_size = std::stoull(raw.one("PRAGMA page_size"));
  const auto pages = std::stoull(raw.one("PRAGMA page_count"));
  // A journal of frames of (24-byte header + page) behind its 32-byte header.
  ASSERT_GE(journal, 32u);
  // The integer division counts whole frames only. For example, a 4096-byte page and a journal of
  // 32 + 3 × 4120 = 12392 bytes give (12392 − 32) / 4120 = 3 frames.
  const auto frames = (journal - 32) / (24 + page_size);
  EXPECT_GT(frames, 0u);
  // More frames than pages means some page was written by more than one commit.
  EXPECT_LE(frames, pages) << "journal frames of " << pages << " pages";
}

TEST(OpenDatabase, foreign_keys_are_enforced_on_the_connection) {
  TempDir dir;
  auto db = open_database(dir.path() / "quarrin.db");
  ASSERT_TRUE(db);
  // No session row exists, so this insert fails only if the connection enforces foreign keys;
  // SQLite leaves them off on each connection unless they are turned on.
  auto task = (*db)->insert_task("t1", "no-such-session", "r1");
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().message, "FOREIGN KEY constraint failed");
  // The same check for the snapshot table's task reference, with SQLite's own message passed
  // through unchanged.
  auto snapshot = (*db)->insert_snapshot("no-such-task", "a.txt", "", "x", "h0", "h1", "d", true);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message, "FOREIGN KEY constraint failed");
}

// Builds a file by hand with the file_snapshots layout that lacks before_existed, holding one
// snapshot. Opening it must append the column with default 1 and keep the row. A second open must
// change neither the schema nor the rows.
TEST(OpenDatabase, adds_before_existed_to_an_older_file_and_keeps_its_rows) {
  TempDir dir;
  const auto file = dir.path() / "quarrin.db";
  {
    RawDb raw(file);
    // Only the tables that file_snapshots reaches through its foreign keys are made here; the open
    // creates the other, missing tables.
    raw.exec(R"sql(
      CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE,
        project_type TEXT NOT NULL, git_branch TEXT, favorite INTEGER NOT NULL DEFAULT 0,
        last_opened_at TEXT NOT NULL);
      CREATE TABLE sessions (id TEXT PRIMARY KEY,
        project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
        title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE tasks (id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
        request_id TEXT NOT NULL UNIQUE, status TEXT NOT NULL, error TEXT,
        resumable INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE file_snapshots (id TEXT PRIMARY KEY,
        task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
        relative_path TEXT NOT NULL, before_content TEXT NOT NULL, after_content TEXT NOT NULL,
        before_hash TEXT NOT NULL, after_hash TEXT NOT NULL, diff TEXT NOT NULL,
        restored INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
      INSERT INTO projects VALUES ('p', 'app', '/w/app', 'Rust', NULL, 0, '2025-01-01T00:00:00+00:00');
      INSERT INTO sessions VALUES ('s', 'p', 't', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');
      INSERT INTO tasks VALUES ('t', 's', 'r', 'succeeded', NULL, 1, '2025-01-01T00:00:00+00:00',
        '2025-01-01T00:00:00+00:00');
      INSERT INTO file_snapshots VALUES ('f1', 't', 'src/a.rs', 'old', 'new', 'h0', 'h1', 'diff',
        0, '2025-01-01T00:00:01+00:00');
    )sql");
  }
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error().message;
  RawDb raw(file);
  // cid 10 shows the column is appended after created_at, whereas a fresh file has before_existed
  // at cid 9.
  EXPECT_EQ(raw.one("SELECT cid || '|' || type || '|' || \"notnull\" || '|' || dflt_value "
                    "FROM pragma_table_info('file_snapshots') WHERE name = 'before_existed'"),
            "10|INTEGER|1|1");
  // The existing row takes the column default 1, so it reads as a change to a file that already
  // existed.
  EXPECT_EQ(raw.one("SELECT id || '|' || before_existed FROM file_snapshots"), "f1|1");
  auto snapshot = (*db)->get_snapshot_for_restore("f1");
  ASSERT_TRUE(snapshot && *snapshot);
  // project_id 'p' is reached through task 't' and its session 's', neither of which the snapshot
  // row names itself.
  EXPECT_EQ(**snapshot, (RestorableSnapshot{"src/a.rs", "old", "h1", true, "p", "t"}));

  const Rows before = schema_text(raw);
  const std::string rows_before = raw.one("SELECT COUNT(*) FROM file_snapshots");
  // Dropping the only shared_ptr destroys the Database and lets go of the store's lock; without
  // this step the reopen below would be refused as in use.
  db->reset();
  auto again = open_database(file);
  ASSERT_TRUE(again) << again.error().message;
  // Equal schema text shows that table creation and the before_existed step do nothing on a file
  // that already has them.
  EXPECT_EQ(schema_text(raw), before);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM file_snapshots"), rows_before);
}

// Stores one task per status, then opens the file again. The six in-progress statuses must become
// paused with the restart message; the others keep their status, error and time.
TEST(OpenDatabase, pauses_interrupted_tasks_and_leaves_the_others) {
  struct Case {
    const char* status;
    bool interrupted;
  };
  // Matching is exact: 'Queued', differing only in case, and an unknown status are both left
  // alone.
  const Case cases[] = {
      {"queued", true},        {"analyzing", true},    {"requesting_model", true},
      {"waiting_tool", true},  {"running_tool", true}, {"retrying", true},
      {"succeeded", false},    {"failed", false},      {"cancelled", false},
      {"paused", false},       {"Queued", false},      {"something-else", false},
  };
  TempDir dir;
  const auto file = dir.path() / "quarrin.db";
  // This first open only makes the schema. The Result is a temporary destroyed at the end of the
  // statement, so the store is free again before the raw inserts.
  ASSERT_TRUE(open_database(file));
  {
    RawDb raw(file);
    raw.exec("INSERT INTO projects VALUES ('p', 'a', '/a', 'Go', NULL, 0, 'x');"
             "INSERT INTO sessions VALUES ('s', 'p', 't', 'x', 'x');");
    for (const Case& c : cases) {
      // The status doubles as the task id and as the request id's suffix, which keeps request_id
      // unique across rows.
      raw.exec(std::string("INSERT INTO tasks VALUES ('") + c.status + "', 's', 'r-" + c.status +
               "', '" + c.status + "', 'old error', 1, '2020-01-01T00:00:00+00:00', "
               "'2020-01-01T00:00:00+00:00')");
    }
  }
  // Taken before the reopen, so each reset time must compare at or after it.
  const std::string started = now_rfc3339();
  ASSERT_TRUE(open_database(file));
  RawDb raw(file);
  std::string reset_time;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Rows row = raw.query(std::string("SELECT status, error, updated_at FROM tasks WHERE id = '") +
                               c.status + "'");
    ASSERT_EQ(row.size(), 1u);
    if (!c.interrupted) {
      EXPECT_EQ(row[0], std::string(c.status) + "|old error|2020-01-01T00:00:00+00:00");
      continue;
    }
    const std::string prefix = "paused|Desktop application restarted|";
    ASSERT_EQ(row[0].substr(0, prefix.size()), prefix);
    const std::string updated = row[0].substr(prefix.size());
    // The first reset row sets the time that every later one must equal, so stamping rows one by
    // one at different times would fail.
    if (reset_time.empty()) reset_time = updated;
    EXPECT_EQ(updated, reset_time);  // one time for every row
    EXPECT_GE(updated, started);
    // The reset stamp is written with the +00:00 offset.
    EXPECT_TRUE(updated.ends_with("+00:00")) << updated;
  }
}

// Four paths that cannot become a store, each checked for its exact message and for what it leaves
// behind.
TEST(OpenDatabase, reports_paths_that_cannot_be_opened) {
  TempDir dir;

  const auto folder = dir.path() / "a-folder";
  std::filesystem::create_directory(folder);
  // A directory at the file's path fails at SQLite's open. The message is the wrapping one, with
  // SQLite's error kept as its cause, and the folder must stay empty.
  auto at_folder = open_database(folder);
  ASSERT_FALSE(at_folder);
  EXPECT_EQ(at_folder.error().message, "failed to open local database at " + folder.string());
  ASSERT_TRUE(at_folder.error().cause);
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  const auto garbage = dir.path() / "garbage.db";
  // 4096 bytes of 'Z' are not a SQLite file, so a later step reports SQLite's 'file is not a
  // database'. The file must come out byte for byte the same, and no -wal file may appear.
  const std::string junk(4096, 'Z');
  std::ofstream(garbage, std::ios::binary) << junk;
  auto at_garbage = open_database(garbage);
  ASSERT_FALSE(at_garbage);
  EXPECT_EQ(at_garbage.error().message, "file is not a database");
  std::stringstream content;
  content << std::ifstream(garbage, std::ios::binary).rdbuf();
  EXPECT_EQ(content.str(), junk);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "garbage.db-wal"));

  const auto plain_file = dir.path() / "plain";
  std::ofstream(plain_file) << "x";
  // A regular file where a parent folder should be makes folder creation fail, and its OS error
  // text is the whole message.
  auto under_file = open_database(plain_file / "quarrin.db");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "File exists (os error 17)");

  // A path with an embedded NUL byte must fail with the wrapping open message and must not create
  // 'sub', the part before the NUL.
  const std::string with_zero = (dir.path() / "sub").string() + std::string(1, '\0') + "/x.db";
  auto zero = open_database(std::filesystem::path(with_zero));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().message.starts_with("failed to open local database at "));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub"));
}

// Runs `open` in a child process (no connection crosses the fork: the child opens its own) and
// gives the line it wrote: "opened", or the error's message.
template <class Open>
std::string in_child(Open open) {
  // The pipe carries the child's one line back. The parent reads until end-of-file, which comes
  // once the child has exited and its write end is closed.
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // open runs only in the child, so any Database it makes lives and dies with that process. The
    // write is capped at PIPE_BUF so it reaches the pipe in one piece, and _exit skips the
    // destructors inherited from the test process.
    std::string line = open();
    (void)!::write(report[1], line.data(), std::min<std::size_t>(line.size(), PIPE_BUF));
    ::_exit(0);
  }
  ::close(report[1]);
  std::string out;
  char buffer[512];
  // Reads until end-of-file, retrying reads interrupted by a signal and stopping on any other
  // error.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Turns an open's result into the one line that both child helpers compare: "opened" or the
// error's message.
std::string outcome_of(const Result<std::shared_ptr<Database>>& opened) {
  return opened ? std::string("opened") : opened.error().message;
}

// The exact refusal text open_database gives when another program holds the store.
std::string in_use_message(const std::filesystem::path& file) {
  return "local database at " + file.string() + " is in use by another program";
}

// One program holds the store at a time: a second one is refused before it changes anything, so
// a task that the first is running keeps its status; once the first lets go, the next opening
// holds it and repairs what was left running.
TEST(OpenDatabase, a_second_program_on_a_held_store_is_refused_and_leaves_its_tasks_alone) {
  // Each step below runs while the parent's Database, first, holds the store lock; only the reset
  // near the end releases it.
  TempDir dir;
  const auto file = dir.path() / "quarrin.db";
  auto first = open_database(file);
  ASSERT_TRUE(first) << first.error().message;
  // The task is written through a raw connection, as if the first program were running it.
  RawDb raw(file);
  raw.exec("INSERT INTO projects VALUES ('p', 'a', '/a', 'Go', NULL, 0, 'x');"
           "INSERT INTO sessions VALUES ('s', 'p', 't', 'x', 'x');"
           "INSERT INTO tasks VALUES ('t', 's', 'r', 'running_tool', NULL, 1, 'x', 'x')");

  // The child cannot take the lock that the parent's Database holds, so it is refused. The task
  // still reads running_tool, which shows the refusal came before the start-up repair.
  EXPECT_EQ(in_child([&] { return outcome_of(open_database(file)); }), in_use_message(file));
  EXPECT_EQ(raw.query("SELECT status FROM tasks"), Rows{"running_tool"});
  // The first program goes on as before.
  ASSERT_TRUE((*first)->update_task_status("t", "waiting_tool", std::nullopt));
  EXPECT_EQ(raw.query("SELECT status FROM tasks"), Rows{"waiting_tool"});

  // Dropping the parent's only reference frees the lock, so the child now opens and pauses the
  // task it finds in waiting_tool.
  first->reset();
  EXPECT_EQ(in_child([&] { return outcome_of(open_database(file)); }), "opened");
  EXPECT_EQ(raw.query("SELECT status, error FROM tasks"), Rows{"paused|Desktop application restarted"});
}

// Programs that start at once on a store that does not exist yet: one holds it, each other one
// either holds it after that one has let go or is refused as the second program; none fails
// otherwise, and the store comes out whole. The openings are child processes held at one gate,
// so they race.
TEST(OpenDatabase, eight_processes_creating_one_new_store_at_once_open_it_or_find_it_held) {
  // Runs twenty rounds of eight racing children, each round in a fresh directory without the data
  // folder, so folder creation, file creation and schema setup all race.
  constexpr int kProcesses = 8, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir temp;
    const auto path = temp.path() / "data" / "quarrin.db";
    // gate holds every child until the parent closes its write end; report collects one line per
    // child.
    int gate[2], report[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        ::close(report[0]);
        char byte;
        (void)!::read(gate[0], &byte, 1);  // returns at the gate's end-of-file
        // Each line ends in a newline so the children's lines can be split apart. Being under
        // PIPE_BUF, each write lands whole, so lines from different children never interleave.
        std::string line = outcome_of(open_database(path)) + "\n";
        (void)!::write(report[1], line.data(), std::min<std::size_t>(line.size(), PIPE_BUF));
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(report[1]);
    ::close(gate[1]);  // every child starts now
    std::string outcomes;
    char buffer[512];
    // The read ends only after every child has exited, since the parent closed its own write end
    // of report above.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      outcomes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    std::istringstream lines(outcomes);
    int opened = 0, seen = 0;
    // Each child must report either "opened" or the in-use message; any other error, such as one
    // from a half-made store, fails the round.
    for (std::string line; std::getline(lines, line); ++seen) {
      if (line == "opened") {
        ++opened;
      } else {
        EXPECT_EQ(line, in_use_message(path));
      }
    }
    // One line per child shows that no child died before reporting.
    EXPECT_EQ(seen, kProcesses);
    // At least one child must hold the store; more may do so, one after another as each lets go.
    EXPECT_GE(opened, 1);
    RawDb raw(path);
    EXPECT_EQ(raw.query("PRAGMA journal_mode"), Rows{"wal"});
    // The store comes out whole, with all eleven kSchema tables and WAL mode, whichever child set
    // it up.
    EXPECT_EQ(raw.query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), Rows{"11"});
  }
}

// Another program's connection (one that knows nothing of the store's lock) holds the write lock
// of the new, empty file while the store is first set up: the change to WAL waits for it, as
// every other statement does, instead of failing with "database is locked".
TEST(OpenDatabase, the_first_setup_waits_for_a_lock_that_another_connection_holds) {
  TempDir dir;
  const auto file = dir.path() / "quarrin.db";
  RawDb other(file);
  // BEGIN IMMEDIATE takes the write lock on the new, empty file before open_database reaches it.
  other.exec("BEGIN IMMEDIATE");
  // The other connection lets go a little later, well within the store's busy timeout.
  std::thread release([&] {
    // 300 ms is well within the 5 s busy timeout that open_database sets.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  // The switch to WAL needs that lock released. Because the busy timeout is already set when it
  // runs, the open waits for the COMMIT instead of failing.
  auto opened = open_database(file);
  // Joined before the assertions, so the thread is done with other before it is used again or
  // destroyed.
  release.join();
  ASSERT_TRUE(opened) << opened.error().message;
  // The other connection also sees WAL, since the mode is recorded in the file.
  EXPECT_EQ(other.query("PRAGMA journal_mode"), Rows{"wal"});
}

}  // namespace
}  // namespace quarrin
