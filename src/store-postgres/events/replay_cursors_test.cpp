/*
 * Tests reading, overwriting and strictly advancing replay cursors through the store, and counts
 * table rows directly to see what was written. The strict advance tests first append events,
 * because a target past the end of the log is refused. Two tests use threads: one shows that a
 * refused advance still holds its lock, the other that racing advances end at the highest accepted
 * target.
 */
#include "store-postgres/events/replay_cursors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store-postgres/core/test_support.h"
#include "store/replay_cursor_testing.h"

namespace marnivole {
namespace replay_cursors_test {

using pg_testing::must;
using pg_testing::scalar;

class ReplayCursorTest : public pg_testing::PgStoreTest {
 protected:
  // Gives each event a distinct name such as ns-1, ns-2. A failed ASSERT here leaves only this
  // helper; the calling test goes on.
  void append_many(const std::string& ns, int count) {
    for (int i = 1; i <= count; ++i) {
      auto appended = store().run(store_op::RawAppend{ns, ns + "-" + std::to_string(i), "k", "i", "ADD", "{}"});
      ASSERT_TRUE(appended.has_value());
    }
  }
  DatabaseResult<ReplayCursor> advance(const std::string& ns, const std::string& consumer, std::int64_t target) {
    return store().run(store_op::StrictCursorAdvance{ns, consumer, target});
  }
  DatabaseResult<ReplayCursor> set(const std::string& ns, const std::string& consumer, std::int64_t value) {
    return store().run(store_op::LegacyCursorSet{ns, consumer, value});
  }
  std::int64_t position(const std::string& ns, const std::string& consumer) {
    return store().run(store_op::CursorGet{ns, consumer}).value().last_seq;
  }
  // Counts the cursors of every namespace and consumer, so a stray row shows up in any test that
  // checks it.
  std::int64_t rows() { return scalar(admin(), "SELECT count(*) FROM " + table("replay_cursors")); }
};

TEST_F(ReplayCursorTest, ReadAndUncheckedSet) {
  auto none = store().run(store_op::CursorGet{"ns", "c"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (ReplayCursor{"ns", "c", 0}));
  // The read above reported position 0 without inserting a row.
  EXPECT_EQ(rows(), 0);
  append_many("ns", 3);
  // Below, negative and beyond the latest event alike.
  for (std::int64_t value : {2, -4, 99, 1}) {
    auto written = set("ns", "c", value);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, (ReplayCursor{"ns", "c", value}));
    EXPECT_EQ(position("ns", "c"), value);
  }
  // The four writes shared one namespace and consumer, so they updated a single row.
  EXPECT_EQ(rows(), 1);
  // An empty consumer is a cursor of its own.
  EXPECT_EQ(set("ns", "", 3)->consumer, "");
  EXPECT_EQ(position("ns", ""), 3);
  EXPECT_EQ(position("ns", "c"), 1);
}

TEST_F(ReplayCursorTest, StrictAdvanceCases) {
  // The lambda gives the shared cases this backend's row count.
  testing::run_strict_advance_cases(store(), [this] { return rows(); });
}

TEST_F(ReplayCursorTest, AdvancingToTheSamePositionRenewsTheRow) {
  append_many("ns", 1);
  ASSERT_TRUE(advance("ns", "c", 1).has_value());
  // Converts the timestamp to whole microseconds, so two readings can be compared as integers.
  const std::string query = "SELECT (extract(epoch FROM updated_at) * 1000000)::bigint FROM " + table("replay_cursors");
  const std::int64_t before = scalar(admin(), query);
  // Puts clear time between the two advances, so the second NOW() is later by more than the
  // microsecond resolution.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(advance("ns", "c", 1).has_value());
  EXPECT_GT(scalar(admin(), query), before);
}

TEST_F(ReplayCursorTest, ARefusalKeepsTheTransactionAndItsLock) {
  append_many("ns", 2);
  std::atomic<bool> refused{false};
  std::atomic<bool> other_done{false};
  // This thread keeps one transaction open across a refused advance, a pause and a successful one,
  // while the main thread tries to advance the same cursor.
  std::thread holder([&] {
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      // Only two events exist, so 9 is out of range.
      auto out_of_range = uow.run(store_op::StrictCursorAdvance{"ns", "c", 9});
      EXPECT_FALSE(out_of_range.has_value());
      // Set only after the refused call has returned, so the lock is already held when the main
      // thread starts its own advance.
      refused = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(other_done);  // the other advance waits for this transaction
      // the transaction is still usable
      auto fine = uow.run(store_op::StrictCursorAdvance{"ns", "c", 1});
      if (!fine) return std::unexpected(std::move(fine.error()));
      return {};
    });
    EXPECT_TRUE(done.has_value()) << done.error().display();
  });
  while (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Waits until the holder commits position 1, then moves the cursor on to 2.
  auto other = advance("ns", "c", 2);
  other_done = true;
  holder.join();
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_EQ(position("ns", "c"), 2);
}

TEST_F(ReplayCursorTest, ConcurrentStrictAdvancesNeverMoveBackwards) {
  append_many("ns", 50);
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so they need no
  // lock. The error counter is shared and therefore atomic.
  std::vector<std::int64_t> best(kThreads, 0);
  std::atomic<int> unexpected_errors{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's index repeats the same targets on each run; only the
      // interleaving varies.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 25; ++i) {
        // Targets run from 1 to 50 and all 50 events exist, so the only refusal to expect is
        // CursorRegresses, when another thread is already further on.
        const std::int64_t target = 1 + static_cast<std::int64_t>(random() % 50);
        auto advanced = advance("ns", "c", target);
        if (advanced) {
          best[t] = std::max(best[t], target);
        } else if (advanced.error().get<DatabaseError::Store>() == nullptr ||
                   !advanced.error().get<DatabaseError::Store>()->error.is<StoreError::CursorRegresses>()) {
          ++unexpected_errors;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected_errors, 0);
  // Each accepted advance was at or above the stored position: the final
  // position is the highest accepted target.
  EXPECT_EQ(position("ns", "c"), *std::max_element(best.begin(), best.end()));
}

TEST_F(ReplayCursorTest, EmptyNamespaceIsRefusedInTheUnitOfWork) {
  auto in_uow = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<ReplayCursor> {
    EXPECT_FALSE(uow.run(store_op::CursorGet{"", "c"}).has_value());
    EXPECT_FALSE(uow.run(store_op::LegacyCursorSet{"", "c", 1}).has_value());
    EXPECT_FALSE(uow.run(store_op::StrictCursorAdvance{"", "c", 0}).has_value());
    // Succeeds after three refusals in the same transaction, so an empty namespace doesn't spoil
    // the transaction.
    return uow.run(store_op::LegacyCursorSet{"ns", "c", 1});
  });
  ASSERT_TRUE(in_uow.has_value()) << in_uow.error().display();
  EXPECT_EQ(rows(), 1);
}

}  // namespace replay_cursors_test
}  // namespace marnivole
