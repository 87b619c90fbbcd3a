// The log copied back into the file: by the checkpointer's thread past the first bound, by the
// committing connection itself past the second, and not at all for a store without a log.
#include "db/wal_checkpointer.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/test_support.hpp"

namespace quarrin::db_detail {
namespace {

using testing_db::TempDir;

constexpr long long kRowBytes = 1 << 20;

long long size_of(const std::string& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// A connection in WAL mode with pages of 4 KiB, its automatic checkpoint as SQLite sets it.
sqlite3* open_wal(const std::string& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; CREATE TABLE t (x TEXT)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  return db;
}

// Commits one row of kRowBytes (about 256 pages).
void insert_row(sqlite3* db, char fill) {
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1)", -1, &insert, nullptr), SQLITE_OK);
  const std::string text(kRowBytes, fill);
  sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);
}

long long rows_of(sqlite3* db) {
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*), SUM(LENGTH(x)) FROM t", -1, &count, nullptr);
  long long rows = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 1) == sqlite3_column_int64(count, 0) * kRowBytes
                       ? sqlite3_column_int64(count, 0)
                       : -1;
  sqlite3_finalize(count);
  return rows;
}

// The database file holds a row only once the log has been copied into it.
TEST(WalCheckpointer, the_thread_copies_the_log_and_the_committing_connection_only_past_the_second_bound) {
  TempDir dir;
  const std::string file = (dir.path() / "store.db").string();
  sqlite3* db = open_wal(file);
  const long long empty = size_of(file);
  {
    WalCheckpointer checkpointer(db, 100, 1 << 30);
    insert_row(db, 'a');
    // Copied by the thread: wait for the file to hold the row.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((size_of(file) < empty + kRowBytes || checkpointer.checkpoints() == 0) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(size_of(file), empty + kRowBytes);
    EXPECT_GE(checkpointer.checkpoints(), 1u);
    // Once the log has been copied whole, the next commit starts it over, so it stays the size of a
    // few rows however many are written.
    for (char fill = 'b'; fill < 'l'; ++fill) {
      const auto before = checkpointer.checkpoints();
      insert_row(db, fill);
      until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (checkpointer.checkpoints() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GT(checkpointer.checkpoints(), before);
    }
    EXPECT_LT(size_of(file + "-wal"), 3 * kRowBytes);
  }
  {
    // Past the second bound the commit itself has copied the log when it returns.
    WalCheckpointer checkpointer(db, 1 << 30, 100);
    const long long before = size_of(file);
    insert_row(db, 'z');
    EXPECT_GE(size_of(file), before + kRowBytes);
    EXPECT_EQ(checkpointer.checkpoints(), 0u);
  }
  EXPECT_EQ(rows_of(db), 12);
  sqlite3_close(db);
  // Every row is there for a new connection too.
  sqlite3* again = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &again), SQLITE_OK);
  EXPECT_EQ(rows_of(again), 12);
  sqlite3_close(again);
}

// A stream of small commits (each streamed event is one) wakes the thread once per `pages` pages
// that the log grows, not once for every commit past the bound: each pass copies a share of the
// log and syncs the file, which a pass per commit paid again and again for a page or two.
TEST(WalCheckpointer, a_stream_of_small_commits_costs_one_pass_per_bound_of_pages) {
  TempDir dir;
  const std::string file = (dir.path() / "store.db").string();
  sqlite3* db = open_wal(file);
  // Each commit and each pass waits for the disk, as the store's do: a pass is slow beside a commit.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr), SQLITE_OK);
  // Each commit changes one small row in place: one page, one frame of the log.
  constexpr int kCommits = 400;
  constexpr int kPages = 20;
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES ('start')", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    WalCheckpointer checkpointer(db, kPages, 1 << 30);
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE t SET x = ?1", -1, &update, nullptr), SQLITE_OK);
    for (int i = 0; i < kCommits; ++i) {
      const std::string text = "commit " + std::to_string(i);
      sqlite3_bind_text(update, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(update), SQLITE_DONE);
      sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    // A wake follows at least kPages new pages, or one pass that found the log copied whole; so
    // the passes never pass this, whenever they ran.
    EXPECT_LE(checkpointer.checkpoints(), 2u * kCommits / kPages + 2);
  }
  sqlite3_close(db);
  sqlite3* again = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &again), SQLITE_OK);
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(again, "SELECT group_concat(x) FROM t", -1, &read, nullptr);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(read, 0))), "commit " + std::to_string(kCommits - 1));
  sqlite3_finalize(read);
  sqlite3_close(again);
}

TEST(WalCheckpointer, a_store_in_memory_keeps_working_without_a_thread) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    WalCheckpointer checkpointer(db, 1, 2);
    for (char fill = 'a'; fill < 'd'; ++fill) insert_row(db, fill);
    EXPECT_EQ(checkpointer.checkpoints(), 0u);
  }
  EXPECT_EQ(rows_of(db), 3);
  sqlite3_close(db);
}

}  // namespace
}  // namespace quarrin::db_detail
