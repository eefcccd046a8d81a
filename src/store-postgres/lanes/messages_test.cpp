/*
 * Runs the case tables shared by the stores, then tests what depends on PostgreSQL itself: the
 * advisory locks, numbering under concurrent writers, and what an open transaction can see. Locks
 * and stored rows are examined through admin(), apart from the connection that projects, because a
 * session can always take again an advisory lock it already holds.
 */
#include "store-postgres/lanes/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store-postgres/lanes/test_support.h"

namespace marnivole {
namespace lane_messages_test {

using pg_testing::scalar;
using testing::lane_test_message;

class LaneProjectionTest : public pg_testing::LaneTest {};

// The behaviour both stores share is one table (store/lane_message_testing.h);
// the cases below it are this store's own.
TEST_F(LaneProjectionTest, SharedProjectionCases) {
  // The local variable hides the fixture's bench() even within its own initializer, so the call
  // needs this->.
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_projection_cases(bench);
}

TEST_F(LaneProjectionTest, SharedStoredValueCases) {
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_stored_value_cases(bench);
}

TEST_F(LaneProjectionTest, SharedNamespaceCases) {
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_namespace_cases(bench);
}

TEST_F(LaneProjectionTest, SharedListingCases) {
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_listing_cases(bench);
}

TEST_F(LaneProjectionTest, SharedNarrowReadCases) {
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_narrow_read_cases(bench);
}

TEST_F(LaneProjectionTest, SharedCountCases) {
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_count_cases(bench);
}

// Tests the locks from outside while the projecting transaction is still open, then again after it
// has committed.
TEST_F(LaneProjectionTest, HoldsTheInboxAndConversationLocksUntilTheTransactionEnds) {
  // For a free key the try answers 1, the unlock then answers 1, and the result is false. For a
  // key held by another session the try answers 0 and the || skips the unlock, which must run only
  // after a successful take. The lock class is the seed of the hash, so one key under two classes
  // gives two different locks.
  auto held = [&](std::string_view key, std::int64_t lock_class) {
    // Taken and let go again at once when free.
    return scalar(admin(), "SELECT pg_try_advisory_lock(hashtextextended($1, $2))::int::int8",
                  {PgParam::text(key), PgParam::int8(lock_class)}) == 0 ||
           scalar(admin(), "SELECT pg_advisory_unlock(hashtextextended($1, $2))::int::int8",
                  {PgParam::text(key), PgParam::int8(lock_class)}) != 1;
  };
  // Lock keys are database-wide: names of this test's own, so that tests on
  // other schemas running beside it never hold them.
  const std::string inbox_id = "in-" + pg_testing::random_hex();
  const std::string conversation_id = "conv-" + pg_testing::random_hex();
  // The key is spelled out here rather than built with the store's helper, so a change of its
  // format makes the test fail. The escape ends before "ns" because n is not a hex digit.
  const std::string inbox = std::string("lane-inbox\x1fns\x1f") + inbox_id;
  const std::string conversation = std::string("lane-conversation\x1fns\x1f") + conversation_id;
  auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    if (auto projected =
            uow.run(store_op::ProjectLaneMessage{.message = lane_test_message("m1", inbox_id, conversation_id)});
        !projected) {
      return projected;
    }
    EXPECT_TRUE(held(inbox, 31));
    EXPECT_TRUE(held(conversation, 32));
    EXPECT_FALSE(held(inbox, 32));  // the class is part of the lock
    EXPECT_FALSE(held(inbox + "2", 31));
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // The commit has released both locks, without any explicit unlock.
  EXPECT_FALSE(held(inbox, 31));
  EXPECT_FALSE(held(conversation, 32));
}

// Four threads project 10 messages each, 40 in one inbox and 20 in each of two conversations. If
// two inserts could read the same highest seq, the checks on distinct values below would fail.
TEST_F(LaneProjectionTest, ConcurrentProjectionsNumberWithoutGapsOrRepeats) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // One inbox; the conversation alternates, so both locks are contended.
        NewProjectedLaneMessage m = lane_test_message("t" + std::to_string(t) + "-" + std::to_string(i), "in",
                                                      i % 2 == 0 ? "even" : "odd");
        // Workers only count failures; the assertion waits until every thread has been joined,
        // since a fatal assertion would return from the worker alone.
        if (!store().run(store_op::ProjectLaneMessage{.message = m})) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(failures, 0);
  const std::string t = table("projected_lane_messages");
  // Positions 1..n per inbox and per conversation, none twice.
  EXPECT_EQ(scalar(admin(), "SELECT count(DISTINCT seq) FROM " + t), kThreads * kEach);
  // Numbering starts at 1, so 40 distinct values with a maximum of 40 leave no room for a gap.
  EXPECT_EQ(scalar(admin(), "SELECT max(seq) FROM " + t), kThreads * kEach);
  EXPECT_EQ(scalar(admin(), "SELECT count(DISTINCT (conversation_id, conversation_seq)) FROM " + t), kThreads * kEach);
  // Two conversations with positions up to 20 allow exactly 40 pairs, the number of distinct pairs
  // just checked.
  EXPECT_EQ(scalar(admin(), "SELECT max(conversation_seq) FROM " + t), kThreads * kEach / 2);
  // Each message links back to the one numbered just before it.
  EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM " + t + " a JOIN " + t +
                                " b ON b.message_id=a.prev_message_id WHERE b.seq=a.seq-1"),
            kThreads * kEach - 1);
}

class LaneListingTest : public pg_testing::LaneTest {
 protected:
  void SetUp() override {
    LaneTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this test the
    // rows would be projected on a fixture that is not ready.
    if (HasFatalFailure()) return;
    // The rows of the shared listing cases.
    pg_testing::PostgresLaneBench bench = this->bench();
    testing::project_lane_listing_rows(bench);
  }

  // Lists through the store rather than an open unit of work, so it sees committed rows only.
  std::vector<std::string> list(const LaneMessageFilter& filter, std::optional<std::string> run_id = std::nullopt) {
    return ids(store().run(store_op::ListProjectedLaneMessages{.filter = filter, .run_id = std::move(run_id)}));
  }
};

// The same filter is read on both sides of an open transaction: the writer finds "z" at once, the
// store only after the commit. The namespace of its own keeps the rows from SetUp out of the
// answers.
TEST_F(LaneListingTest, OnATransactionTheListingSeesItsOwnWrites) {
  LaneMessageFilter filter;
  filter.namespace_name = "fresh";
  NewProjectedLaneMessage m = lane_test_message("z");
  m.namespace_name = "fresh";
  auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    if (auto projected = uow.run(store_op::ProjectLaneMessage{.message = m}); !projected) return projected;
    EXPECT_EQ(ids(list_projected_lane_messages(uow.tx(), uow.tables(), filter)), std::vector<std::string>{"z"});
    EXPECT_EQ(list(filter), std::vector<std::string>{});  // not committed yet
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(list(filter), std::vector<std::string>{"z"});
}

}  // namespace lane_messages_test
}  // namespace marnivole
