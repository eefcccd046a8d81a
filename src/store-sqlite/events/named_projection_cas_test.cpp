#include "store-sqlite/events/named_projections.h"

#include <gtest/gtest.h>

#include "store-sqlite/events/test_support.h"

namespace marnivole {
namespace sqlite_projection_cas_test {

using sqlite_projection_testing::ProjectionTest;
using sqlite_projection_testing::write_of;

NamedProjectionCas cas(std::string ns, std::string key, std::optional<std::int64_t> a, std::optional<std::int64_t> m,
                       std::int64_t new_seq = 2) {
  return NamedProjectionCas{std::move(ns), std::move(key), a, m, write_of(R"({"v":2})", new_seq, new_seq)};
}

TEST_F(ProjectionTest, SingleCompareAndSwap) {
  auto run = [&](NamedProjectionCas item) { return store.run(store_op::CompareAndSwapNamedProjection{item}).value(); };
  EXPECT_TRUE(run(cas("n", "k", std::nullopt, std::nullopt, 1)));   // missing row, no expectations: insert
  EXPECT_FALSE(run(cas("n", "k", std::nullopt, std::nullopt, 5)));  // existing row, no expectations
  EXPECT_EQ(get("n", "k")->last_authoritative_seq, 1);
  EXPECT_FALSE(run(cas("n", "k", 1, 9)));            // one matches, one not
  EXPECT_FALSE(run(cas("n", "k", 1, std::nullopt)));  // one given, even though it matches
  EXPECT_FALSE(run(cas("n", "k", std::nullopt, 1)));
  EXPECT_TRUE(run(cas("n", "k", 1, 1, 2)));
  EXPECT_EQ(get("n", "k")->last_materialized_seq, 2);
  EXPECT_FALSE(run(cas("n", "missing", 1, 1)));
  // The clock is read even for a one-sided item: a clock before 1970 fails.
  manual.set_ms(-5);
  EXPECT_FALSE(store.run(store_op::CompareAndSwapNamedProjection{cas("n", "k", 2, std::nullopt)}));
}

TEST_F(ProjectionTest, MultiKeyCompareAndSwap) {
  auto run = [&](std::vector<NamedProjectionCas> items) {
    return store.run(store_op::CompareAndSwapNamedProjections{std::move(items)});
  };
  EXPECT_TRUE(run({}).value());
  // Sorted: (a, y) is written before (b, x); both inserted.
  manual.set_ms(10);
  ASSERT_TRUE(run({cas("b", "x", std::nullopt, std::nullopt, 1), cas("a", "y", std::nullopt, std::nullopt, 1)}).value());
  EXPECT_TRUE(get("a", "y") && get("b", "x"));

  // An unmet first item answers false before a later duplicate is seen.
  EXPECT_FALSE(run({cas("a", "y", 9, 9), cas("b", "x", 1, 1), cas("b", "x", 1, 1)}).value());
  // All earlier items hold and a pair repeats: the duplicate error, nothing written.
  auto duplicate = run({cas("a", "y", 1, 1), cas("b", "x", 1, 1), cas("b", "x", 1, 1)});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().display(), "transaction aborted: duplicate named projection key");
  EXPECT_EQ(get("a", "y")->last_authoritative_seq, 1);
  // A one-sided item answers false.
  EXPECT_FALSE(run({cas("a", "y", 1, 1), cas("b", "x", 1, std::nullopt)}).value());
  EXPECT_EQ(get("a", "y")->last_authoritative_seq, 1);
  // All hold.
  EXPECT_TRUE(run({cas("b", "x", 1, 1, 3), cas("a", "y", 1, 1, 3)}).value());
  EXPECT_EQ(get("a", "y")->last_authoritative_seq, 3);
  EXPECT_EQ(get("b", "x")->last_authoritative_seq, 3);
}

}  // namespace sqlite_projection_cas_test
}  // namespace marnivole
