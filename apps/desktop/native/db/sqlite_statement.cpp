// Prepared statements, parameter binding and typed column reads over SQLite's C interface.
#include "db/sqlite_statement.hpp"

#include <sqlite3.h>

namespace quarrin::db_detail {

namespace {

const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Error sqlite_error(sqlite3* connection) { return Error{sqlite3_errmsg(connection), nullptr}; }

Result<Statement> Statement::prepare(sqlite3* connection, std::string_view sql,
                                     std::initializer_list<Param> params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    Error error = sqlite_error(connection);
    sqlite3_finalize(raw);
    return fail(std::move(error));
  }
  Statement statement(connection, raw);
  int index = 1;
  for (const Param& param : params) {
    int rc = SQLITE_OK;
    const auto& value = param.value();
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      rc = sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(raw, index, *number);
    } else {
      rc = sqlite3_bind_null(raw, index);
    }
    if (rc != SQLITE_OK) return fail(sqlite_error(connection));
    ++index;
  }
  return statement;
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_) {
  other.statement_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(connection_));
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

Error Statement::type_error(int column, int actual, const char* wanted) const {
  const char* name = sqlite3_column_name(statement_, column);
  return Error{std::string("Invalid column type ") + storage_type_name(actual) + " at index: " +
                   std::to_string(column) + ", name: " + (name ? name : "") + " (expected " +
                   wanted + ")",
               nullptr};
}

Result<std::string> Statement::text(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_TEXT) return fail(type_error(column, type, "Text"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_INTEGER) return fail(type_error(column, type, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<bool> Statement::boolean(int column) const {
  auto value = integer(column);
  if (!value) return fail(value.error());
  return *value != 0;
}

Result<void> execute(sqlite3* connection, std::string_view sql,
                     std::initializer_list<Param> params) {
  auto statement = Statement::prepare(connection, sql, params);
  if (!statement) return fail(statement.error());
  return statement->run();
}

}  // namespace quarrin::db_detail
