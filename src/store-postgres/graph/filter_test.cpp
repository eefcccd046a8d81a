/*
 * Pins the exact SQL text and bound parameters that append_graph_filter produces, without a
 * database. The cases cover the order of conditions, parameter numbering after earlier binds, the
 * wrapped legacy scope, the refused empty namespace and the JSON form of values.
 */
#include "store-postgres/graph/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"

namespace marnivole {
namespace graph_filter_test {

// The parse result is used unchecked, so text must be a valid JSON object.
MetadataFilter filter_of(std::string_view text) { return metadata_filter_from_object(parse_json(text)->as_object()); }

// The texts of the query's parameters from the first'th on.
std::vector<std::string> texts_of(const PgQuery& query, std::size_t first = 0) {
  std::vector<std::string> texts;
  const std::vector<PgParam> params = query.params();
  for (std::size_t i = first; i < params.size(); ++i) texts.emplace_back(params[i].text_value());
  return texts;
}

TEST(GraphFilter, ScopeThenFilterKeysInByteOrderEachAKeyAndAValueParameter) {
  PgQuery query;
  // The filter is written with kind before color, yet color takes $5 and kind $7, because entries
  // go in key order.
  ASSERT_TRUE(append_graph_filter(query, GraphScope{"team", "w1", {}}, filter_of(R"({"kind":3,"color":"red"})")));
  EXPECT_EQ(query.sql(),
            "metadata -> $1::TEXT = $2::JSONB AND metadata -> $3::TEXT = $4::JSONB AND "
            "metadata -> $5::TEXT = $6::JSONB AND metadata -> $7::TEXT = $8::JSONB");
  EXPECT_EQ(texts_of(query), (std::vector<std::string>{"namespace", R"("team")", "workspace_id", R"("w1")", "color",
                                                       R"("red")", "kind", "3"}));
}

TEST(GraphFilter, TheLegacyDefaultScopeAlsoTakesRowsWithoutScopeKeys) {
  // Two parameters ahead: the conditions' numbers follow them.
  PgQuery query;
  // With $1 and $2 taken, the namespace condition uses $3 and $4 and the filter's entry $5 and $6.
  query.bind("first");
  query.bind("second");
  ASSERT_TRUE(append_graph_filter(query, GraphScope{"default", {}, {}}, filter_of(R"({"a":{"y":1,"x":[1.0,null]}})"),
                                  "target.metadata"));
  EXPECT_EQ(query.sql(),
            "(target.metadata -> $3::TEXT = $4::JSONB OR (NOT (target.metadata ? 'namespace') AND NOT "
            "(target.metadata ? 'workspace_id') AND NOT (target.metadata ? 'graph_space'))) AND "
            "target.metadata -> $5::TEXT = $6::JSONB");
  EXPECT_EQ(texts_of(query, 2),
            (std::vector<std::string>{"namespace", R"("default")", "a", R"({"y":1,"x":[1.0,null]})"}));

  // Only the exact legacy scope is wrapped.
  for (const GraphScope& other : {GraphScope{"default", "w", {}}, GraphScope{"default", {}, ""}}) {
    PgQuery plain;
    ASSERT_TRUE(append_graph_filter(plain, other, MetadataFilter()));
    // An empty graph space that is set still counts as a pair, so the second scope also gives two
    // conditions and no wrapping.
    EXPECT_EQ(plain.sql(), "metadata -> $1::TEXT = $2::JSONB AND metadata -> $3::TEXT = $4::JSONB");
  }
  PgQuery refused;
  EXPECT_EQ(append_graph_filter(refused, GraphScope{}, MetadataFilter()).error().display(),
            "namespace must not be empty");
  EXPECT_EQ(refused.sql(), "");
}

TEST(GraphFilter, ValuesAreBoundAsTheirCompactJson) {
  PgQuery query;
  ASSERT_TRUE(append_graph_filter(query, GraphScope{"it's", {}, {}}, filter_of(R"({"q":"O'Brien \\ \"x\" \u00e9"})")));
  // Both the namespace and the filter value contain an apostrophe. The scope must not be the
  // legacy one here, whose own SQL text has quotes.
  EXPECT_EQ(query.sql().find('\''), std::string::npos);  // nothing quoted into the text
  EXPECT_EQ(texts_of(query)[1], R"("it's")");
  EXPECT_EQ(texts_of(query)[3], "\"O'Brien \\\\ \\\"x\\\" \xc3\xa9\"");
}

}  // namespace graph_filter_test
}  // namespace marnivole
