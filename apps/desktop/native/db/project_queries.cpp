// Store queries on projects, sessions, messages and settings.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "db/database.hpp"
#include "db/project_name.hpp"
#include "db/sqlite_statement.hpp"

namespace quarrin {

using db_detail::execute;
using db_detail::project_name;
using db_detail::collect;
using db_detail::first;
using db_detail::Statement;

namespace {

// The column order here is the index order project_from_row reads: 0 id, 1 name, 2 path, 3
// project_type, 4 git_branch, 5 favorite, 6 last_opened_at. Both project_where and
// list_projects_db splice this text into their SELECT, so adding or reordering a column means
// changing project_from_row in step.
constexpr const char* kProjectColumns =
    "id, name, path, project_type, git_branch, favorite, last_opened_at";

// Converts one row selected with kProjectColumns, one column at a time. The first column that
// fails to read ends the conversion with that column's error, so a caller gets a whole Project or
// an error, never a partly filled one. git_branch is the only column read as optional text, so
// NULL becomes an empty optional; favorite is read as a boolean.
Result<Project> project_from_row(const Statement& row) {
  Project project;
  auto id = row.text(0);
  if (!id) return fail(id.error());
  auto name = row.text(1);
  if (!name) return fail(name.error());
  auto path = row.text(2);
  if (!path) return fail(path.error());
  auto type = row.text(3);
  if (!type) return fail(type.error());
  auto branch = row.optional_text(4);
  if (!branch) return fail(branch.error());
  auto favorite = row.boolean(5);
  if (!favorite) return fail(favorite.error());
  auto opened = row.text(6);
  if (!opened) return fail(opened.error());
  // The braces fill Project in member order, so this list must follow the order of Project's
  // fields as well as the column indexes.
  return Project{std::move(*id),     std::move(*name),   std::move(*path), std::move(*type),
                 std::move(*branch), *favorite,          std::move(*opened)};
}

// Expects the five columns in list_sessions_db's order: id, project_id, title, created_at,
// updated_at. Each is read as text, and the first failing read is returned as the error.
Result<Session> session_from_row(const Statement& row) {
  std::string fields[5];
  for (int i = 0; i < 5; ++i) {
    auto value = row.text(i);
    if (!value) return fail(value.error());
    fields[i] = std::move(*value);
  }
  return Session{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                 std::move(fields[3]), std::move(fields[4])};
}

// Same scheme as session_from_row, for the columns list_messages_db selects: id, session_id, role,
// content, created_at.
Result<Message> message_from_row(const Statement& row) {
  std::string fields[5];
  for (int i = 0; i < 5; ++i) {
    auto value = row.text(i);
    if (!value) return fail(value.error());
    fields[i] = std::move(*value);
  }
  return Message{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                 std::move(fields[3]), std::move(fields[4])};
}

// column is pasted into the SQL text, not bound, so callers pass only the fixed names "id" or
// "path"; the value is bound as ?1. first gives the first matching row converted, or an empty
// optional when no row matches.
Result<std::optional<Project>> project_where(db_detail::StatementCache& cache, const char* column,
                                             std::string_view value) {
  const std::string sql =
      std::string("SELECT ") + kProjectColumns + " FROM projects WHERE " + column + " = ?1";
  return first<Project>(Statement::prepare(cache, sql, {value}), project_from_row);
}

}  // namespace

// The lock is held for the whole query because every method here shares the one statement cache
// and connection.
Result<std::optional<Project>> Database::get_project(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  return project_where(*statements_, "id", project_id);
}

// Favourites come first, then each group runs by last_opened_at, newest first, comparing the
// stored timestamp texts. For example, favourites /b (2024) and /a (2020) lead, followed by /c
// (2026) and /d (2019).
Result<std::vector<Project>> Database::list_projects_db() {
  std::lock_guard lock(mutex_);
  const std::string sql = std::string("SELECT ") + kProjectColumns +
                          " FROM projects ORDER BY favorite DESC, last_opened_at DESC";
  return collect<Project>(Statement::prepare(*statements_, sql), project_from_row);
}

// The id, name and time are made before taking the lock, so the locked part only runs SQL. The new
// id is used only when the path is new. On a conflict the old row keeps its id, which is why the
// row is read back by path instead of building the result from the generated id. Upserting
// "/work/app" twice returns the first id both times, with name "app".
Result<Project> Database::upsert_project(std::string_view path, std::string_view project_type,
                                         const std::optional<std::string>& git_branch) {
  const std::string id = new_uuid_v4();
  const std::string name = project_name(path);
  const std::string now = now_rfc3339();
  std::lock_guard lock(mutex_);
  // ON CONFLICT DO UPDATE keeps the row (and so its id, favourite flag and every row that
  // refers to it); a replace would delete it and cascade to its sessions.
  auto written = execute(*statements_,
                         "INSERT INTO projects (id, name, path, project_type, git_branch, "
                         "favorite, last_opened_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6) "
                         "ON CONFLICT(path) DO UPDATE SET name = excluded.name, "
                         "project_type = excluded.project_type, git_branch = excluded.git_branch, "
                         "last_opened_at = excluded.last_opened_at",
                         {id, name, path, project_type, git_branch, now});
  if (!written) return fail(written.error());
  auto project = project_where(*statements_, "path", path);
  if (!project) return fail(project.error());
  // A write that succeeded but left no row at that path is reported as an error, not as an empty
  // project.
  if (!*project) return fail("project upsert did not return a row");
  return std::move(**project);
}

// An id that matches no row changes nothing and still returns success.
Result<void> Database::set_project_favorite_db(std::string_view project_id, bool favorite) {
  std::lock_guard lock(mutex_);
  return execute(*statements_, "UPDATE projects SET favorite = ?1 WHERE id = ?2",
                 {favorite, project_id});
}

// created_at and updated_at both bind ?4, so a new session starts with the two equal. The returned
// Session is built from the bound values; it is not read back.
Result<Session> Database::insert_session(std::string_view project_id, std::string_view title) {
  std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  std::lock_guard lock(mutex_);
  auto written = execute(*statements_,
                         "INSERT INTO sessions (id, project_id, title, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?4)",
                         {id, project_id, title, now});
  if (!written) return fail(written.error());
  return Session{std::move(id), std::string(project_id), std::string(title), now, now};
}

// Sessions are listed newest updated_at first. insert_message rewrites updated_at, and that is
// what moves a session to the front.
Result<std::vector<Session>> Database::list_sessions_db(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  return collect<Session>(
      Statement::prepare(*statements_,
                         "SELECT id, project_id, title, created_at, updated_at FROM sessions "
                         "WHERE project_id = ?1 ORDER BY updated_at DESC",
                         {project_id}),
      session_from_row);
}

// Runs two statements: it inserts the message, then sets its session's updated_at to the message's
// created_at. If the session does not exist, the insert fails its foreign key and the method
// returns before the update runs.
Result<Message> Database::insert_message(std::string_view session_id, std::string_view role,
                                         std::string_view content) {
  std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  std::lock_guard lock(mutex_);
  auto written = execute(*statements_,
                         "INSERT INTO messages (id, session_id, role, content, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)",
                         {id, session_id, role, db_detail::BorrowedText{content}, now});
  if (!written) return fail(written.error());
  auto touched = execute(*statements_, "UPDATE sessions SET updated_at = ?1 WHERE id = ?2",
                         {now, session_id});
  if (!touched) return fail(touched.error());
  return Message{std::move(id), std::string(session_id), std::string(role), std::string(content),
                 now};
}

// Messages are listed oldest first by their created_at text.
Result<std::vector<Message>> Database::list_messages_db(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  return collect<Message>(
      Statement::prepare(*statements_,
                         "SELECT id, session_id, role, content, created_at FROM messages "
                         "WHERE session_id = ?1 ORDER BY created_at ASC",
                         {session_id}),
      message_from_row);
}

// Returns an empty optional for an unknown key. The match is exact: the tests show "SERVER_URL"
// does not find "server_url".
Result<std::optional<std::string>> Database::get_setting(std::string_view key) {
  std::lock_guard lock(mutex_);
  return first<std::string>(
      Statement::prepare(*statements_, "SELECT value FROM settings WHERE key = ?1", {key}),
      [](const Statement& row) { return row.text(0); });
}

// A key holds at most one row. Setting it again overwrites value and updated_at in place and
// creates no second row.
Result<void> Database::set_setting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  const std::string now = now_rfc3339();
  return execute(*statements_,
                 "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                 "updated_at = excluded.updated_at",
                 {key, value, now});
}

}  // namespace quarrin
