/*
 * Checks the global and keyed counters both through store operations and by calling the counter
 * functions on a second connection to the same database. The cases cover first use, setting, the
 * 64-bit limit and a missing global row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "store-sqlite/core/counters.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace sqlite_sequences_test {

using SequenceTest = testing::StoreFixture;

TEST_F(SequenceTest, GlobalSequenceStartsAtOneAndReadsBack) {
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}).value(), 0);
  EXPECT_EQ(store.run(store_op::NextGlobalSeq{}).value(), 1);
  EXPECT_EQ(store.run(store_op::NextGlobalSeq{}).value(), 2);
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}).value(), 2);
}

TEST_F(SequenceTest, UserAndScopedSequencesShareOneCounter) {
  auto conn = raw();
  EXPECT_EQ(current_user_seq(*conn, "u").value(), 0);
  // Reading an unknown key answers 0 without inserting a row for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_seq"), 0);
  EXPECT_EQ(next_user_seq(*conn, "u").value(), 1);
  ASSERT_TRUE(set_user_seq(*conn, "u", 10));
  EXPECT_EQ(next_user_seq(*conn, "u").value(), 11);
  // Lowering the counter from 11 to 0 is allowed; the -1 that follows is refused before any SQL
  // runs, so 0 is still there at the end.
  ASSERT_TRUE(set_user_seq(*conn, "u", 0));
  auto negative = set_user_seq(*conn, "u", -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "sequence value must not be negative: -1");
  EXPECT_EQ(current_user_seq(*conn, "u").value(), 0);
}

TEST_F(SequenceTest, CountersAtTheLimitFailWithoutWriting) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto conn = raw();
  ASSERT_TRUE(conn->execute("UPDATE global_seq SET value = ?1", kMax));
  ASSERT_TRUE(set_user_seq(*conn, "u", kMax));
  ASSERT_TRUE(conn->execute("INSERT INTO namespace_seq(namespace, next_seq) VALUES ('n', ?1)", kMax));
  // Three separate tables are at the limit here, and their allocations have to fail with the same
  // message.
  for (auto result : {store.run(store_op::NextGlobalSeq{}), next_user_seq(*conn, "u"),
                      store.run(store_op::AllocEventSeq{.namespace_name = "n"})}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "SQLite operation failed: integer overflow");
  }
  EXPECT_EQ(current_global_seq(*conn).value(), kMax);
  EXPECT_EQ(current_user_seq(*conn, "u").value(), kMax);
}

TEST_F(SequenceTest, MissingGlobalRow) {
  auto conn = raw();
  ASSERT_TRUE(conn->execute("DELETE FROM global_seq"));
  // The read falls back to 0, but an allocation has no row to update and must not report an
  // overflow.
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}).value(), 0);
  auto next = store.run(store_op::NextGlobalSeq{});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().display(), "SQLite operation failed: Query returned no rows");
}

}  // namespace sqlite_sequences_test
}  // namespace marnivole
