// The PostgreSQL row reader (RowReader over a PgRow) and PgQuery, on the
// test server (the statements are the shared table of
// store/dynamic_query_testing.h).
#include "store-postgres/core/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/test_support.h"
#include "store/dynamic_query_testing.h"
#include "store/row_read_cases_testing.h"

namespace marnivole {
namespace pg_query_test {

TEST(PgRowReader, ReadsColumnsInOrderAndReportsTheFirstThatCannotBeRead) {
  auto conn = pg_testing::connect(pg_testing::test_dsn());
  ASSERT_NE(conn, nullptr);
  PgRows rows = pg_testing::must(
      *conn, "SELECT 'a'::TEXT, NULL::TEXT, 7::BIGINT, -3::INTEGER, 0.5::FLOAT8, TRUE, NULL::BIGINT");
  ASSERT_EQ(rows.size(), 1);
  const PgRow row = rows.row(0);
  const testing::RowReadCase cases[] = {
      {"toinfbj", "a,null,7,-3,0.500000,true,null"},
      {"ssssss", ""},
      {"sssnssj", "-3,null"},  // an INTEGER is widened with its sign
      {"i", "error: PostgreSQL operation failed: cannot read column 0 as bigint: the column has type text"},
      {"tt", "error: PostgreSQL operation failed: cannot read column 1 as text: the value is NULL"},
      // The first failure stays the error: later columns fail as well.
      {"tttt", "error: PostgreSQL operation failed: cannot read column 1 as text: the value is NULL"},
      {"toii", "error: PostgreSQL operation failed: cannot read column 3 as bigint: the column has type integer"},
  };
  testing::expect_row_reads(row, cases);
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

// How a parameter goes to libpq: "text x", "bigint 2", "null text", ...
std::string described(const PgParam& param) {
  const std::string type = param.type() == pg_type::kText ? "text" : param.type() == pg_type::kInt8 ? "bigint" : "other";
  if (param.is_null()) return "null " + type;
  if (!param.binary()) return type + " " + std::string(param.text_value());
  // A binary BIGINT: eight bytes, most significant first.
  std::uint64_t bits = 0;
  for (int i = 0; i < param.binary_size(); ++i) bits = (bits << 8) | static_cast<unsigned char>(param.binary_data()[i]);
  return type + " " + std::to_string(static_cast<std::int64_t>(bits));
}

TEST(PgQuery, RunsTheSharedStatementsWithTypedParameters) {
  auto conn = pg_testing::connect(pg_testing::test_dsn());
  ASSERT_NE(conn, nullptr);
  pg_testing::must(*conn, "CREATE TEMP TABLE t(a TEXT, b BIGINT, v TEXT)");
  pg_testing::must(*conn, "INSERT INTO t VALUES " + std::string(testing::kDynamicQueryRows));
  for (const auto& c : testing::dynamic_query_cases<'$'>()) {
    SCOPED_TRACE(c.name);
    PgQuery query{std::string(testing::kDynamicQueryBase)};
    c.build(query);
    EXPECT_EQ(query.sql(), testing::with_placeholder_mark<'$'>(c.sql));
    // Texts bind as TEXT, integers as BIGINT, an absent value as a NULL of
    // its type.
    std::vector<std::string> expected;
    for (const QueryParam& p : c.params) {
      switch (p.kind) {
        case QueryParam::Kind::kText:
          expected.push_back("text " + p.text);
          break;
        case QueryParam::Kind::kInteger:
          expected.push_back("bigint " + std::to_string(p.number));
          break;
        case QueryParam::Kind::kAbsentText:
          expected.push_back("null text");
          break;
        case QueryParam::Kind::kAbsentInteger:
          expected.push_back("null bigint");
          break;
      }
    }
    std::vector<std::string> bound;
    for (const PgParam& p : query.params()) bound.push_back(described(p));
    EXPECT_EQ(bound, expected);
    EXPECT_EQ(values_of(*conn, query), c.values);
  }
}

}  // namespace pg_query_test
}  // namespace marnivole
