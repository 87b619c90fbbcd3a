// Store queries on tasks, events, tool calls, file snapshots, permissions and MCP server entries.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "db/database.hpp"
#include "db/sqlite_statement.hpp"

namespace quarrin {

using db_detail::collect;
using db_detail::execute;
using db_detail::first;
using db_detail::Statement;

namespace {

// Reads columns 0 to 4 as text in the order of list_file_changes_db's SELECT (id, task_id,
// relative_path, diff, created_at); a NULL or non-text value in any of them fails the row, and
// collect then fails the whole list.
Result<FileChange> file_snapshot_from_row(const Statement& row) {
  std::string fields[5];
  for (int i = 0; i < 5; ++i) {
    auto value = row.text(i);
    if (!value) return fail(value.error());
    fields[i] = std::move(*value);
  }
  return FileChange{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                    std::move(fields[3]), std::move(fields[4])};
}

// The stored argument list: a JSON array of strings with optional JSON white space around it.
// Anything else (written by another program, say) reads as no arguments.
std::vector<std::string> parse_args_json(const std::string& text) {
  // The JSON library skips a byte-order mark; a stored list never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  // With exceptions off, malformed text yields a discarded value, which is not an array and so
  // reads as no arguments.
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return {};
  std::vector<std::string> args;
  args.reserve(value.size());
  for (const Json& element : value) {
    // One non-string element empties the whole list: ["a", 1] reads as no arguments, not as ["a"].
    if (!element.is_string()) return {};
    args.push_back(element.get<std::string>());
  }
  return args;
}

// Expects the column order of list_mcp_servers_db: five text columns ending in args_json, then
// enabled read as an integer flag.
Result<McpServer> mcp_server_from_row(const Statement& row) {
  std::string fields[5];
  for (int i = 0; i < 5; ++i) {
    auto value = row.text(i);
    if (!value) return fail(value.error());
    fields[i] = std::move(*value);
  }
  auto enabled = row.boolean(5);
  if (!enabled) return fail(enabled.error());
  return McpServer{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                   std::move(fields[3]), parse_args_json(fields[4]), *enabled};
}


}  // namespace

// Tasks.

Result<void> Database::insert_task(std::string_view task_id, std::string_view session_id,
                                   std::string_view request_id) {
  // The time is taken before the lock; created_at and updated_at both receive it through ?4.
  const std::string now = now_rfc3339();
  std::lock_guard lock(mutex_);
  // A new task starts as 'queued', with no error and resumable set to 1.
  return execute(*statements_,
                 "INSERT INTO tasks (id, session_id, request_id, status, error, resumable, "
                 "created_at, updated_at) VALUES (?1, ?2, ?3, 'queued', NULL, 1, ?4, ?4)",
                 {task_id, session_id, request_id, now});
}

// An unknown task_id matches no row, which is not an error. Passing no error binds NULL, which
// clears any earlier message.
Result<void> Database::update_task_status(std::string_view task_id, std::string_view status,
                                          const std::optional<std::string>& error) {
  std::lock_guard lock(mutex_);
  const std::string now = now_rfc3339();
  return execute(*statements_,
                 "UPDATE tasks SET status = ?1, error = ?2, updated_at = ?3 WHERE id = ?4",
                 {status, error, now, task_id});
}

// The session's newest task by created_at, or none when the session has no tasks.
Result<std::optional<std::string>> Database::latest_task_id(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  return first<std::string>(
      Statement::prepare(*statements_,
                         "SELECT id FROM tasks WHERE session_id = ?1 "
                         "ORDER BY created_at DESC LIMIT 1",
                         {session_id}),
      [](const Statement& row) { return row.text(0); });
}

// Events.

namespace {

// INSERT OR IGNORE: a row that breaks a uniqueness constraint is dropped without an error, and the
// call still succeeds.
Result<void> insert_event_row(db_detail::StatementCache& statements, const EventEnvelope& envelope,
                              const std::string& id, std::string_view payload_json, const std::string& created_at) {
  // The sequence keeps its 64 bits; values above the signed range read back negative. The
  // payload (up to the largest message) is not copied again for the binding.
  return execute(statements,
                 "INSERT OR IGNORE INTO events (id, task_id, sequence, type, payload_json, "
                 "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 {id, envelope.task_id, static_cast<std::int64_t>(envelope.sequence),
                  envelope.type, db_detail::BorrowedText{payload_json}, created_at});
}

// One envelope's row as the store writes it: its new id, its payload's JSON text and its own time.
struct EventRow {
  // Built before the lock is taken, so id generation and payload serialisation do not hold the
  // store's mutex.
  std::string id, payload, created_at;
  explicit EventRow(const EventEnvelope& envelope)
      : id(new_uuid_v4()),
        payload(to_json_text(envelope.payload)),
        created_at(format_rfc3339_offset(envelope.timestamp)) {}
};

}  // namespace

