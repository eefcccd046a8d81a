// How the PostgreSQL store answers RowReader's reads named for what a column
// means (RowColumns<PgRow>), on the test server: counts and flags are
// INTEGER (int4) columns widened with their sign, yes/no values BOOLEAN
// columns, store times the text a select list casts them to, kept as it is.
#include "store-postgres/core/row_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "store-postgres/core/test_support.h"
#include "store/row_reader_testing.h"

namespace marnivole {
namespace row_reader_test {

TEST(PgRowColumns, CountsFlagsAndStoreTimes) {
  auto conn = pg_testing::connect(pg_testing::test_dsn());
  ASSERT_NE(conn, nullptr);
  const std::string kFailed = "error: PostgreSQL operation failed: cannot read column 0 as ";
  const struct {
    const char* column;
    const char* read;
    std::string expected;
  } cases[] = {
      {"(-2147483648)::INTEGER", "count", "-2147483648"},
      {"2147483647::INTEGER", "count", "2147483647"},
      {"3::BIGINT", "count", kFailed + "integer: the column has type bigint"},
      {"NULL::INTEGER", "count", kFailed + "integer: the value is NULL"},
      {"0::INTEGER", "flag", "false"},
      {"1::INTEGER", "flag", "true"},
      {"-2::INTEGER", "flag", "true"},  // any value but 0
      {"1::BIGINT", "flag", kFailed + "integer: the column has type bigint"},
      {"TRUE", "yes_no", "true"},
      {"FALSE", "yes_no", "false"},
      {"1::INTEGER", "yes_no", kFailed + "boolean: the column has type integer"},
      {"NULL::BOOLEAN", "yes_no", kFailed + "boolean: the value is NULL"},
      {"'2024-01-02 03:04:05.123456+00'::TEXT", "store_time", "text 2024-01-02 03:04:05.123456+00"},
      {"''::TEXT", "store_time", "text "},
      {"1700000000::BIGINT", "store_time", kFailed + "text: the column has type bigint"},
      {"NULL::TEXT", "store_time", kFailed + "text: the value is NULL"},
      {"NULL::TEXT", "optional_store_time", "none"},
      {"'x'::TEXT", "optional_store_time", "text x"},
      {"NOW()", "optional_store_time", kFailed + "text: the column has type OID 1184"},
  };
  for (const auto& c : cases) {
    PgRows rows = pg_testing::must(*conn, std::string("SELECT ") + c.column);
    ASSERT_EQ(rows.size(), 1) << c.column;
    EXPECT_EQ(testing::read_first_column(rows.row(0), c.read), c.expected) << c.column << " as " << c.read;
  }
}

}  // namespace row_reader_test
}  // namespace marnivole
