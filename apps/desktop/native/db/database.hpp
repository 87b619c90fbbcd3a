// The local store: the application's one SQLite connection behind one mutex, and every query
// the application runs on it. Each operation takes the mutex for its whole run (never
// re-entered), binds every value as a parameter, and reports SQLite's own message on failure.
// Lookups that find nothing give none, an empty list or false; updates that match no row succeed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "db/records.hpp"

struct sqlite3;

namespace quarrin {

namespace db_detail {
class StatementCache;
class WalCheckpointer;
// The start-up repair's statement (run once by open_database).
extern const char* const kResetInterruptedTasks;
}

// A file snapshot that is not yet restored, as the restore needs it.
struct RestorableSnapshot {
  std::string relative_path;
  std::string before_content;
  std::string after_hash;
  bool before_existed = true;
  // The project of the row's task, the one project whose folder the restore may act in; empty
  // when the task's session is gone.
  std::string project_id;
  std::string task_id;  // the task whose change the row records

  friend bool operator==(const RestorableSnapshot&, const RestorableSnapshot&) = default;
};

class Database;

// Opens (creating when missing) the database file at `path` for this program alone: creates
// missing parent folders (mode 0700), holds the store through an exclusive lock on the file
// "{path}.lock" beside it until the Database goes, sets WAL (its log copied into the file by a
// thread of the Database's own), foreign keys and a 5 s busy timeout, creates missing tables,
// adds the `before_existed` column to an older `file_snapshots`, and turns tasks left running by
// an earlier run into "paused" with "Desktop application restarted".
// Errors: a parent folder that cannot be made gives the OS error; a store that another program
// (or another Database of this one) holds gives "local database at {path} is in use by another
// program", before anything in it is read or changed; a file that cannot be opened gives "failed
// to open local database at {path}" over SQLite's error; any later step gives SQLite's message
// (a file that is not a database: "file is not a database").
Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path);

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Projects, sessions, messages, settings.
  Result<std::optional<Project>> get_project(std::string_view project_id);
  // Favourites first, then the most recently opened first.
  Result<std::vector<Project>> list_projects_db();
  // Inserts the project, or updates the row with that path keeping its id and favourite flag;
  // returns the row read back by its path ("project upsert did not return a row" when missing).
  Result<Project> upsert_project(std::string_view path, std::string_view project_type,
                                 const std::optional<std::string>& git_branch);
  Result<void> set_project_favorite_db(std::string_view project_id, bool favorite);
  Result<Session> insert_session(std::string_view project_id, std::string_view title);
  // Most recently updated first.
  Result<std::vector<Session>> list_sessions_db(std::string_view project_id);
  // Stores the message and moves its session's updated_at to the message's time.
  Result<Message> insert_message(std::string_view session_id, std::string_view role,
                                 std::string_view content);
  // Oldest first.
  Result<std::vector<Message>> list_messages_db(std::string_view session_id);
  Result<std::optional<std::string>> get_setting(std::string_view key);
  Result<void> set_setting(std::string_view key, std::string_view value);

  // Tasks.
  // A new task row with status "queued".
  Result<void> insert_task(std::string_view task_id, std::string_view session_id,
                           std::string_view request_id);
  Result<void> update_task_status(std::string_view task_id, std::string_view status,
                                  const std::optional<std::string>& error);
  // The session's most recently created task.
  Result<std::optional<std::string>> latest_task_id(std::string_view session_id);

  // Events: stores one received envelope; an envelope whose (taskId, sequence) is stored
  // already is ignored. created_at is the envelope's own timestamp.
  Result<void> insert_event(const EventEnvelope& envelope);
  // The same with the payload given as its compact JSON text (the envelope's own payload is not
  // read), which SQLite reads in place: a caller that holds a long payload written once can let
  // go of the parsed value before the row is made.
  Result<void> insert_event(const EventEnvelope& envelope, std::string_view payload_json);
  // The same for envelopes that arrived together, in one commit (one wait for the disk): all of
  // them are stored when it succeeds, none when it fails.
  Result<void> insert_events(std::span<const EventEnvelope> envelopes);

  // Tool calls. A call's first record: inserts its row as "waiting_approval"; a call repeated
  // under the same id, in the same task, with the same tool name and the same arguments, sets
  // that row back to "waiting_approval" (output null). False, and nothing written, when the id is
  // recorded for another task, another tool name or other arguments.
  Result<bool> claim_tool_call(std::string_view call_id, std::string_view task_id,
                               std::string_view tool_name, const Json& arguments, std::string_view risk);
  // The first call inserts; later calls with the same call id change only status, output and
  // updated_at.
  Result<void> upsert_tool_call(std::string_view call_id, std::string_view task_id,
                                std::string_view tool_name, const Json& arguments,
                                std::string_view risk, std::string_view status,
                                const std::optional<std::string>& output);

  // File snapshots.
  // Returns the new snapshot id.
  Result<std::string> insert_snapshot(std::string_view task_id, std::string_view relative_path,
                                      std::string_view before_content,
                                      std::string_view after_content,
                                      std::string_view before_hash, std::string_view after_hash,
                                      std::string_view diff, bool before_existed);
  // Newest first, restored or not.
  Result<std::vector<FileChange>> list_file_changes_db(std::string_view task_id);
  // None when the snapshot is unknown or already restored.
  Result<std::optional<RestorableSnapshot>> get_snapshot_for_restore(std::string_view snapshot_id);
  Result<void> mark_snapshot_restored(std::string_view snapshot_id);
  // Takes back a row whose change never reached the file.
  Result<void> delete_snapshot(std::string_view snapshot_id);
  // Newest first; among equal times the later-inserted first.
  Result<std::vector<std::string>> unrestored_snapshot_ids(std::string_view task_id);
  // The longest row, in bytes, that the store accepts; a longer one it refuses with "string or
  // blob too big". A snapshot row holds the old text, the new text and their diff.
  std::size_t snapshot_row_limit();

  // Project-wide permissions.
  Result<bool> has_project_permission_db(std::string_view project_id);
  // Replaces the project's permission row (delete, then insert, under one hold).
  Result<void> grant_project_permission_db(std::string_view project_id);
  Result<void> revoke_project_permission_db(std::string_view project_id);

  // MCP server entries.
  // Inserts or updates (keeping id and created_at) the entry of (project, name), enables it,
  // then reads it back from the project's enabled entries ("MCP server was not saved").
  Result<McpServer> upsert_mcp_server(std::string_view project_id, std::string_view name,
                                      std::string_view command,
                                      const std::vector<std::string>& args);
  // The project's enabled entries by name in byte order.
  Result<std::vector<McpServer>> list_mcp_servers_db(std::string_view project_id);
  // The enabled entry whose name equals `name` exactly.
  Result<std::optional<McpServer>> find_mcp_server(std::string_view project_id,
                                                   std::string_view name);

  // The texts of the statements that the operations above have prepared so far, in no order
  // (the query-plan check reads them).
  std::vector<std::string> prepared_statement_texts();

 private:
  Database(sqlite3* connection, int lock_fd);
  friend Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path);

  std::mutex mutex_;
  sqlite3* connection_;
  int lock_fd_;  // holds the store's lock file (see open_database)
  // The queries' prepared statements, reused under the mutex; finalized before the close.
  std::unique_ptr<db_detail::StatementCache> statements_;
  // Copies the log into the file off the committing thread (see wal_checkpointer.hpp); goes
  // before the connection.
  std::unique_ptr<db_detail::WalCheckpointer> checkpointer_;
};

}  // namespace quarrin
