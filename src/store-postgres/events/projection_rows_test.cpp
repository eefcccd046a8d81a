/*
 * Checks projection_from_row against a real table: round_trip inserts a row with a chosen payload
 * and schema version, selects it with kProjectionColumns and decodes it. The tests cover the
 * column order, the kinds of payload error, the nesting limit and a column of the wrong type. The
 * last one skips round_trip and selects literals, since the table couldn't hold that type.
 */
#include "store-postgres/events/projection_rows.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace projection_rows_test {

using pg_testing::must;

class ProjectionRowsTest : public pg_testing::PgStoreTest {
 protected:
  // Stores a row by hand and reads it back through projection_from_row.
  DatabaseResult<NamedProjection> round_trip(const std::string& payload_json, std::int32_t schema_version = 1) {
    // Gives each call its own key, so the query below finds one row. GoogleTest builds a new
    // fixture for each test, so the first key is k1 in each.
    const std::string key = "k" + std::to_string(++rows_);
    // The two sequences differ (7 and 6) so that a reader swapping those columns fails the test.
    must(admin(),
         "INSERT INTO " + table("named_projections") +
             " (namespace, key, payload_json, last_authoritative_seq, last_materialized_seq, "
             "projection_schema_version, materialization_status, updated_at_ms) VALUES ('ns', $1, $2, 7, 6, $3, "
             "'ready', 1700000000000)",
         {PgParam::text(key), PgParam::text(payload_json), PgParam::int4(schema_version)});
    auto rows = admin().query_one(
        compose_sql("SELECT {} FROM {} WHERE namespace = 'ns' AND key = $1", {kProjectionColumns, table("named_projections")}),
        {PgParam::text(key)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    return projection_from_row(rows->row(0));
  }
  int rows_ = 0;
};

TEST_F(ProjectionRowsTest, ReadsEveryColumnInOrder) {
  auto projection = round_trip(R"({"b":{"y":1,"x":2},"a":[true,null]})", -5);
  ASSERT_TRUE(projection.has_value()) << projection.error().display();
  EXPECT_EQ(projection->namespace_name, "ns");
  EXPECT_EQ(projection->key, "k1");
  EXPECT_EQ(JsonValue(projection->payload), *parse_json(R"({"b":{"y":1,"x":2},"a":[true,null]})"));
  // The stored text has b before a, so a reader that sorted the keys would put a first.
  EXPECT_EQ(projection->payload.begin()->key, "b");  // the stored order
  EXPECT_EQ(projection->last_authoritative_seq, 7);
  EXPECT_EQ(projection->last_materialized_seq, 6);
  EXPECT_EQ(projection->projection_schema_version, -5);
  EXPECT_EQ(projection->materialization_status, "ready");
  EXPECT_EQ(projection->updated_at_ms, 1700000000000);

  // The extremes and -1 show that widening keeps the sign; -1 widened as unsigned would read as
  // 4294967295.
  for (std::int32_t version : {INT_MIN, INT_MAX, -1}) {
    auto extreme = round_trip("{}", version);
    ASSERT_TRUE(extreme.has_value());
    EXPECT_EQ(extreme->projection_schema_version, version);
    EXPECT_TRUE(extreme->payload.empty());
  }
}

TEST_F(ProjectionRowsTest, PayloadsThatAreNoObjectOrNoJson) {
  const std::string kNotObject = "PostgreSQL operation failed: named projection payload must deserialize to an object";
  for (const std::string_view payload : {"[1]", "\"text\"", "null", "3"}) {
    auto projection = round_trip(std::string(payload));
    ASSERT_FALSE(projection.has_value()) << payload;
    EXPECT_EQ(projection.error().display(), kNotObject);
  }
  // "{}x" begins with a complete object and fails only because of the text after it.
  for (const std::string_view payload : {"", "{", "{}x", "not json"}) {
    auto projection = round_trip(std::string(payload));
    ASSERT_FALSE(projection.has_value()) << payload;
    ASSERT_NE(projection.error().get<DatabaseError::InvalidPayload>(), nullptr) << payload;
    EXPECT_TRUE(projection.error().display().starts_with("event payload is not valid JSON: "));
  }
}

TEST_F(ProjectionRowsTest, NestingDepthLimit) {
  auto nested = [](int levels) {
    // an object, then arrays inside it: `levels` containers in all
    std::string text = "{\"a\":";
    // The object is one level and the arrays are the other levels - 1: nested(3) gives {"a":[[]]}.
    text.append(static_cast<std::size_t>(levels - 1), '[');
    text.append(static_cast<std::size_t>(levels - 1), ']');
    return text + "}";
  };
  EXPECT_TRUE(round_trip(nested(127)).has_value());
  auto too_deep = round_trip(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().get<DatabaseError::InvalidPayload>(), nullptr);
}

TEST_F(ProjectionRowsTest, AColumnOfAnotherTypeIsRefused) {
  // Only the sixth value, 3::bigint, differs from the types the reader expects. Columns count from
  // 0, so the error names column 5.
  auto rows = admin().query_one(
      "SELECT 'ns'::text, 'k'::text, '{}'::text, 1::bigint, 2::bigint, 3::bigint, 'ready'::text, 4::bigint");
  ASSERT_TRUE(rows.has_value());
  auto projection = projection_from_row(rows->row(0));
  ASSERT_FALSE(projection.has_value());
  EXPECT_EQ(projection.error().display(),
            "PostgreSQL operation failed: cannot read column 5 as integer: the column has type bigint");
}

}  // namespace projection_rows_test
}  // namespace marnivole
