// How the SQLite store answers RowReader's reads named for what a column
// means (RowColumns<SqliteStatement>), on a real database file: counts,
// flags and yes/no values are 64-bit INTEGERs, store times whole Unix
// seconds.
#include <gtest/gtest.h>

#include <string>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/test_support.h"
#include "store/row_reader_testing.h"

namespace marnivole {
namespace row_columns_test {

// Every row pairs one SQL literal with one read and the text it must give, so a refused read is
// checked by its whole message in the same way as a value.
TEST(SqliteRowColumns, CountsFlagsAndStoreTimes) {
  testing::TempDir dir;
  auto conn = SqliteConnection::open(dir.file("columns.db"));
  ASSERT_TRUE(conn) << conn.error().display();
  // The column text is pasted in as SQL, so its quotes decide the type: '3' is TEXT and is refused
  // as a count instead of being converted, while -3 is an INTEGER and is read.
  const struct {
    const char* column;
    const char* read;
    std::string expected;
  } cases[] = {
      {"9223372036854775807", "count", "9223372036854775807"},
      {"-3", "count", "-3"},
      {"'3'", "count", "error: SQLite operation failed: Invalid column type Text at index: 0, name: c"},
      {"NULL", "count", "error: SQLite operation failed: Invalid column type Null at index: 0, name: c"},
      {"0", "flag", "false"},
      {"1", "flag", "true"},
      {"-2", "flag", "true"},  // any value but 0
      {"NULL", "flag", "error: SQLite operation failed: Invalid column type Null at index: 0, name: c"},
      {"0", "yes_no", "false"},
      {"1", "yes_no", "true"},
      {"-2", "yes_no", "true"},  // any value but 0
      {"'1'", "yes_no", "error: SQLite operation failed: Invalid column type Text at index: 0, name: c"},
      {"NULL", "yes_no", "error: SQLite operation failed: Invalid column type Null at index: 0, name: c"},
      {"1700000000", "store_time", "seconds 1700000000"},
      {"-1", "store_time", "seconds -1"},
      {"'2024-01-02'", "store_time", "error: SQLite operation failed: Invalid column type Text at index: 0, name: c"},
      {"1.5", "store_time", "error: SQLite operation failed: Invalid column type Real at index: 0, name: c"},
      {"NULL", "store_time", "error: SQLite operation failed: Invalid column type Null at index: 0, name: c"},
      {"NULL", "optional_store_time", "none"},
      {"0", "optional_store_time", "seconds 0"},
      {"'x'", "optional_store_time", "error: SQLite operation failed: Invalid column type Text at index: 0, name: c"},
  };
  for (const auto& c : cases) {
    // The alias supplies the "name: c" that ends the expected error texts; without it SQLite would
    // choose the column name.
    auto stmt = (*conn)->prepare(std::string("SELECT ") + c.column + " AS c");
    ASSERT_TRUE(stmt) << stmt.error().display();
    // A SELECT without FROM gives exactly one row. value_or(false) makes a failed step and a
    // missing row fail the same assertion, before anything reads the column.
    ASSERT_TRUE(stmt->step().value_or(false)) << c.column;
    EXPECT_EQ(testing::read_first_column(*stmt, c.read), c.expected) << c.column << " as " << c.read;
  }
}

}  // namespace row_columns_test
}  // namespace marnivole
