// The SQLite row reader (RowReader over a statement) and SqliteQuery, on a
// real database file (the statements are the shared table of
// store/dynamic_query_testing.h).
#include "store-sqlite/core/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store-sqlite/core/test_support.h"
#include "store/dynamic_query_testing.h"
#include "store/row_read_cases_testing.h"

namespace marnivole {
namespace sqlite_query_test {

std::unique_ptr<SqliteConnection> open_file(const testing::TempDir& dir) {
  auto conn = SqliteConnection::open(dir.file("query.db"));
  if (!conn) throw std::runtime_error(conn.error().display());
  return std::move(*conn);
}

TEST(SqliteRowReader, ReadsColumnsInOrderAndReportsTheFirstThatCannotBeRead) {
  testing::TempDir dir;
  auto conn = open_file(dir);
  auto stmt = conn->prepare("SELECT 'a' AS a, NULL AS b, 7 AS c, 'x' AS d");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  const testing::RowReadCase cases[] = {
      {"toit", "a,null,7,x"},
      {"tjio", "a,null,7,x"},
      {"ssit", "7,x"},
      {"to", "a,null"},  // columns left unread are no error
      {"i", "error: SQLite operation failed: Invalid column type Text at index: 0, name: a"},
      {"tt", "error: SQLite operation failed: Invalid column type Null at index: 1, name: b"},
      // The first failure stays the error: columns 2 and 3 fail as well.
      {"ttti", "error: SQLite operation failed: Invalid column type Null at index: 1, name: b"},
      {"toij", "error: SQLite operation failed: Invalid column type Text at index: 3, name: d"},
      {"sso", "error: SQLite operation failed: Invalid column type Integer at index: 2, name: c"},
  };
  testing::expect_row_reads(*stmt, cases);
  // A reader may start at a later column, and read texts as views.
  RowReader from_third(*stmt, 2);
  std::int64_t number = 0;
  std::string_view view;
  from_third.int64(number);
  from_third.text(view);
  ASSERT_FALSE(from_third.failed());
  EXPECT_EQ(number, 7);
  EXPECT_EQ(view, "x");
}

// The texts of the single column of the query's rows.
std::vector<std::string> values_of(SqliteConnection& conn, const SqliteQuery& query) {
  auto stmt = query.prepare(conn);
  if (!stmt) throw std::runtime_error(stmt.error().display());
  auto rows = collect_rows(*stmt, first_column_text);
  if (!rows) throw std::runtime_error(rows.error().display());
  return *rows;
}

TEST(SqliteQuery, RunsTheSharedStatementsWithTheirParametersBound) {
  testing::TempDir dir;
  auto conn = open_file(dir);
  const std::string setup =
      "CREATE TABLE t(a TEXT, b INTEGER, v TEXT); INSERT INTO t VALUES " + std::string(testing::kDynamicQueryRows) + ";";
  ASSERT_TRUE(conn->execute_batch(setup.c_str()));
  for (const auto& c : testing::dynamic_query_cases<'?'>()) {
    SCOPED_TRACE(c.name);
    SqliteQuery query{std::string(testing::kDynamicQueryBase)};
    c.build(query);
    EXPECT_EQ(query.sql(), testing::with_placeholder_mark<'?'>(c.sql));
    EXPECT_EQ(values_of(*conn, query), c.values);
  }
}

// A connection is free for reuse only when every statement it handed out
// is gone: a cached one, a second preparation of a text in use, and one
// stepped to its end but still held all count.
TEST(SqliteConnectionStatements, AllResetOnlyWhenEveryStatementIsGone) {
  testing::TempDir dir;
  auto conn = open_file(dir);
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('x'), ('y');"));
  EXPECT_TRUE(conn->all_statements_reset());
  {
    auto first = conn->prepare("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(first);
    EXPECT_FALSE(conn->all_statements_reset());
    ASSERT_TRUE(first->step().value_or(false));
    {
      auto second = conn->prepare("SELECT a FROM t ORDER BY a");  // uncached: the first is in use
      ASSERT_TRUE(second);
      ASSERT_TRUE(second->run());
      EXPECT_FALSE(conn->all_statements_reset());
    }
    EXPECT_FALSE(conn->all_statements_reset());
    ASSERT_TRUE(first->run());  // done, yet still held
    EXPECT_FALSE(conn->all_statements_reset());
  }
  EXPECT_TRUE(conn->all_statements_reset());
  // The cached statement comes back reset, and a moved-from handle counts
  // for nothing.
  {
    auto again = conn->prepare("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(again);
    SqliteStatement moved(std::move(*again));
    ASSERT_TRUE(moved.step().value_or(false));
    EXPECT_EQ(moved.text(0).value_or(""), "x");
  }
  EXPECT_TRUE(conn->all_statements_reset());
  EXPECT_TRUE(conn->execute("INSERT INTO t VALUES ('z')").has_value());
  EXPECT_TRUE(conn->all_statements_reset());
}

}  // namespace sqlite_query_test
}  // namespace marnivole
