// Prepared statements, parameter binding and typed column reads over SQLite's C interface.
#include "db/sqlite_statement.hpp"

#include <sqlite3.h>

namespace quarrin::db_detail {

namespace {

// Names SQLite storage classes for type error text; any code not listed, SQLITE_NULL included,
// gives "Null".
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

// Reads the connection's latest error message, so it must be called before another call on the
// connection replaces it.
Error sqlite_error(sqlite3* connection) { return Error{sqlite3_errmsg(connection), nullptr}; }

Result<void> Statement::bind(std::initializer_list<Param> params) {
  // SQLite numbers parameters from 1 and the list binds them in order; the first failing bind ends
  // the loop with its error.
  int index = 1;
  for (const Param& param : params) {
    int rc = SQLITE_OK;
    const auto& value = param.value();
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      // SQLITE_TRANSIENT makes SQLite copy the text, so the view may die right after binding.
      rc = sqlite3_bind_text64(statement_, index, text->data(), text->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else if (const auto* borrowed = std::get_if<BorrowedText>(&value)) {
      // A null pointer would bind NULL instead of the empty text.
      const char* data = borrowed->text.data() ? borrowed->text.data() : "";
      // SQLITE_STATIC binds without copying: the borrowed text must stay alive until the statement
      // is reset or rebound.
      rc = sqlite3_bind_text64(statement_, index, data, borrowed->text.size(), SQLITE_STATIC,
                               SQLITE_UTF8);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement_, index, *number);
    } else {
      // Any other alternative of the parameter binds SQL NULL.
      rc = sqlite3_bind_null(statement_, index);
    }
    if (rc != SQLITE_OK) return fail(sqlite_error(connection_));
    ++index;
  }
  return {};
}

Result<Statement> Statement::prepare(sqlite3* connection, std::string_view sql,
                                     std::initializer_list<Param> params) {
  sqlite3_stmt* raw = nullptr;
  // The explicit size means sql need not end in NUL; with no tail pointer, only the first
  // statement in the text is compiled.
  if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    // The message is taken before finalize, and finalize on the null handle that a failed prepare
    // leaves does nothing.
    Error error = sqlite_error(connection);
    sqlite3_finalize(raw);
    return fail(std::move(error));
  }
  Statement statement(connection, raw);
  // On bind failure the local Statement has no in-use flag, so its destructor finalizes the
  // handle.
  if (auto bound = statement.bind(params); !bound) return fail(bound.error());
  return statement;
}

Result<Statement> Statement::prepare(StatementCache& cache, std::string_view sql,
                                     std::initializer_list<Param> params) {
  auto found = cache.statements_.find(sql);
  // A text already lent out, such as one an outer loop is still stepping, gets a separate uncached
  // statement, so two live Statements never share one handle.
  if (found != cache.statements_.end() && found->second.in_use) {
    return prepare(cache.connection_, sql, params);
  }
  if (found == cache.statements_.end()) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(cache.connection_, sql.data(), static_cast<int>(sql.size()), &raw,
                           nullptr) != SQLITE_OK) {
      Error error = sqlite_error(cache.connection_);
      sqlite3_finalize(raw);
      return fail(std::move(error));
    }
    // New entries start free and are marked in use just below.
    found = cache.statements_.emplace(std::string(sql), StatementCache::Entry{raw, false}).first;
  }
  // Entries are never erased while the cache lives, so the flag's address stays valid.
  found->second.in_use = true;
  // The Statement keeps a pointer to the flag so its destructor can hand the handle back.
  Statement statement(cache.connection_, found->second.statement, &found->second.in_use);
  if (auto bound = statement.bind(params); !bound) return fail(bound.error());
  return statement;
}

StatementCache::~StatementCache() { clear(); }

std::vector<std::string> StatementCache::texts() const {
  std::vector<std::string> texts;
  texts.reserve(statements_.size());
  for (const auto& entry : statements_) texts.push_back(entry.first);
  return texts;
}

// Finalizes every cached handle; Statements lent from the cache point at its entries, so they must
// be destroyed before this runs.
void StatementCache::clear() {
  for (auto& [sql, entry] : statements_) sqlite3_finalize(entry.statement);
  statements_.clear();
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_), in_use_(other.in_use_) {
  // Clearing both makes the source's destructor finalize a null handle, which SQLite ignores,
  // instead of the moved one.
  other.statement_ = nullptr;
  other.in_use_ = nullptr;
}

Statement::~Statement() {
  // No flag means the statement was prepared uncached and is owned outright.
  if (!in_use_) {
    sqlite3_finalize(statement_);
    return;
  }
  // Back to the cache: reset (which ends any read it holds open) and no values kept.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  *in_use_ = false;
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(connection_));
}

// Steps until SQLITE_DONE, discarding any rows, so a query run this way reads through all of them.
Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

Error Statement::type_error(int column, int actual, const char* wanted) const {
  // Example text: "Invalid column type Null at index: 2, name: title (expected Text)".
  const char* name = sqlite3_column_name(statement_, column);
  return Error{std::string("Invalid column type ") + storage_type_name(actual) + " at index: " +
                   std::to_string(column) + ", name: " + (name ? name : "") + " (expected " +
                   wanted + ")",
               nullptr};
}

Result<std::string> Statement::text(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  // No conversion: an INTEGER or NULL column fails here instead of being turned into text.
  if (type != SQLITE_TEXT) return fail(type_error(column, type, "Text"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The size is read after the text pointer, so it counts the bytes just fetched, and using it
  // keeps any embedded NUL bytes.
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // NULL becomes an empty optional; any other non-text type still fails through text().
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
  // Any nonzero integer is true, so 2 and -1 read as true; a non-integer column fails.
  return *value != 0;
}

Result<void> execute(sqlite3* connection, std::string_view sql,
                     std::initializer_list<Param> params) {
  auto statement = Statement::prepare(connection, sql, params);
  if (!statement) return fail(statement.error());
  return statement->run();
}

Result<void> execute(StatementCache& cache, std::string_view sql,
                     std::initializer_list<Param> params) {
  // The cached statement goes back to its cache when it leaves this scope, after run() has
  // finished.
  auto statement = Statement::prepare(cache, sql, params);
  if (!statement) return fail(statement.error());
  return statement->run();
}

}  // namespace quarrin::db_detail
