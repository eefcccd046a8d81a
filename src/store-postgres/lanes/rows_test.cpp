/*
 * Checks that the two column lists agree and that lane_from_row() reads by position. The plain
 * list is split into its expressions, altered where a case needs it, joined again and run as a
 * real SELECT over a stored message, so the server supplies the column types and NULLs that the
 * reader meets. The error texts are compared in full, so they are part of what the tests hold
 * fixed.
 */
#include "store-postgres/lanes/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store-postgres/lanes/test_support.h"

namespace marnivole {
namespace lane_rows_test {

using pg_testing::must;
using testing::lane_test_message;

// The 25 column expressions of the plain list.
std::vector<std::string> lane_columns() {
  std::vector<std::string> columns;
  std::string current;
  for (char c : kLaneMessageColumns) {
    // Splitting at each comma works because no expression in the list contains one;
    // lease_until::TEXT stays whole. An expression with a comma inside, such as a two-argument
    // function call, would be cut in two and shift the positions after it.
    if (c == ',') {
      columns.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last expression has no comma after it, so the loop leaves it in current.
  columns.push_back(current);
  return columns;
}

std::string joined(const std::vector<std::string>& columns) {
  std::string out;
  for (const std::string& c : columns) out += (out.empty() ? "" : ",") + c;
  return out;
}

TEST(LaneColumns, TheAliasedListIsThePlainOneUnderX) {
  const std::vector<std::string> columns = lane_columns();
  ASSERT_EQ(columns.size(), 25u);
  std::vector<std::string> aliased;
  for (const std::string& c : columns) aliased.push_back("x." + c);
  EXPECT_EQ(joined(aliased), kAliasedLaneMessageColumns);
}

class LaneRowsTest : public pg_testing::LaneTest {
 protected:
  // The columns go into the SQL as they are, so a test can pass casts and literals; the id is
  // bound as $1.
  PgRows select(const std::string& columns, std::string_view id = "m1") {
    return must(admin(), "SELECT " + columns + " FROM " + table("projected_lane_messages") + " WHERE message_id=$1",
                {PgParam::text(id)});
  }
};

// The values every store reads back alike are the shared table
// (store/lane_message_testing.h); here the server's own text of a lease.
TEST_F(LaneRowsTest, SharedReadBackCases) {
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_read_back_cases(bench);
}

TEST_F(LaneRowsTest, ReadsEveryColumnAsStored) {
  project(lane_test_message("m1"));
  set("m1", "lease_until='2024-01-02 03:04:05.123456+00'");
  // The expected text is asked of the server because its rendering of a timestamp depends on
  // session settings such as the time zone. The std::string copy is made while the temporary
  // result still lives, since text() returns a view into it.
  const std::string server_text =
      std::string(*select("lease_until::TEXT").row(0).text(0));  // the server's own rendering
  ProjectedLaneMessage leased = get("m1");
  ASSERT_TRUE(leased.lease_until.has_value());
  EXPECT_EQ(leased.lease_until, StoreTime::text(server_text));

  // Columns after position 24 are not read.
  PgRows plain = select(std::string(kLaneMessageColumns));
  PgRows longer = select(std::string(kLaneMessageColumns) + ",lease_until>=NOW(),42");
  auto a = lane_from_row(plain.row(0));
  auto b = lane_from_row(longer.row(0));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->message_id, "m1");
  EXPECT_EQ(a->seq, 1);
}

TEST_F(LaneRowsTest, TheFirstUnreadableColumnFailsTheRead) {
  project(lane_test_message("m1"));
  struct Case {
    std::vector<std::pair<int, std::string>> replaced;
    std::string error;
  };
  // Each case swaps expressions at given positions and names the error expected. The typed NULLs
  // pass the type check and fail as NULL, while the uncast lease_until fails on its type, reported
  // by OID because type_name() has no word for it.
  const std::vector<Case> cases = {
      {{{9, "seq::INTEGER"}}, "cannot read column 9 as bigint: the column has type integer"},
      {{{13, "retry_count::BIGINT"}}, "cannot read column 13 as integer: the column has type bigint"},
      {{{12, "lease_until"}}, "cannot read column 12 as text: the column has type OID 1184"},
      {{{8, "NULL::TEXT"}}, "cannot read column 8 as text: the value is NULL"},
      {{{15, "NULL::BIGINT"}}, "cannot read column 15 as bigint: the value is NULL"},
      {{{20, "1::BIGINT"}}, "cannot read column 20 as text: the column has type bigint"},
      // In position order, the first failure decides.
      {{{14, "'x'::TEXT"}, {3, "3::BIGINT"}}, "cannot read column 3 as text: the column has type bigint"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> columns = lane_columns();
    for (const auto& [position, expression] : c.replaced) columns[position] = expression;
    PgRows rows = select(joined(columns));
    auto read = lane_from_row(rows.row(0));
    ASSERT_FALSE(read.has_value()) << c.error;
    EXPECT_EQ(read.error().display(), "PostgreSQL operation failed: " + c.error);
  }
  // A row with fewer than 25 columns.
  std::vector<std::string> short_row = lane_columns();
  // Without the last expression the row has positions 0 to 23, so the read of column 24 is the one
  // that fails.
  short_row.pop_back();
  PgRows rows = select(joined(short_row));
  auto read = lane_from_row(rows.row(0));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(),
            "PostgreSQL operation failed: cannot read column 24 as text: the result has no such column");
}

}  // namespace lane_rows_test
}  // namespace marnivole
