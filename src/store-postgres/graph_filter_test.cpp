/*
 * Checks the generated condition text and the parameter list together, since each placeholder
 * number has to point at the right value. The cases cover an ordinary scope, the legacy default
 * scope with a shifted first parameter, and values full of quotes.
 */
#include "store-postgres/graph_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"

namespace marnivole {
namespace graph_filter_test {

// Expects valid JSON holding an object, as the parse result is dereferenced unchecked.
MetadataFilter filter_of(std::string_view text) { return metadata_filter_from_object(parse_json(text)->as_object()); }

TEST(GraphFilter, ScopeThenFilterKeysInByteOrderEachAKeyAndAValueParameter) {
  // The filter names kind before color, yet color takes $5 and $6 and kind $7 and $8. The number 3
  // is bound as the text 3, the string red with its JSON quotes.
  auto filter = graph_filter_sql(GraphScope{"team", "w1", {}}, filter_of(R"({"kind":3,"color":"red"})"), 1);
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->where,
            "metadata -> $1::TEXT = $2::JSONB AND metadata -> $3::TEXT = $4::JSONB AND "
            "metadata -> $5::TEXT = $6::JSONB AND metadata -> $7::TEXT = $8::JSONB");
  EXPECT_EQ(filter->params, (std::vector<std::string>{"namespace", R"("team")", "workspace_id", R"("w1")", "color",
                                                      R"("red")", "kind", "3"}));
}

TEST(GraphFilter, TheLegacyDefaultScopeAlsoTakesRowsWithoutScopeKeys) {
  // Numbering starts at 3, as for a statement that already uses $1 and $2; params still starts at
  // index 0, so $3 is params[0].
  auto filter = graph_filter_sql(GraphScope{"default", {}, {}}, filter_of(R"({"a":{"y":1,"x":[1.0,null]}})"), 3,
                                 "target.metadata");
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->where,
            "(target.metadata -> $3::TEXT = $4::JSONB OR (NOT (target.metadata ? 'namespace') AND NOT "
            "(target.metadata ? 'workspace_id') AND NOT (target.metadata ? 'graph_space'))) AND "
            "target.metadata -> $5::TEXT = $6::JSONB");
  // The nested object keeps y before x, and 1.0 is not shortened to 1.
  EXPECT_EQ(filter->params, (std::vector<std::string>{"namespace", R"("default")", "a", R"({"y":1,"x":[1.0,null]})"}));

  // Only the exact legacy scope is wrapped.
  for (const GraphScope& other : {GraphScope{"default", "w", {}}, GraphScope{"default", {}, ""}}) {
    // An empty graph space still counts as given, so this scope gets two plain conditions and no
    // legacy branch.
    auto plain = graph_filter_sql(other, MetadataFilter(), 1);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->where, "metadata -> $1::TEXT = $2::JSONB AND metadata -> $3::TEXT = $4::JSONB");
  }
  EXPECT_EQ(graph_filter_sql(GraphScope{}, MetadataFilter(), 1).error().display(), "namespace must not be empty");
}

TEST(GraphFilter, ValuesAreBoundAsTheirCompactJson) {
  auto filter = graph_filter_sql(GraphScope{"it's", {}, {}}, filter_of(R"({"q":"O'Brien \\ \"x\" \u00e9"})"), 1);
  ASSERT_TRUE(filter.has_value());
  // Holds because this scope is not the legacy default, whose condition contains quoted key names
  // of its own.
  EXPECT_EQ(filter->where.find('\''), std::string::npos);  // nothing quoted into the text
  EXPECT_EQ(filter->params[1], R"("it's")");
  EXPECT_EQ(filter->params[3], "\"O'Brien \\\\ \\\"x\\\" \xc3\xa9\"");
}

}  // namespace graph_filter_test
}  // namespace marnivole
