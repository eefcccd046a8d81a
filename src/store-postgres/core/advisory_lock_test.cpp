#include "store-postgres/core/advisory_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace advisory_lock_test {

using pg_testing::random_key;

TEST(LockKey, JoinsPartsWithTheUnitSeparator) {
  EXPECT_EQ(cursor_lock_key("a", "b"), std::string("a\x1f" "b"));
  EXPECT_EQ(lock_key({"lane-inbox", "ns", "inbox"}), std::string("lane-inbox\x1fns\x1finbox"));
  EXPECT_EQ(lock_key({}), "");
  // No escaping: parts holding the separator make ambiguous keys.
  EXPECT_EQ(cursor_lock_key("a\x1f" "b", "c"), cursor_lock_key("a", "b\x1f" "c"));
  // The index job lock and the recovery cursor lock share class 2 and can
  // share a key text.
  EXPECT_EQ(lock_class::kIndexJob, lock_class::kRecoveryCursor);
  EXPECT_EQ(cursor_lock_key("index-job", lock_key({"ns", "ck"})), lock_key({"index-job", "ns", "ck"}));
}

class AdvisoryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dsn = pg_testing::test_dsn();
    ASSERT_FALSE(dsn.empty());
    first_ = pg_testing::connect(dsn);
    second_ = pg_testing::connect(dsn);
    observer_ = pg_testing::connect(dsn);
    ASSERT_TRUE(first_ && second_ && observer_);
  }

  // Starts taking a lock on the second connection in a thread; reports when
  // it is held.
  template <class Take>
  std::thread take_in_background(Take take, std::atomic<bool>& held) {
    return std::thread([this, take, &held] {
      EXPECT_TRUE(second_->begin().has_value());
      auto locked = take(*second_);
      EXPECT_TRUE(locked.has_value()) << locked.error().display();
      held = true;
      EXPECT_TRUE(second_->rollback().has_value());
    });
  }

  // `take`, on the second connection, waits while the first connection's
  // transaction holds the lock and gets it once that transaction commits.
  template <class Take>
  void expect_to_wait_for_the_holders_commit(Take take) {
    std::atomic<bool> held{false};
    std::thread waiter = take_in_background(take, held);
    EXPECT_TRUE(second_waits());
    EXPECT_FALSE(held);
    ASSERT_TRUE(first_->commit().has_value());
    waiter.join();
    EXPECT_TRUE(held);
  }

  // True once the second connection waits on an advisory lock.
  bool second_waits() {
    for (int i = 0; i < 2000; ++i) {
      auto rows = observer_->query_one(
          "SELECT count(*) FROM pg_locks WHERE pid = $1::integer AND locktype = 'advisory' AND NOT granted",
          {PgParam::int4(second_->backend_pid())});
      if (rows && rows->row(0).int8(0) == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::unique_ptr<PgConnection> first_;
  std::unique_ptr<PgConnection> second_;
  std::unique_ptr<PgConnection> observer_;
};

TEST_F(AdvisoryLockTest, ASecondTransactionWaitsUntilTheHolderCommits) {
  const std::string key = random_key();
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kEventId).has_value());
  expect_to_wait_for_the_holders_commit(
      [&](PgConnection& tx) { return advisory_lock(tx, key, lock_class::kEventId); });
}

TEST_F(AdvisoryLockTest, AFailedTransactionReleasesItsLocks) {
  const std::string key = random_key();
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kRecordedRun).has_value());
  std::atomic<bool> held{false};
  std::thread waiter = take_in_background(
      [&](PgConnection& tx) { return advisory_lock(tx, key, lock_class::kRecordedRun); }, held);
  EXPECT_TRUE(second_waits());
  // A failed statement ends the transaction's work at once (the server
  // releases its locks then), before the driver's ROLLBACK.
  EXPECT_FALSE(first_->query("SELECT * FROM no_such_table").has_value());
  waiter.join();
  EXPECT_TRUE(held);
  ASSERT_TRUE(first_->rollback().has_value());
}

