// Test support for the store's tests: a temporary folder and a second, raw SQLite connection to
// the same file for setting up rows and reading what the store wrote.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarrin::testing_db {

// Makes a fresh folder under the system's temp directory and removes it, with everything in it,
// when the object goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place in the string's buffer, so pattern then holds
    // the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quarrin-db-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Rows as texts joined by '|', NULL written as "NULL".
using Rows = std::vector<std::string>;

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    // While the store's own connection holds a lock, statements wait up to five seconds instead of
    // failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  // A copy would close the same handle twice.
  RawDb(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "?";
      sqlite3_free(error);
      // Records a non-fatal failure, so the test goes on.
      ADD_FAILURE() << sql << ": " << message;
    }
  }

  Rows query(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i) row += '|';
        if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
          row += "NULL";
        } else {
          // Each value is read as text: an integer 3 and a text "a" give the row "3|a".
          row += reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  std::string one(const std::string& sql) {
    Rows rows = query(sql);
    // Gives "<no row>" on an empty result, so an equality check fails with a readable message.
    return rows.empty() ? "<no row>" : rows.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace quarrin::testing_db
