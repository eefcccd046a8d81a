// The statement builder with either placeholder mark: the text it writes and
// the parameters it keeps (the backends' tests run the same table on their
// databases).
#include "store/dynamic_query.h"

#include <gtest/gtest.h>

#include "store/dynamic_query_testing.h"

namespace marnivole {
namespace dynamic_query_test {

template <char kMark>
void expect_cases_build() {
  for (const auto& c : testing::dynamic_query_cases<kMark>()) {
    SCOPED_TRACE(c.name);
    DynamicQuery<kMark> query{std::string(testing::kDynamicQueryBase)};
    c.build(query);
    EXPECT_EQ(query.sql(), testing::with_placeholder_mark<kMark>(c.sql));
    EXPECT_EQ(query.parameters(), c.params);
  }
}

TEST(DynamicQuery, WritesNumberedPlaceholdersAndKeepsItsParameters) {
  expect_cases_build<'?'>();
  expect_cases_build<'$'>();
}

}  // namespace dynamic_query_test
}  // namespace marnivole
