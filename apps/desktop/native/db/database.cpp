// Opening the local database: the connection settings, the schema of the eleven tables, the one
// column migration and the start-up repair of tasks that an earlier run left unfinished.
#include "db/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "base/time.hpp"
#include "db/sqlite_statement.hpp"
#include "db/wal_checkpointer.hpp"

namespace quarrin {

using db_detail::execute;
using db_detail::Statement;

namespace {

// Created in this order, each only when missing. Every foreign key cascades on delete.
constexpr const char* kSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  project_type TEXT NOT NULL,
  git_branch TEXT,
  favorite INTEGER NOT NULL DEFAULT 0,
  last_opened_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  request_id TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  error TEXT,
  resumable INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (task_id, sequence)
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS tool_calls (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  arguments_json TEXT NOT NULL,
  risk TEXT NOT NULL,
  status TEXT NOT NULL,
  output TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS file_snapshots (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  before_content TEXT NOT NULL,
  after_content TEXT NOT NULL,
  before_hash TEXT NOT NULL,
  after_hash TEXT NOT NULL,
  diff TEXT NOT NULL,
  restored INTEGER NOT NULL DEFAULT 0,
  before_existed INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS permissions (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  tool_pattern TEXT NOT NULL,
  argument_fingerprint TEXT NOT NULL,
  scope TEXT NOT NULL,
  expires_at TEXT,
  created_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS mcp_servers (
  id TEXT PRIMARY KEY,
  project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  command TEXT NOT NULL,
  args_json TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  UNIQUE (project_id, name)
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS skills (
  id TEXT PRIMARY KEY,
  project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  description TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
};

// The lookup indexes, each serving the list and lookup queries on one table that holds history,
// so those reads touch only the rows they return. Created when missing, so a file written by an
// earlier build gains them at its next opening; nothing else in it changes.
constexpr const char* kIndexes[] = {
    // list_sessions_db: a project's sessions, most recently updated first.
    "CREATE INDEX IF NOT EXISTS sessions_by_project ON sessions (project_id, updated_at)",
    // list_messages_db: a session's messages, oldest first.
    "CREATE INDEX IF NOT EXISTS messages_by_session ON messages (session_id, created_at)",
    // latest_task_id: a session's newest task.
    "CREATE INDEX IF NOT EXISTS tasks_by_session ON tasks (session_id, created_at)",
    // The start-up repair: only the tasks that an earlier run left unfinished are in it.
    "CREATE INDEX IF NOT EXISTS tasks_interrupted ON tasks (status) "
    "WHERE status IN ('queued', 'analyzing', 'requesting_model', 'waiting_tool', "
    "'running_tool', 'retrying')",
    // list_file_changes_db and unrestored_snapshot_ids: a task's snapshots, newest first (the
    // index ends in the row number, which breaks ties among equal times).
    "CREATE INDEX IF NOT EXISTS file_snapshots_by_task ON file_snapshots (task_id, created_at)",
};

// The log is copied into the file once a commit leaves this many pages in it (SQLite's own
// automatic bound), off the committing thread; past the second bound by the committing
// connection itself. A snapshot row of a change of 2 MB (two texts and their diff) is about
// 1,000 pages of 4 KiB, so with SQLite's automatic checkpoint nearly every such insert also
// copied its own pages into the file before it returned (60-70 ms a row instead of 26-28 ms).
constexpr int kCheckpointPages = 1000;
constexpr int kInlineCheckpointPages = 16000;

// How long a statement waits for another connection's lock before it fails with "database is
// locked".
constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

struct ConnectionCloser {
  void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
using OwnedConnection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Creates `dir` and its missing ancestors, each new folder private to the user (0700).
// An existing directory is fine; anything else in the way is the OS error.
Result<void> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_private_directories(dir.parent_path());
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return fail(os_error(err));
}

// Holds the store for this program: an exclusive lock on "<store>.lock" beside the store file,
// taken without waiting and kept (with the returned descriptor) for as long as the program uses
// the store. The lock file is made when missing and never removed, so every program locks the
// same file. Another program that holds it: "local database at {path} is in use by another
// program". A lock file that cannot be opened: the open failure over the OS error.
Result<int> hold_store(const std::filesystem::path& path, const std::string& open_failed) {
  const std::string lock_path = path.native() + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error(errno).wrap(open_failed));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail("local database at " + path.native() + " is in use by another program");
    return fail(os_error(err).wrap(open_failed));
  }
  return fd;
}

Result<void> migrate_before_existed(sqlite3* connection) {
  auto count = Statement::prepare(
      connection,
      "SELECT COUNT(*) FROM pragma_table_info('file_snapshots') WHERE name = 'before_existed'");
  if (!count) return fail(count.error());
  auto row = count->step();
  if (!row) return fail(row.error());
  auto columns = count->integer(0);
  if (!columns) return fail(columns.error());
  if (*columns != 0) return {};
  return execute(connection,
                 "ALTER TABLE file_snapshots ADD COLUMN before_existed INTEGER NOT NULL DEFAULT 1");
}

Result<void> reset_interrupted_tasks(sqlite3* connection, const std::string& now) {
  return execute(connection, db_detail::kResetInterruptedTasks,
                 {"Desktop application restarted", now});
}

// Sets the journal mode to WAL, waiting for other connections as the busy timeout makes every
// other statement wait. On a file that is still empty the change takes the file's exclusive lock
// without calling the busy handler: while another connection (another program starting at the
// same moment) holds a lock, the statement fails with "database is locked" or leaves the mode
// as it was, and it is tried again here until the same bound has passed.
Result<void> set_journal_mode_wal(sqlite3* connection) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto statement = Statement::prepare(connection, "PRAGMA journal_mode = WAL");
    if (!statement) return fail(statement.error());
    auto row = statement->step();
    const int code = sqlite3_errcode(connection) & 0xFF;
    const bool busy = !row && (code == SQLITE_BUSY || code == SQLITE_LOCKED);
    if (!row && !busy) return fail(row.error());
    if (row && *row) {
      auto mode = statement->text(0);
      if (!mode) return fail(mode.error());
      // An in-memory store has no WAL; its mode is what it is.
      if (*mode == "wal" || *mode == "memory") return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!row) return fail(row.error());
      return {};
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The tables, the before_existed migration, the indexes and the reset of interrupted tasks.
Result<void> prepare_schema(sqlite3* connection) {
  for (const char* table : kSchema) {
    if (auto created = execute(connection, table); !created) return created;
  }
  if (auto migrated = migrate_before_existed(connection); !migrated) return migrated;
  for (const char* index : kIndexes) {
    if (auto created = execute(connection, index); !created) return created;
  }
  return reset_interrupted_tasks(connection, now_rfc3339());
}

Result<void> prepare_connection(sqlite3* connection) {
  // Pages of 4 KiB: most commits are one small row (every streamed event is one), and each
  // writes whole pages to the journal, so larger pages cost those rows more than they save on
  // the few whole-file snapshot rows (measured side by side with agent_session_bench and
  // patch_bench); what large rows cost beyond that, the copy of the log into the file, runs off
  // the committing thread (see kCheckpointPages). Takes effect only while the file is still
  // empty (before the journal mode is set); an existing file keeps its page size.
  if (auto pages = execute(connection, "PRAGMA page_size = 4096"); !pages) return pages;
  if (auto wal = set_journal_mode_wal(connection); !wal) return wal;
  if (auto keys = execute(connection, "PRAGMA foreign_keys = ON"); !keys) return keys;
  // The schema, its migration and the repair in one commit: one wait for the disk on a new
  // store's first start instead of one per table and index (all of it before the window's first
  // frame). A failure rolls it all back.
  if (auto begun = execute(connection, "BEGIN IMMEDIATE"); !begun) return begun;
  auto prepared = prepare_schema(connection);
  if (!prepared) {
    (void)execute(connection, "ROLLBACK");
    return prepared;
  }
  return execute(connection, "COMMIT");
}

}  // namespace

// The WHERE clause repeats the one of `tasks_interrupted` word for word, so that index serves it.
const char* const db_detail::kResetInterruptedTasks =
    "UPDATE tasks SET status = 'paused', error = ?1, updated_at = ?2 "
    "WHERE status IN ('queued', 'analyzing', 'requesting_model', 'waiting_tool', "
    "'running_tool', 'retrying')";

std::vector<std::string> Database::prepared_statement_texts() {
  std::lock_guard lock(mutex_);
  return statements_->texts();
}

Database::Database(sqlite3* connection, int lock_fd)
    : connection_(connection),
      lock_fd_(lock_fd),
      statements_(std::make_unique<db_detail::StatementCache>(connection)),
      checkpointer_(std::make_unique<db_detail::WalCheckpointer>(connection, kCheckpointPages, kInlineCheckpointPages)) {}

Database::~Database() {
  checkpointer_.reset();
  statements_.reset();
  sqlite3_close_v2(connection_);
  // The store is let go only once this program's connection is closed.
  ::close(lock_fd_);
}

Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path) {
  const std::string& native = path.native();
  const std::string open_failed = "failed to open local database at " + native;
  // SQLite takes a C string: a zero byte would silently open a different file.
  if (native.find('\0') != std::string::npos) {
    return fail(Error{"path contains a zero byte", nullptr}.wrap(open_failed));
  }
  if (auto dirs = create_private_directories(path.parent_path()); !dirs) return fail(dirs.error());
  // Everything from here on, the start-up repair above all, runs only in the program that
  // holds the store: a second program would turn the first one's running tasks into paused ones.
  auto lock = hold_store(path, open_failed);
  if (!lock) return fail(lock.error());
  struct LockCloser {
    int fd;
    ~LockCloser() {
      if (fd >= 0) ::close(fd);
    }
  } held{*lock};

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      native.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  OwnedConnection connection(raw);
  if (rc != SQLITE_OK) {
    Error cause{raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), nullptr};
    return fail(cause.wrap(open_failed));
  }
  sqlite3_extended_result_codes(connection.get(), 1);
  if (sqlite3_busy_timeout(connection.get(), static_cast<int>(kBusyTimeout.count())) != SQLITE_OK) {
    return fail(db_detail::sqlite_error(connection.get()));
  }
  if (auto prepared = prepare_connection(connection.get()); !prepared) {
    return fail(prepared.error());
  }
  auto database = std::shared_ptr<Database>(new Database(connection.release(), held.fd));
  held.fd = -1;
  return database;
}

}  // namespace quarrin