// Serialises the payload and hands it to the overload below, which binds it in place.
Result<void> Database::insert_event(const EventEnvelope& envelope) {
  return insert_event(envelope, to_json_text(envelope.payload));
}

// payload_json only has to live until this call returns: it is bound as BorrowedText and the
// insert runs to its end here.
Result<void> Database::insert_event(const EventEnvelope& envelope, std::string_view payload_json) {
  const std::string created_at = format_rfc3339_offset(envelope.timestamp);
  const std::string id = new_uuid_v4();
  std::lock_guard lock(mutex_);
  return insert_event_row(*statements_, envelope, id, payload_json, created_at);
}

Result<void> Database::insert_events(std::span<const EventEnvelope> envelopes) {
  // No envelopes is a success with no writes; a single one goes through insert_event without a
  // transaction.
  if (envelopes.empty()) return {};
  if (envelopes.size() == 1) return insert_event(envelopes.front());
  std::vector<EventRow> rows;
  rows.reserve(envelopes.size());
  for (const EventEnvelope& envelope : envelopes) rows.emplace_back(envelope);
  std::lock_guard lock(mutex_);
  // BEGIN IMMEDIATE takes the write lock at once, so the batch's rows commit together; the
  // transaction statements run on connection_ directly, outside the cache.
  if (auto begun = execute(connection_, "BEGIN IMMEDIATE"); !begun) return begun;
  // rows[i] was built from envelopes[i], so both are walked with the same index.
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    if (auto inserted = insert_event_row(*statements_, envelopes[i], rows[i].id, rows[i].payload, rows[i].created_at);
        !inserted) {
      // SQLite may have ended the transaction itself (a full disk); then there is nothing to undo.
      (void)execute(connection_, "ROLLBACK");
      return inserted;
    }
  }
  // A failed COMMIT is followed by a ROLLBACK whose result is ignored, and the COMMIT's error is
  // returned.
  if (auto committed = execute(connection_, "COMMIT"); !committed) {
    (void)execute(connection_, "ROLLBACK");
    return committed;
  }
  return {};
}

// Tool calls.

Result<bool> Database::claim_tool_call(std::string_view call_id, std::string_view task_id,
                                       std::string_view tool_name, const Json& arguments,
                                       std::string_view risk) {
  // Serialised before the lock, like the other writes here.
  const std::string arguments_json = to_json_text(arguments);
  std::lock_guard lock(mutex_);
  const std::string now = now_rfc3339();
  // One statement: the row comes back only when it was inserted or it is this very call's.
  auto claimed = collect<std::string>(
      Statement::prepare(*statements_,
                         "INSERT INTO tool_calls (id, task_id, name, arguments_json, risk, status, "
                         "output, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, 'waiting_approval', NULL, ?6, ?6) "
                         "ON CONFLICT(id) DO UPDATE SET status = excluded.status, "
                         "output = excluded.output, updated_at = excluded.updated_at "
                         "WHERE tool_calls.task_id = excluded.task_id AND tool_calls.name = excluded.name "
                         "AND tool_calls.arguments_json = excluded.arguments_json RETURNING id",
                         {call_id, task_id, tool_name, arguments_json, risk, now}),
      [](const Statement& row) { return row.text(0); });
  // collect steps the statement to its end and gathers the RETURNING ids. A new id inserts a
  // 'waiting_approval' row and returns it (true); the same id with the same task, name and
  // arguments resets status to 'waiting_approval' and output to NULL (true); the same id with
  // other arguments is left alone and returns no row (false).
  if (!claimed) return fail(claimed.error());
  return !claimed->empty();
}