TEST_F(AdvisoryLockTest, ReentrantInOneTransactionAndDistinctPerClass) {
  const std::string key = random_key();
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kRecordedRun).has_value());
  ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kRecordedRun).has_value());  // no wait

  // The same key under another class is another lock: no wait.
  ASSERT_TRUE(second_->begin().has_value());
  ASSERT_TRUE(advisory_lock(*second_, key, lock_class::kRecordedTransition).has_value());
  ASSERT_TRUE(second_->rollback().has_value());
  ASSERT_TRUE(first_->rollback().has_value());
}

TEST_F(AdvisoryLockTest, PairLocksSerialiseOnBothTexts) {
  const std::string ns = random_key("ns");
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_pair_lock(*first_, ns, "key").has_value());
  // Another pair does not wait.
  ASSERT_TRUE(second_->begin().has_value());
  ASSERT_TRUE(advisory_pair_lock(*second_, ns, "other").has_value());
  ASSERT_TRUE(second_->rollback().has_value());

  expect_to_wait_for_the_holders_commit([&](PgConnection& tx) { return advisory_pair_lock(tx, ns, "key"); });
}

TEST_F(AdvisoryLockTest, SharedHoldersExcludeOnlyAnExclusiveHolder) {
  const std::string key = random_key();
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_lock_shared(*first_, key, lock_class::kServiceRegistry).has_value());
  // A second shared holder does not wait.
  ASSERT_TRUE(second_->begin().has_value());
  ASSERT_TRUE(advisory_lock_shared(*second_, key, lock_class::kServiceRegistry).has_value());
  ASSERT_TRUE(second_->rollback().has_value());

  // An exclusive taker waits for the shared holder.
  expect_to_wait_for_the_holders_commit(
      [&](PgConnection& tx) { return advisory_lock(tx, key, lock_class::kServiceRegistry); });

  // And a shared taker waits for an exclusive holder.
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kServiceRegistry).has_value());
  expect_to_wait_for_the_holders_commit(
      [&](PgConnection& tx) { return advisory_lock_shared(tx, key, lock_class::kServiceRegistry); });
}

TEST_F(AdvisoryLockTest, LocksWithTheNextStatementAreTakenBeforeIt) {
  const std::string inbox = random_key("inbox");
  const std::string conversation = random_key("conversation");
  const std::string admission = random_key("admission");
  auto held_here = [&] {
    auto held = first_->query_one(
        "SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'advisory' AND "
        "mode = 'ExclusiveLock' AND ((classid::int8 << 32) | objid::int8) IN "
        "(hashtextextended($1, 31), hashtextextended($2, 32), hashtextextended($3, 73))",
        {PgParam::text(inbox), PgParam::text(conversation), PgParam::text(admission)});
    EXPECT_TRUE(held.has_value()) << held.error().display();
    return held ? *held->row(0).int8(0) : -1;
  };
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_locks_in_order_with_next(*first_, inbox, lock_class::kLaneInbox, conversation,
                                                lock_class::kLaneConversation)
                  .has_value());
  ASSERT_TRUE(advisory_lock_with_next(*first_, admission, lock_class::kRuntimeQueueAdmission).has_value());
  // Sent with the count: the three locks single advisory_lock() calls take.
  EXPECT_EQ(held_here(), 3);
  ASSERT_TRUE(advisory_lock(*first_, conversation, lock_class::kLaneConversation).has_value());  // no wait
  expect_to_wait_for_the_holders_commit(
      [&](PgConnection& tx) { return advisory_lock(tx, inbox, lock_class::kLaneInbox); });

  // Nothing after them: the commit sends them, and they are let go with it.
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_lock_with_next(*first_, admission, lock_class::kRuntimeQueueAdmission).has_value());
  ASSERT_TRUE(first_->commit().has_value());
  // A rollback drops them unsent.
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_lock_with_next(*first_, admission, lock_class::kRuntimeQueueAdmission).has_value());
  ASSERT_TRUE(first_->rollback().has_value());
  // Outside a transaction they run at once (and end with the statement).
  ASSERT_TRUE(advisory_lock_with_next(*first_, admission, lock_class::kRuntimeQueueAdmission).has_value());
  EXPECT_EQ(held_here(), 0);
}

