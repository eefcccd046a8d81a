// The PostgreSQL row reader (RowReader over a PgRow) and PgQuery, on the
// test server.
#include "store-postgres/core/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace pg_query_test {

// Reads the row with reads, one letter per call: t text, o optional_text,
// i int64, j optional_int64, n int4, f float8, b boolean, s skip. Answers
// the values read (NULL as "null") or the reader's error.
std::string read_row(const PgRow& row, std::string_view reads) {
  RowReader read(row);
  std::vector<std::string> seen;
  for (char kind : reads) {
    std::string text;
    std::optional<std::string> optional_text;
    std::int64_t number = -1;
    std::optional<std::int64_t> optional_number;
    double real = -1;
    bool flag = false;
    switch (kind) {
      case 't':
        read.text(text);
        seen.push_back(text);
        break;
      case 'o':
        read.optional_text(optional_text);
        seen.push_back(optional_text.value_or("null"));
        break;
      case 'i':
        read.int64(number);
        seen.push_back(std::to_string(number));
        break;
      case 'j':
        read.optional_int64(optional_number);
        seen.push_back(optional_number ? std::to_string(*optional_number) : "null");
        break;
      case 'n':
        read.int4(number);
        seen.push_back(std::to_string(number));
        break;
      case 'f':
        read.float8(real);
        seen.push_back(std::to_string(real));
        break;
      case 'b':
        read.boolean(flag);
        seen.push_back(flag ? "true" : "false");
        break;
      default:
        read.skip();
        break;
    }
  }
  if (read.failed()) return "error: " + read.take_error().display();
  std::string out;
  for (const std::string& value : seen) out += (out.empty() ? "" : ",") + value;
  return out;
}

TEST(PgRowReader, ReadsColumnsInOrderAndReportsTheFirstThatCannotBeRead) {
  auto conn = pg_testing::connect(pg_testing::test_dsn());
  ASSERT_NE(conn, nullptr);
  PgRows rows = pg_testing::must(
      *conn, "SELECT 'a'::TEXT, NULL::TEXT, 7::BIGINT, -3::INTEGER, 0.5::FLOAT8, TRUE, NULL::BIGINT");
  ASSERT_EQ(rows.size(), 1);
  const PgRow row = rows.row(0);
  const struct {
    const char* reads;
    std::string expected;
  } cases[] = {
      {"toinfbj", "a,null,7,-3,0.500000,true,null"},
      {"ssssss", ""},
      {"sssnssj", "-3,null"},  // an INTEGER is widened with its sign
      {"i", "error: PostgreSQL operation failed: cannot read column 0 as bigint: the column has type text"},
      {"tt", "error: PostgreSQL operation failed: cannot read column 1 as text: the value is NULL"},
      // The first failure stays the error: later columns fail as well.
      {"tttt", "error: PostgreSQL operation failed: cannot read column 1 as text: the value is NULL"},
      {"toii", "error: PostgreSQL operation failed: cannot read column 3 as bigint: the column has type integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reads);
    EXPECT_EQ(read_row(row, c.reads), c.expected);
  }
  // A reader may start at a later column, and read texts as views.
  RowReader from_first(row, 0);
  std::string_view view;
  std::optional<std::string_view> absent = "set";
  from_first.text(view);
  from_first.optional_text(absent);
  ASSERT_FALSE(from_first.failed());
  EXPECT_EQ(view, "a");
  EXPECT_EQ(absent, std::nullopt);
}

// The texts of the single column of the query's rows.
std::vector<std::string> values_of(PgConnection& conn, const PgQuery& query) {
  auto rows = conn.query(query.sql(), query.params());
  if (!rows) {
    ADD_FAILURE() << query.sql() << ": " << rows.error().display();
    return {};
  }
  std::vector<std::string> values;
  for (int i = 0; i < rows->size(); ++i) values.emplace_back(rows->row(i).text(0).value());
  return values;
}

TEST(PgQuery, NumbersItsPlaceholdersAndBindsWhatItOwns) {
  auto conn = pg_testing::connect(pg_testing::test_dsn());
  ASSERT_NE(conn, nullptr);
  constexpr const char* kRows = "SELECT v FROM (VALUES ('x', 1::BIGINT, 'x1'), ('x', NULL, 'x-'), ('x', 2, 'x2'), "
                                "('y', 1, 'y1')) AS t(a, b, v)";

  PgQuery none(kRows);
  none.append(" ORDER BY v LIMIT ");
  none.param(std::int64_t{2});
  EXPECT_EQ(none.sql(), std::string(kRows) + " ORDER BY v LIMIT $1");
  EXPECT_EQ(values_of(*conn, none), (std::vector<std::string>{"x-", "x1"}));

  PgQuery some(kRows);
  some.where("a = ", std::string("x"));  // a temporary: the query keeps its own copy
  some.where("b IS NOT DISTINCT FROM ", std::optional<std::int64_t>());
  some.append(" ORDER BY v");
  EXPECT_EQ(some.sql(), std::string(kRows) + " WHERE a = $1 AND b IS NOT DISTINCT FROM $2 ORDER BY v");
  EXPECT_EQ(values_of(*conn, some), (std::vector<std::string>{"x-"}));

  // bind() numbers a parameter that the text names itself; an absent text
  // is a NULL TEXT.
  PgQuery named(std::string(kRows) + " WHERE b = $2 AND a = $1 AND $3::TEXT IS NULL");
  EXPECT_EQ(named.bind(std::optional<std::string>("y")), 1u);
  EXPECT_EQ(named.bind(std::int64_t{1}), 2u);
  EXPECT_EQ(named.bind(std::optional<std::string>()), 3u);
  named.append(" AND v <> ");
  named.param("z");
  EXPECT_EQ(named.sql(), std::string(kRows) + " WHERE b = $2 AND a = $1 AND $3::TEXT IS NULL AND v <> $4");
  EXPECT_EQ(values_of(*conn, named), (std::vector<std::string>{"y1"}));
}

}  // namespace pg_query_test
}  // namespace marnivole