// On an existing id only status, output and updated_at change; task_id, name, arguments_json, risk
// and created_at keep their first values.
Result<void> Database::upsert_tool_call(std::string_view call_id, std::string_view task_id,
                                        std::string_view tool_name, const Json& arguments,
                                        std::string_view risk, std::string_view status,
                                        const std::optional<std::string>& output) {
  std::lock_guard lock(mutex_);
  const std::string arguments_json = to_json_text(arguments);
  const std::string now = now_rfc3339();
  return execute(*statements_,
                 "INSERT INTO tool_calls (id, task_id, name, arguments_json, risk, status, "
                 "output, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
                 "ON CONFLICT(id) DO UPDATE SET status = excluded.status, "
                 "output = excluded.output, updated_at = excluded.updated_at",
                 {call_id, task_id, tool_name, arguments_json, risk, status, output, now});
}

// File snapshots.

Result<std::string> Database::insert_snapshot(
    std::string_view task_id, std::string_view relative_path, std::string_view before_content,
    std::string_view after_content, std::string_view before_hash, std::string_view after_hash,
    std::string_view diff, bool before_existed) {
  // The id is made here and returned to the caller; every new snapshot starts with restored = 0.
  std::string id = new_uuid_v4();
  std::lock_guard lock(mutex_);
  const std::string now = now_rfc3339();
  // The two whole texts and the diff are read in place: the statement ends within this call.
  auto written = execute(
      *statements_,
      "INSERT INTO file_snapshots (id, task_id, relative_path, before_content, after_content, "
      "before_hash, after_hash, diff, restored, created_at, before_existed) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?10)",
      {id, task_id, relative_path, db_detail::BorrowedText{before_content},
       db_detail::BorrowedText{after_content}, before_hash, after_hash,
       db_detail::BorrowedText{diff}, now, before_existed});
  if (!written) return fail(written.error());
  return id;
}

// Newest snapshots first.
Result<std::vector<FileChange>> Database::list_file_changes_db(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  return collect<FileChange>(
      Statement::prepare(*statements_,
                         "SELECT id, task_id, relative_path, diff, created_at FROM file_snapshots "
                         "WHERE task_id = ?1 ORDER BY created_at DESC",
                         {task_id}),
      file_snapshot_from_row);
}

Result<std::optional<RestorableSnapshot>> Database::get_snapshot_for_restore(
    std::string_view snapshot_id) {
  std::lock_guard lock(mutex_);
  // Only a snapshot with restored = 0 is found, so a restored or unknown id gives none. The LEFT
  // JOINs keep the snapshot when its task or session row is missing; the project id then reads
  // NULL and comes back as an empty string.
  return first<RestorableSnapshot>(
      Statement::prepare(*statements_,
                         "SELECT f.relative_path, f.before_content, f.after_hash, f.before_existed, "
                         "s.project_id, f.task_id FROM file_snapshots f LEFT JOIN tasks t ON t.id = f.task_id "
                         "LEFT JOIN sessions s ON s.id = t.session_id WHERE f.id = ?1 AND f.restored = 0",
                         {snapshot_id}),
      [](const Statement& row) -> Result<RestorableSnapshot> {
        auto path = row.text(0);
        if (!path) return fail(path.error());
        auto before = row.text(1);
        if (!before) return fail(before.error());
        auto hash = row.text(2);
        if (!hash) return fail(hash.error());
        auto existed = row.boolean(3);
        if (!existed) return fail(existed.error());
        // optional_text accepts the NULL that the LEFT JOINs can produce.
        auto project = row.optional_text(4);
        if (!project) return fail(project.error());
        auto task = row.text(5);
        if (!task) return fail(task.error());
        return RestorableSnapshot{std::move(*path), std::move(*before), std::move(*hash),
                                  *existed, project->value_or(""), std::move(*task)};
      });
}

// An unknown id updates no row and still succeeds.
Result<void> Database::mark_snapshot_restored(std::string_view snapshot_id) {
  std::lock_guard lock(mutex_);
  return execute(*statements_, "UPDATE file_snapshots SET restored = 1 WHERE id = ?1",
                 {snapshot_id});
}

Result<void> Database::delete_snapshot(std::string_view snapshot_id) {
  std::lock_guard lock(mutex_);
  return execute(*statements_, "DELETE FROM file_snapshots WHERE id = ?1", {snapshot_id});
}

// Newest first; rowid DESC puts the later-inserted of two snapshots with equal created_at first.
Result<std::vector<std::string>> Database::unrestored_snapshot_ids(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  return collect<std::string>(
      Statement::prepare(*statements_,
                         "SELECT id FROM file_snapshots WHERE task_id = ?1 AND restored = 0 "
                         "ORDER BY created_at DESC, rowid DESC",
                         {task_id}),
      [](const Statement& row) { return row.text(0); });
}