TEST_F(AdvisoryLockTest, AnExclusiveLockTheTransactionHoldsIsNotAskedForAgain) {
  const std::string key = random_key();
  const std::string other = random_key();
  // Executions of a lock statement on the first connection (its session's
  // prepared statement).
  auto executions_of = [&](std::string_view statement) {
    auto rows = first_->query_one(
        "SELECT COALESCE(sum(generic_plans + custom_plans), 0)::int8 FROM pg_prepared_statements "
        "WHERE statement = $1",
        {PgParam::text(statement)});
    EXPECT_TRUE(rows.has_value()) << rows.error().display();
    return rows ? *rows->row(0).int8(0) : -1;
  };
  auto lock_statements = [&] { return executions_of("SELECT pg_advisory_xact_lock(hashtextextended($1, $2))"); };
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kRecordedRun).has_value());
  ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kRecordedRun).has_value());
  ASSERT_TRUE(advisory_lock_with_next(*first_, key, lock_class::kRecordedRun).has_value());
  // Held for the next statement counts as held; another class is another lock.
  ASSERT_TRUE(advisory_lock_with_next(*first_, other, lock_class::kRecordedTransition).has_value());
  ASSERT_TRUE(advisory_lock(*first_, other, lock_class::kRecordedTransition).has_value());
  ASSERT_TRUE(advisory_lock(*first_, other, lock_class::kRecordedRun).has_value());
  EXPECT_EQ(lock_statements(), 3);
  // A pair goes out once, and each of its locks counts as held.
  const std::string inbox = random_key();
  const std::string conversation = random_key();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(advisory_locks_in_order_with_next(*first_, inbox, lock_class::kLaneInbox, conversation,
                                                  lock_class::kLaneConversation)
                    .has_value());
  }
  ASSERT_TRUE(advisory_lock(*first_, conversation, lock_class::kLaneConversation).has_value());
  EXPECT_EQ(executions_of("SELECT pg_advisory_xact_lock(hashtextextended($1, $2)),"
                          "pg_advisory_xact_lock(hashtextextended($3, $4))"),
            1);
  EXPECT_EQ(lock_statements(), 3);
  // Still held, exclusively.
  expect_to_wait_for_the_holders_commit(
      [&](PgConnection& tx) { return advisory_lock(tx, key, lock_class::kRecordedRun); });

  // A transaction that ended, committed or rolled back, holds nothing: the
  // next one asks again.
  for (bool commit : {true, false}) {
    const std::int64_t before = lock_statements();
    ASSERT_TRUE(first_->begin().has_value());
    ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kRecordedRun).has_value());
    ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kRecordedRun).has_value());
    ASSERT_TRUE((commit ? first_->commit() : first_->rollback()).has_value());
    EXPECT_EQ(lock_statements(), before + 1) << commit;
  }
  // Outside a transaction nothing is held after the statement.
  const std::int64_t before = lock_statements();
  ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kRecordedRun).has_value());
  ASSERT_TRUE(advisory_lock(*first_, key, lock_class::kRecordedRun).has_value());
  EXPECT_EQ(lock_statements(), before + 2);
}

TEST_F(AdvisoryLockTest, TheClassSeedsTheHash) {
  // The lock identities are those other processes compute: the key text
  // hashed with the class as the seed.
  const std::string key = random_key();
  ASSERT_TRUE(first_->begin().has_value());
  ASSERT_TRUE(advisory_lock(*first_, key, 42).has_value());
  auto held = first_->query_one(
      "SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'advisory' AND "
      "((classid::int8 << 32) | objid::int8) = hashtextextended($1, 42)",
      {PgParam::text(key)});
  ASSERT_TRUE(held.has_value()) << held.error().display();
  EXPECT_EQ(held->row(0).int8(0), 1);
  ASSERT_TRUE(first_->rollback().has_value());
}

}  // namespace advisory_lock_test
}  // namespace marnivole
