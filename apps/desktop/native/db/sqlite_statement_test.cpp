// The statement cache: reuse keeps no rows, values or errors of an earlier use, a statement in
// use is never handed out twice, and clearing leaves the connection free to close.
#include "db/sqlite_statement.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace quarrin::db_detail {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &connection_), SQLITE_OK);
    ASSERT_TRUE(execute(connection_, "CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)"));
    cache_ = std::make_unique<StatementCache>(connection_);
  }
  void TearDown() override {
    cache_.reset();
    // Plain close fails while any statement of the connection is left unfinalized.
    EXPECT_EQ(sqlite3_close(connection_), SQLITE_OK);
  }
  std::vector<std::string> keys() {
    auto rows = collect<std::string>(Statement::prepare(*cache_, "SELECT k FROM t ORDER BY k"),
                                     [](const Statement& row) { return row.text(0); });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }

  sqlite3* connection_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// A step's outcome, or "error: ..." (Result holds an Error, which has no ==).
std::string step_of(Statement& statement) {
  auto row = statement.step();
  return row ? (*row ? "row" : "done") : "error: " + row.error().message;
}
std::string text_of(const Statement& statement) {
  auto text = statement.text(0);
  return text ? *text : "error: " + text.error().message;
}

constexpr const char* kInsert = "INSERT INTO t (k, v) VALUES (?1, ?2)";

TEST_F(StatementCacheTest, reuse_after_success_failure_and_partial_reads) {
  struct Case {
    const char* key;
    bool ok;
    std::vector<std::string> keys_after;
  };
  const Case cases[] = {
      {"a", true, {"a"}},
      {"a", false, {"a"}},  // the unique key fails; the cached statement stays usable
      {"b", true, {"a", "b"}},
      {"c", true, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(static_cast<bool>(execute(*cache_, kInsert, {c.key, 1})), c.ok);
    // `first` stops after one row; the next use must start from the top again.
    auto top = first<std::string>(Statement::prepare(*cache_, "SELECT k FROM t ORDER BY k"),
                                  [](const Statement& row) { return row.text(0); });
    ASSERT_TRUE(top);
    EXPECT_EQ(top->value_or(""), "a");
    EXPECT_EQ(keys(), c.keys_after);
  }
  EXPECT_EQ(cache_->size(), 2u);
}

TEST_F(StatementCacheTest, values_of_an_earlier_use_are_not_kept) {
  ASSERT_TRUE(execute(*cache_, "INSERT INTO t (k, v) VALUES (?1, ?2)", {"a", 7}));
  // The same text with only ?1 bound: ?2 must be NULL, not the 7 of the use before.
  ASSERT_TRUE(execute(*cache_, "INSERT INTO t (k, v) VALUES (?1, ?2)", {"b"}));
  auto value = first<bool>(Statement::prepare(*cache_, "SELECT v IS NULL FROM t WHERE k = ?1", {"b"}),
                           [](const Statement& row) { return row.boolean(0); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::optional<bool>(true));
}

TEST_F(StatementCacheTest, a_statement_in_use_is_not_handed_out_again) {
  for (const char* key : {"a", "b"}) ASSERT_TRUE(execute(*cache_, kInsert, {key, 1}));
  const char* sql = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";
  auto outer = Statement::prepare(*cache_, sql, {"a"});
  ASSERT_TRUE(outer);
  ASSERT_EQ(step_of(*outer), "row");
  {
    auto inner = Statement::prepare(*cache_, sql, {"b"});
    ASSERT_TRUE(inner);
    ASSERT_EQ(step_of(*inner), "row");
    EXPECT_EQ(text_of(*inner), "b");
  }
  // The outer read goes on where it was.
  EXPECT_EQ(text_of(*outer), "a");
  ASSERT_EQ(step_of(*outer), "row");
  EXPECT_EQ(text_of(*outer), "b");
  EXPECT_EQ(step_of(*outer), "done");
}

TEST_F(StatementCacheTest, a_text_that_does_not_prepare_gives_sqlites_message_and_is_not_kept) {
  auto statement = Statement::prepare(*cache_, "SELECT missing_column FROM t");
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().message, "no such column: missing_column");
  EXPECT_EQ(cache_->size(), 0u);
}

}  // namespace
}  // namespace quarrin::db_detail
