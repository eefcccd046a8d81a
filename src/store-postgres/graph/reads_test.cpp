/*
 * Compares the SQL text and the parameter values that the two statement builders produce, without
 * a server. The expected texts fix the parameter numbering, so a change in the order in which a
 * builder adds its values shows up here.
 */
#include "store-postgres/graph/reads.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/json_reader.h"

namespace marnivole {
namespace graph_reads_test {

// The text must be a JSON object, because the parse result is used unchecked.
MetadataFilter filter_of(std::string_view text) { return metadata_filter_from_object(parse_json(text)->as_object()); }

// The texts of the statement's parameters (all are texts).
std::vector<std::string> texts_of(const PgQuery& query) {
  std::vector<std::string> texts;
  for (const PgParam& param : query.params()) texts.emplace_back(param.text_value());
  return texts;
}

const Tables& tables() {
  // Built once and shared by the tests; its schema name is the \"s\" in the expected SQL.
  static const Tables t = *Tables::create("s");
  return t;
}

TEST(GraphReadStatements, RecordsWorkedExample) {
  // Each scope or filter condition takes two parameters, a key and a JSON value. Two scope parts
  // and two filter keys use $1 to $8, the ids $9 and $10, and the limit $11.
  GraphProjectionRead read{GraphScope{"team", "w1", {}}, "vtm_nodes", std::vector<std::string>{"b", "a"},
                           filter_of(R"({"kind":3,"color":"red"})"), 10};
  auto statement = graph_records_statement(tables(), read);
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(statement->has_value());
  EXPECT_EQ((*statement)->sql(),
            "SELECT id, document, metadata::TEXT, embedding::TEXT FROM \"s\".\"vtm_nodes\" WHERE "
            "metadata -> $1::TEXT = $2::JSONB AND metadata -> $3::TEXT = $4::JSONB AND "
            "metadata -> $5::TEXT = $6::JSONB AND metadata -> $7::TEXT = $8::JSONB AND id IN ($9, $10) "
            "ORDER BY id ASC LIMIT $11::TEXT::BIGINT");
  // The filter keys come out sorted, color before kind, while the ids keep the caller's order.
  // Values are JSON text, so "team" keeps its quotes and 3 has none.
  EXPECT_EQ(texts_of(**statement), (std::vector<std::string>{"namespace", "\"team\"", "workspace_id", "\"w1\"", "color",
                                                            "\"red\"", "kind", "3", "b", "a", "10"}));

  // No ids: no condition; an empty list: no statement; the limit capped.
  read.ids.reset();
  // 2^64-1 does not fit a BIGINT.
  read.limit = std::numeric_limits<std::uint64_t>::max();
  statement = graph_records_statement(tables(), read);
  EXPECT_EQ((*statement)->sql().find("id IN"), std::string::npos);
  EXPECT_EQ(texts_of(**statement).back(), "9223372036854775807");
  read.ids = std::vector<std::string>{};
  statement = graph_records_statement(tables(), read);
  ASSERT_TRUE(statement.has_value());
  EXPECT_FALSE(statement->has_value());
}

TEST(GraphReadStatements, VectorWorkedExample) {
  // A scope with only a namespace takes $1 and $2, so the vector is $3 even though it is written
  // first. 1.0 and 0.5 appear in the literal in their shortest form.
  auto statement = graph_vector_statement(
      tables(), GraphProjectionVectorQuery{GraphScope{"team", {}, {}}, "vtm_nodes", std::vector<float>{1.0f, 0.5f}, 5,
                                           MetadataFilter(), DistanceMetric::L2, 2});
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(statement->sql(),
            "SELECT id, document, metadata::TEXT, embedding::TEXT, embedding <-> $3::vector AS distance FROM "
            "\"s\".\"vtm_nodes\" WHERE embedding IS NOT NULL AND metadata -> $1::TEXT = $2::JSONB "
            "ORDER BY distance ASC, id ASC LIMIT $4::TEXT::BIGINT");
  EXPECT_EQ(texts_of(*statement), (std::vector<std::string>{"namespace", "\"team\"", "[1,0.5]", "5"}));
  // L2 is covered above; for the other metrics only the operator differs, so a search for that
  // fragment is enough.
  for (auto [metric, op] : {std::pair{DistanceMetric::Cosine, "<=>"}, std::pair{DistanceMetric::Ip, "<#>"}}) {
    auto other = graph_vector_statement(
        tables(), GraphProjectionVectorQuery{GraphScope{"team", {}, {}}, "t", std::vector<float>{1.0f}, 5,
                                             MetadataFilter(), metric, 1});
    EXPECT_NE(other->sql().find(std::string("embedding ") + op + " $3::vector"), std::string::npos) << other->sql();
  }
}

}  // namespace graph_reads_test
}  // namespace marnivole
