/*
 * Tests settlements and the repair of orphaned claims against a real PostgreSQL schema. Cases
 * shared with the other store run through a bench; the cases written out here cover what depends
 * on the server, namely the rounding of NOW(), the range of an interval and row locks. Where an
 * exact time matters, the expected value and the operation are placed in one transaction, because
 * NOW() stands still within it. The states are set up by projecting a message first and then
 * overwriting its columns through the test's own connection.
 */
#include "store-postgres/lanes/settlement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store-postgres/lanes/repair.h"
#include "store-postgres/lanes/test_support.h"

namespace marnivole {
namespace lane_settlement_test {

using pg_testing::must;
using pg_testing::scalar;
using testing::lane_test_message;
using V = std::vector<std::string>;

// Every column that a settlement may change, and the links it must leave, starts with a
// recognisable value that is not NULL, so both a cleared column and a kept one show up in the
// comparison.
constexpr std::string_view kClaimedByA =
    "status='claimed', claimed_by='a', lease_until='2030-01-01 00:00:00+00', retry_count=3, available_at=7, "
    "error_json='old', prev_message_id='p', next_message_id='n', inbox_tail_message_id='it', "
    "conversation_tail_message_id='ct'";

class LaneSettlementTest : public pg_testing::LaneTest {
 protected:
  // m1 claimed by "a" with a lease, a retry count, an error and links.
  void SetUp() override {
    LaneTest::SetUp();
    // A fatal assertion in the base SetUp() returns only from that function, so without this test
    // the set-up would go on with a store that may not exist.
    if (HasFatalFailure()) return;
    project(lane_test_message("m1"));
    set("m1", kClaimedByA);
    before_ = get("m1");
  }

  template <class Op>
  void run(const Op& op) {
    auto done = store().run(op);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  using Text = std::optional<std::string>;
  static store_op::UpdateProjectedLaneMessageLinks links(std::string id, Text prev, Text next, Text inbox_tail,
                                                         Text conversation_tail) {
    return {std::move(id), std::move(prev), std::move(next), std::move(inbox_tail), std::move(conversation_tail)};
  }
  static store_op::UpdateProjectedLaneMessageStatus status(std::string id, std::string word, Text error = {}) {
    return {std::move(id), std::move(word), std::move(error)};
  }

  ProjectedLaneMessage before_;
};

// The behaviour both stores share is one table (store/lane_message_testing.h);
// the cases below it are this store's own.
TEST_F(LaneSettlementTest, SharedSettlementCases) {
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_settlement_cases(bench);
}

TEST_F(LaneSettlementTest, SharedSettlementGuardCases) {
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_settlement_guard_cases(bench);
}

TEST_F(LaneSettlementTest, SharedUpdateCases) {
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_update_cases(bench);
}

TEST_F(LaneSettlementTest, RequeueDelaysCountsAndClears) {
  // The expected second: the transaction's start plus the delay, rounded
  // half away from zero, computed here from NOW() in microseconds.
  auto requeue_in_transaction = [&](std::int64_t delay, std::optional<std::string> error) {
    std::int64_t micros = 0;
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      // Read inside the same transaction as the requeue, so both see the same NOW(). Read outside
      // it, the expected second could differ from the stored one.
      micros = scalar(uow.tx(), "SELECT (EXTRACT(EPOCH FROM NOW())*1000000)::BIGINT");
      return uow.run(store_op::RequeueProjectedLaneMessage{
          .message_id = "m1", .claimed_by = "a", .error_json = std::move(error), .delay_seconds = delay});
    });
    EXPECT_TRUE(done.has_value()) << done.error().display();
    // Adding half a second before the integer division rounds to the nearest second. With NOW() at
    // 10.6 s and a delay of 30: 10600000 + 30000000 + 500000 = 41100000, which divides to 41, the
    // rounding of 40.6.
    return (micros + std::max<std::int64_t>(delay, 0) * 1000000 + 500000) / 1000000;
  };
  const std::int64_t expected = requeue_in_transaction(30, std::nullopt);
  ProjectedLaneMessage after = get("m1");
  EXPECT_EQ(after.status, "pending");
  EXPECT_FALSE(after.claimed_by.has_value());
  EXPECT_FALSE(after.lease_until.has_value());
  EXPECT_EQ(after.retry_count, 4);
  EXPECT_EQ(after.available_at, expected);
  // The requeue was given no error, which is bound as NULL, so COALESCE kept the old text. The
  // links are not part of the statement at all.
  EXPECT_EQ(after.error_json, "old");
  EXPECT_EQ(after.next_message_id, "n");

  // Unclaimed now, so the next requeue passes its guard; no delay below 0.
  for (std::int64_t delay : {std::int64_t{0}, std::int64_t{-100}}) {
    // An empty text is a value and not NULL, so it replaces "old", in contrast to the absent error
    // above.
    const std::int64_t now = requeue_in_transaction(delay, "");
    EXPECT_EQ(get("m1").available_at, now) << delay;
    EXPECT_EQ(get("m1").error_json, "") << delay;
  }
  // The count went from 3 to 4 in the first requeue, and the two rounds of the loop added one
  // each.
  EXPECT_EQ(get("m1").retry_count, 6);

