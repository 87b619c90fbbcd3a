// For the timing programs: a new store file made with a chosen page size before the store opens
// it (a file that already holds a page keeps its size), so stores of different page sizes can be
// timed side by side with the same code.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quarrin::bench {

// Makes `file` (which must not exist) a WAL database of `page_size` bytes a page; false on failure.
inline bool preset_page_size(const std::filesystem::path& file, int page_size) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
  const std::string sql = "PRAGMA page_size = " + std::to_string(page_size) +
                          "; PRAGMA journal_mode = WAL; CREATE TABLE page_size_preset (x); DROP TABLE page_size_preset;";
  ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The page size QUARRIN_BENCH_PAGE_SIZE asks for, or 0 (the store's own choice).
inline int page_size_from_environment() {
  const char* value = std::getenv("QUARRIN_BENCH_PAGE_SIZE");
  return value && *value ? std::atoi(value) : 0;
}

}  // namespace quarrin::bench
