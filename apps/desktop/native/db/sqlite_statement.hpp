// A thin layer over SQLite's C interface for the store's queries: one prepared statement with
// bound parameters, stepped row by row, and typed column readers that refuse a value of another
// storage type. Errors carry SQLite's own message. Used only inside the db module.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarrin::db_detail {

// A text that SQLite reads in place instead of copying at binding time: for the large texts of
// one statement that runs to its end before the text goes (such as `execute` below).
struct BorrowedText {
  std::string_view text;
};

// One bound value: a text (copied when bound, or borrowed), an integer or NULL.
class Param {
 public:
  Param(std::string_view text) : value_(text) {}
  Param(BorrowedText text) : value_(text) {}
  Param(const std::string& text) : value_(std::string_view(text)) {}
  Param(const char* text) : value_(std::string_view(text)) {}
  Param(std::int64_t number) : value_(number) {}
  Param(int number) : value_(static_cast<std::int64_t>(number)) {}
  Param(bool flag) : value_(static_cast<std::int64_t>(flag ? 1 : 0)) {}
  Param(std::nullopt_t) : value_(std::monostate{}) {}
  Param(const std::optional<std::string>& text)
      : value_(text ? Value(std::string_view(*text)) : Value(std::monostate{})) {}

  using Value = std::variant<std::monostate, std::string_view, std::int64_t, BorrowedText>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

// SQLite's current message on the connection as an Error.
Error sqlite_error(sqlite3* connection);

class StatementCache;

class Statement {
 public:
  // Prepares `sql` and binds `params` to ?1, ?2, ... in order.
  static Result<Statement> prepare(sqlite3* connection, std::string_view sql,
                                   std::initializer_list<Param> params = {});
  // The same through `cache`: the statement of `sql` is prepared once and reused; when this
  // object goes it is reset and its bindings cleared. A statement still in use is not shared: a
  // second request for the same text meanwhile gets a statement of its own.
  static Result<Statement> prepare(StatementCache& cache, std::string_view sql,
                                   std::initializer_list<Param> params = {});
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // True when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Runs the statement to its end, discarding any rows.
  Result<void> run();

  // Column readers of the current row. A value of another storage type is an error.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<bool> boolean(int column) const;  // true when not 0

 private:
  Statement(sqlite3* connection, sqlite3_stmt* statement, bool* in_use = nullptr)
      : connection_(connection), statement_(statement), in_use_(in_use) {}
  Error type_error(int column, int actual, const char* wanted) const;
  Result<void> bind(std::initializer_list<Param> params);

  sqlite3* connection_;
  sqlite3_stmt* statement_;
  bool* in_use_;  // the cache's flag when the statement is borrowed from a cache, else null
};

// The prepared statements of one connection, by SQL text. Not thread-safe: its owner serialises
// every use (the store's mutex). Finalizes every statement when cleared or destroyed, which must
// happen before the connection is closed.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* connection) : connection_(connection) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  void clear();
  std::size_t size() const { return statements_.size(); }
  std::vector<std::string> texts() const;

 private:
  friend class Statement;
  struct Entry {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  sqlite3* connection_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> statements_;
};
// Prepares, binds and runs a statement that returns no rows the caller wants.
Result<void> execute(sqlite3* connection, std::string_view sql,
                     std::initializer_list<Param> params = {});
Result<void> execute(StatementCache& cache, std::string_view sql,
                     std::initializer_list<Param> params = {});

// Every row of a prepared query, each read by `read`.
template <class T, class Read>
Result<std::vector<T>> collect(Result<Statement> statement, Read read) {
  if (!statement) return fail(statement.error());
  std::vector<T> rows;
  while (true) {
    auto more = statement->step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    auto value = read(*statement);
    if (!value) return fail(value.error());
    rows.push_back(std::move(*value));
  }
}

// The first row of a prepared query, or none.
template <class T, class Read>
Result<std::optional<T>> first(Result<Statement> statement, Read read) {
  if (!statement) return fail(statement.error());
  auto more = statement->step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<T>();
  auto value = read(*statement);
  if (!value) return fail(value.error());
  return std::optional<T>(std::move(*value));
}

}  // namespace quarrin::db_detail