  // A delay beyond PostgreSQL's range fails.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The largest int64 is positive, so the clamp lets it through and the server refuses it as an
  // interval. The failed statement changes nothing, hence the count of 6 afterwards.
  auto too_far = store().run(store_op::RequeueProjectedLaneMessage{
      .message_id = "m1", .claimed_by = "a", .error_json = {}, .delay_seconds = kMax});
  ASSERT_FALSE(too_far.has_value());
  EXPECT_NE(too_far.error().get<DatabaseError::Engine>(), nullptr);
  EXPECT_EQ(get("m1").retry_count, 6);
}

class LaneRepairTest : public pg_testing::LaneTest {
 protected:
  DatabaseResult<V> repair(std::optional<std::string> inbox, std::uint64_t limit) {
    // The namespace is fixed to "ns", which lets a row in another namespace act as the control
    // that must stay untouched.
    return store().repair_orphaned_claimed_lane_messages("ns", inbox, limit);
  }
};

TEST_F(LaneRepairTest, GivesOrphanedClaimsBackInSeqOrder) {
  // id, inbox, state; seq follows projection order per inbox.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a1", "status='claimed', claimed_by='w', lease_until=NULL, retry_count=2, error_json='e', available_at=9"},
      {"a2", "status='claimed', claimed_by='w', lease_until=NOW()+interval '1 hour'"},
      {"a3", "status='claimed', claimed_by='w', lease_until=NOW()-interval '1 second'"},
      {"a4", "status='pending', claimed_by='w', lease_until=NULL"},
      {"a5", "status='completed', claimed_by='w', lease_until=NULL"},
  };
  // Projection order matters: it gives a1 to a5 rising seq values in inbox "in", and the order of
  // the repaired ids is checked against it.
  for (const auto& [id, state] : rows) {
    project(lane_test_message(id));
    set(id, state);
  }
  // The first message of its own inbox, so its seq is lower than that of a3, the third in "in".
  NewProjectedLaneMessage b1 = lane_test_message("b1", "in2");
  project(b1);
  set("b1", "status='claimed', lease_until=NULL");
  NewProjectedLaneMessage elsewhere = lane_test_message("x1");
  elsewhere.namespace_name = "ns2";
  project(elsewhere);
  set("x1", "status='claimed', lease_until=NULL");

  // A limit of 0 repairs nothing, although a1 and a3 both qualify; the next call with a limit of 1
  // takes the lower seq, a1.
  EXPECT_EQ(repair("in", 0), V{});
  EXPECT_EQ(get("a1").status, "claimed");
  EXPECT_EQ(repair("in", 1), V{"a1"});
  ProjectedLaneMessage a1 = get("a1");
  EXPECT_EQ(a1.status, "pending");
  EXPECT_FALSE(a1.claimed_by.has_value());
  EXPECT_FALSE(a1.lease_until.has_value());
  // Unlike a requeue, a repair leaves retry_count, available_at and error_json as they were.
  EXPECT_EQ(a1.retry_count, 2);
  EXPECT_EQ(a1.available_at, 9);
  EXPECT_EQ(a1.error_json, "e");
  // Without an inbox every inbox of the namespace, by seq across them.
  EXPECT_EQ(repair(std::nullopt, 10), (V{"b1", "a3"}));
  // Repaired messages are pending and no longer qualify, so repeating the call finds nothing.
  EXPECT_EQ(repair(std::nullopt, 10), V{});
  // What must survive: a2 has a live lease, a4 and a5 are not in status claimed, and x1 is in
  // another namespace.
  EXPECT_EQ(get("a2").status, "claimed");
  EXPECT_EQ(get("a4").claimed_by, "w");
  EXPECT_EQ(get("a5").status, "completed");
  EXPECT_EQ(get("x1").status, "claimed");
}

TEST_F(LaneRepairTest, TakesALeaseEndingAtNowAndSkipsLockedRows) {
  project(lane_test_message("m1"));
  project(lane_test_message("m2"));
  project(lane_test_message("m3"));
  set("m1", "status='claimed', lease_until=NULL");
  set("m3", "status='claimed', lease_until=NULL");
  // The test's own connection holds the row lock on m1 until the ROLLBACK below. A repair that
  // waited for the lock instead of skipping the row would never return, since that ROLLBACK comes
  // after it.
  must(admin(), "BEGIN");
  must(admin(), "SELECT 1 FROM " + table("projected_lane_messages") + " WHERE message_id='m1' FOR UPDATE");
  auto done = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<V> {
    // Setting the lease and repairing in one transaction makes lease_until exactly equal to the
    // NOW() that the repair sees, the edge between live and run out. In a later transaction the
    // lease would already lie in the past.
    must(uow.tx(), "UPDATE " + table("projected_lane_messages") +
                       " SET status='claimed', lease_until=NOW() WHERE message_id='m2'");
    return repair_orphaned_claimed_lane_messages(uow.tx(), uow.tables(), "ns", std::string("in"), 10);
  });
  must(admin(), "ROLLBACK");
  EXPECT_EQ(done, (V{"m2", "m3"}));
  // With the lock gone m1 is taken; m2 and m3 were given back before and are not returned again.
  EXPECT_EQ(repair("in", 10), V{"m1"});
}

}  // namespace lane_settlement_test
}  // namespace marnivole