// sqlite3_limit with a negative new value only reports the current limit: SQLITE_LIMIT_LENGTH, the
// largest string or blob the connection accepts, in bytes.
std::size_t Database::snapshot_row_limit() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(sqlite3_limit(connection_, SQLITE_LIMIT_LENGTH, -1));
}

// Project-wide permissions.

Result<bool> Database::has_project_permission_db(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  const std::string now = now_rfc3339();
  // Counts wildcard project-scope grants that have no expiry or whose expires_at is after now,
  // compared as text against now's RFC 3339 form.
  auto count = first<std::int64_t>(
      Statement::prepare(*statements_,
                         "SELECT COUNT(*) FROM permissions WHERE project_id = ?1 "
                         "AND tool_pattern = '*' AND scope = 'project' "
                         "AND (expires_at IS NULL OR expires_at > ?2)",
                         {project_id, now}),
      [](const Statement& row) { return row.integer(0); });
  if (!count) return fail(count.error());
  // COUNT(*) always yields one row; any count above zero means permitted.
  return count->value_or(0) > 0;
}

// Any earlier wildcard grant is deleted before the new one is inserted, so granting twice does not
// leave two such rows; the new grant never expires.
Result<void> Database::grant_project_permission_db(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  auto cleared = execute(*statements_,
                         "DELETE FROM permissions WHERE project_id = ?1 AND tool_pattern = '*' "
                         "AND scope = 'project'",
                         {project_id});
  // If the delete fails, nothing is inserted.
  if (!cleared) return cleared;
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  return execute(*statements_,
                 "INSERT INTO permissions (id, project_id, tool_pattern, argument_fingerprint, "
                 "scope, expires_at, created_at) VALUES (?1, ?2, '*', '*', 'project', NULL, ?3)",
                 {id, project_id, now});
}

// Removes every wildcard project-scope grant of the project, expired or not.
Result<void> Database::revoke_project_permission_db(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  return execute(*statements_,
                 "DELETE FROM permissions WHERE project_id = ?1 AND tool_pattern = '*' "
                 "AND scope = 'project'",
                 {project_id});
}

// MCP server entries.

Result<McpServer> Database::upsert_mcp_server(std::string_view project_id, std::string_view name,
                                              std::string_view command,
                                              const std::vector<std::string>& args) {
  // The new id is used only when no row for (project_id, name) exists; on conflict the existing
  // row keeps its id and created_at, takes the new command and arguments and is enabled again.
  const std::string id = new_uuid_v4();
  {
    std::lock_guard lock(mutex_);
    const std::string args_json = to_json_text(Json(args));
    const std::string now = now_rfc3339();
    auto written = execute(*statements_,
                           "INSERT INTO mcp_servers (id, project_id, name, command, args_json, "
                           "enabled, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6) "
                           "ON CONFLICT(project_id, name) DO UPDATE SET "
                           "command = excluded.command, args_json = excluded.args_json, "
                           "enabled = 1",
                           {id, project_id, name, command, args_json, now});
    if (!written) return fail(written.error());
  }
  // The lock's scope has ended, since find_mcp_server takes mutex_ again through
  // list_mcp_servers_db; the row is read back so the result carries its actual id.
  auto saved = find_mcp_server(project_id, name);
  if (!saved) return fail(saved.error());
  // A successful write whose row cannot be found is still an error.
  if (!*saved) return fail("MCP server was not saved");
  return std::move(**saved);
}

// Disabled entries are left out.
Result<std::vector<McpServer>> Database::list_mcp_servers_db(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  // Byte order: the default BINARY collation compares names with memcmp.
  return collect<McpServer>(
      Statement::prepare(*statements_,
                         "SELECT id, project_id, name, command, args_json, enabled "
                         "FROM mcp_servers WHERE project_id = ?1 AND enabled = 1 "
                         "ORDER BY name ASC",
                         {project_id}),
      mcp_server_from_row);
}

// A linear search over the project's enabled servers, so a disabled entry is not found; names must
// match byte for byte.
Result<std::optional<McpServer>> Database::find_mcp_server(std::string_view project_id,
                                                           std::string_view name) {
  auto servers = list_mcp_servers_db(project_id);
  if (!servers) return fail(servers.error());
  for (McpServer& server : *servers) {
    if (server.name == name) return std::optional<McpServer>(std::move(server));
  }
  return std::optional<McpServer>();
}

}  // namespace quarrin
