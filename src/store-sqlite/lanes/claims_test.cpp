/*
 * Checks which lane messages a worker gets from a claim, in what order and under what lease,
 * against a SQLite store driven by a manual clock. A test sets the clock first, because due times
 * and lease ends are compared with its second, then projects messages, claims them and reads rows
 * back. Each successful claim changes the rows it returns, so the order of calls inside a test is
 * part of what it expects. Beyond the answers, the tests also look at query plans, at indexes
 * rebuilt on opening, and at two handles claiming concurrently.
 */
#include "store-sqlite/lanes/claims.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "store-sqlite/lanes/messages.h"
#include "store-sqlite/lanes/test_support.h"

namespace marnivole {
namespace sqlite_lane_claims_test {

using sqlite_lane_testing::LaneTest;
using sqlite_lane_testing::message;
using sqlite_lane_testing::V;
using sqlite_lane_testing::SqliteLaneBench;

// The behaviour both stores share is one table (store/lane_message_testing.h);
// the cases below it are this store's own.
TEST_F(LaneTest, SharedClaimOrderCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_claim_order_cases(bench);
}

TEST_F(LaneTest, SharedClaimConditionCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_claim_condition_cases(bench);
}

TEST_F(LaneTest, LeaseBoundaries) {
  manual.set_seconds(1000);
  // Pending: due now (claimed), due a second later (not).
  NewProjectedLaneMessage due = message("due"), later = message("later");
  // At clock second 1000 the due test is available_at <= now, so 1000 passes and 1001 does not.
  due.available_at = 1000;
  later.available_at = 1001;
  project(due);
  project(later);
  // Claimed with leases now-1, now, none.
  for (const char* id : {"expired", "edge", "unleased"}) project(message(id));
  set_lease("expired", 999);
  set_lease("edge", 1000);
  set_lease("unleased", std::nullopt);
  // Only a lease strictly before now can be taken over: 999 passes, while 1000 and the missing
  // lease stay with their holder.
  EXPECT_EQ(claim("w2", 10), (V{"due", "expired"}));
  const ProjectedLaneMessage taken = get("expired");
  EXPECT_EQ(taken.claimed_by, "w2");
  // The claim gave no lease length, so the helper's default of 30 seconds applies: 1000 + 30.
  EXPECT_EQ(taken.lease_until, StoreTime::seconds(1030));
  // Taking over a run-out claim writes only status, holder and lease, so the retry count stays as
  // it was.
  EXPECT_EQ(taken.retry_count, 0);
  // Repair: lease <= now and no lease, in (seq, created_at) order.
  set_lease("expired", 999);
  // The lease of "expired" had to be set back first, since the claim above moved it to 1030.
  // Message "due" still holds such a live lease and is therefore not repaired.
  auto repaired = store.immediate([](SqliteUnitOfWork& uow) {
    return uow.repair_orphaned_claimed_lane_messages("ns", std::nullopt, 10);
  });
  ASSERT_TRUE(repaired);
  // Repair reaches further than a claim: it also frees "edge", whose lease ends exactly now, and
  // "unleased", which no claim would take.
  EXPECT_EQ(*repaired, (V{"expired", "edge", "unleased"}));
  EXPECT_EQ(get("edge").status, "pending");
  // Limit 0 everywhere: nothing, and not even the clock is read.
  manual.set_ms(-1);
  // The claim has to return on the zero limit before it asks the clock for the time.
  EXPECT_EQ(claim("w", 0), V{});
  EXPECT_EQ(claim("w", 0, 30, std::nullopt, std::string("r")), V{});
}

TEST_F(LaneTest, ClaimOrderFiltersAndSaturation) {
  manual.set_seconds(1000);
  // Lower seq wins even with a later created_at.
  project(message("first", "inbox", 500));
  project(message("second", "inbox", 50));
  NewProjectedLaneMessage run_message = message("with-run", "inbox", 10);
  run_message.run_id = "r1";
  project(run_message);
  // An empty id list matches nothing, unlike an absent one, which sets no condition on the id.
  EXPECT_EQ(claim("w", 1, 30, V{}), V{});
  // The limit of 5 leaves room for "first" and "second", which are claimable too, so only the run
  // filter keeps them out.
  EXPECT_EQ(claim("w", 5, 30, std::nullopt, std::string("r1")), V{"with-run"});
  EXPECT_EQ(claim("w", 1), V{"first"});
  // A huge lease saturates; a negative one is allowed (already expired).
  EXPECT_EQ(claim("w", 1, std::numeric_limits<std::int64_t>::max()), V{"second"});
  // 1000 plus the largest 64-bit value would overflow; the sum stops at that largest value
  // instead.
  EXPECT_EQ(get("second").lease_until, StoreTime::seconds(std::numeric_limits<std::int64_t>::max()));
  project(message("neg"));
  // The lease ends at 1000 - 5 = 995, already before now, so the next worker can claim the message
  // without the clock moving. The earlier messages hold leases past 1000 and stay out of its way.
  EXPECT_EQ(claim("w", 1, -5), V{"neg"});
  EXPECT_EQ(claim("w9", 1), V{"neg"});  // its lease ran out at once
}

TEST_F(LaneTest, ClaimForRunAnswersInSeqOrder) {
  manual.set_seconds(1000);
  for (const char* id : {"a", "b", "c"}) {
    NewProjectedLaneMessage m = message(id);
    // Converting to a string compares the text; two const char pointers would compare addresses.
    m.run_id = std::string(id) == "b" ? "other" : "r1";
    project(m);
  }
  EXPECT_EQ(claim("w", 5, 10, std::nullopt, std::string("r1")), (V{"a", "c"}));
  EXPECT_EQ(get("c").lease_until, StoreTime::seconds(1010));
}

// The plan of a claim, as SQLite reports it for the given text.
std::vector<std::string> plan_of(SqliteConnection& conn, const std::string& sql) {
  std::vector<std::string> details;
  // SQLite describes the plan without running the query, so the parameters can stay unbound. The
  // readable description of each step is in column 3.
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt) << stmt.error().display();
  if (!stmt) return details;
  while (stmt->step().value()) details.push_back(stmt->text(3).value());
  return details;
}

TEST_F(LaneTest, ClaimsAndRunReadsWalkTheOpenMessagesInOrderPastAnyHistory) {
  manual.set_seconds(1000);
  // 10^5 settled messages, then 16,000 pending ones of as many other runs
  // with three of run "r" among them (m100002, m108000, m116001).
  {
    auto conn = raw();
    // The row number serves as seq and, padded to six digits, as message id, so expected ids can
    // be read off the seq order. ANALYZE collects the statistics the planner uses, so the plans
    // are chosen for this lopsided table.
    ASSERT_TRUE(conn->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<116001) "
        "INSERT INTO projected_lane_messages (message_id,namespace,inbox_id,conversation_id,recipient_id,sender_id,"
        "msg_type,status,seq,conversation_seq,created_at,available_at,run_id,correlation_id) SELECT "
        "printf('m%06d',i),'ns','inbox','conv','worker','server','t',CASE WHEN i<=100000 THEN 'completed' ELSE "
        "'pending' END,i,i,100,100,CASE WHEN i IN (100002,108000,116001) THEN 'r' ELSE printf('q%06d',i) END,"
        "CASE WHEN i IN (100002,108000,116001) THEN 'r' ELSE printf('q%06d',i) END FROM n;"
        "ANALYZE;"));
  }
  // Only the SQL text built from these filters is used, so namespace, inbox and limit keep their
  // defaults; what counts is which optional conditions each filter switches on.
  LaneMessageClaimFilter all;
  LaneMessageClaimFilter filtered;
  filtered.msg_type = "t";
  filtered.recipient_id = "worker";
  filtered.message_ids = V{"m100001"};
  LaneMessageClaimFilter run;
  run.run_id = "r";
  LaneMessageClaimFilter run_filtered = filtered;
  run_filtered.run_id = "r";
  const store_op::ListOpenLaneMessagesPage page{"ns", "inbox", "r", std::nullopt, 32};
  // The place carries seq, created_at and message id, here those of run "r"'s first open message.
  const store_op::ListOpenLaneMessagesPage page_after{"ns", "inbox", "r", LaneMessagePlace{100002, 100, "m100002"},
                                                      32};
  auto conn = raw();
  const struct {
    const char* name;
    std::string sql;
    const char* index_range;
  } statements[] = {
      {"claim", lane_claim_query(all, 1000).sql(), "idx_lane_messages_open (namespace=? AND inbox_id=?)"},
      {"claim with every filter but the run", lane_claim_query(filtered, 1000).sql(),
       "idx_lane_messages_open (namespace=? AND inbox_id=?)"},
      {"claim of a run", lane_claim_query(run, 1000).sql(),
       "idx_lane_messages_open_run (namespace=? AND inbox_id=? AND run_id=?)"},
      {"claim of a run with every filter", lane_claim_query(run_filtered, 1000).sql(),
       "idx_lane_messages_open_run (namespace=? AND inbox_id=? AND run_id=?)"},
      {"a run's open messages", open_run_lane_page_query(page).sql(),
       "idx_lane_messages_open_run (namespace=? AND inbox_id=? AND run_id=?)"},
      {"a run's open messages after a place", open_run_lane_page_query(page_after).sql(),
       "idx_lane_messages_open_run (namespace=? AND inbox_id=? AND run_id=?"},
      {"a count of a run's open messages", open_run_lane_count_query({"ns", "inbox", "r"}).sql(),
       "idx_lane_messages_open_run (namespace=? AND inbox_id=? AND run_id=?)"},
  };
  // The expected text is compared as a prefix of the first plan step, which lets the entry that
  // reads after a place leave its bracket open for further bounds.
  for (const auto& [name, sql, index_range] : statements) {
    SCOPED_TRACE(name);
    const std::vector<std::string> plan = plan_of(*conn, sql);
    ASSERT_FALSE(plan.empty());
    // One ordered range of an open-message index: no scan of the table, no
    // sort of what it read (a limit stops the walk).
    EXPECT_EQ(plan[0].rfind("SEARCH projected_lane_messages USING INDEX " + std::string(index_range), 0), 0u)
        << plan[0];
    // SQLite names a sorting step with these words. A sort would have to read every matching row
    // before the limit could cut anything off, so no step of the plan may contain one.
    for (const std::string& detail : plan) EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
  }
  // The answers: the first pending message in seq order, then the next; a
  // run's in its own order.
  EXPECT_EQ(claim("w", 1, 30, std::nullopt, std::string("r")), V{"m100002"});
  EXPECT_EQ(claim("w", 1), V{"m100001"});
  EXPECT_EQ(claim("w", 2), (V{"m100003", "m100004"}));
  // Five are asked for, but only two of the run's three messages are still unclaimed.
  EXPECT_EQ(claim("w", 5, 30, std::nullopt, std::string("r")), (V{"m108000", "m116001"}));
}

TEST_F(LaneTest, TheOpenMessageIndexesAreCreatedOnAnExistingFile) {
  for (const std::string index : {"idx_lane_messages_open", "idx_lane_messages_open_run"}) {
    SCOPED_TRACE(index);
    // Dropping the index stands for a file that lacks it; opening the store has to create it
    // again.
    ASSERT_TRUE(raw()->execute_batch(("DROP INDEX " + index).c_str()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='" + index + "'"), 0);
    SqliteStore reopened = open_store();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='" + index + "'"), 1);
    SqliteStore again = open_store();  // idempotent
    // Matches the stored CREATE INDEX text up to its end, so the index must be partial over
    // exactly these two statuses. The doubled quotes are single quotes inside the SQL literal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='" + index +
                    "' AND sql LIKE '%WHERE status IN (''pending'',''claimed'')'"),
              1);
  }
}

TEST_F(LaneTest, TwoThreadsNeverShareAMessage) {
  manual.set_seconds(1000);
  for (int i = 0; i < 40; ++i) project(message("m" + std::to_string(i)));
  SqliteStore second = open_store();
  std::vector<std::string> got[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      // Each thread works through its own store handle, so only the database keeps the two claims
      // apart.
      SqliteStore& handle = t == 0 ? store : second;
      for (;;) {
        LaneMessageClaimFilter filter;
        filter.namespace_name = "ns";
        filter.inbox_id = "inbox";
        filter.claimed_by = "w" + std::to_string(t);
        filter.limit = 3;
        filter.lease_seconds = 60;
        auto claimed = handle.run(store_op::ClaimProjectedLaneMessages{filter});
        // Inside the lambda a failed assertion ends this thread's loop, not the whole test.
        ASSERT_TRUE(claimed) << claimed.error().display();
        // The clock stands at 1000 and leases run to 1060, so no claimed message becomes claimable
        // again and an empty answer means the inbox is used up.
        if (claimed->empty()) return;
        // Each thread appends to its own vector, so no lock is needed; the vectors are read only
        // after both joins.
        for (const auto& m : *claimed) got[t].push_back(m.message_id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all(got[0].begin(), got[0].end());
  // The insert reports false for an id that is already in the set, such as one the first thread
  // also got.
  for (const auto& id : got[1]) EXPECT_TRUE(all.insert(id).second) << id << " claimed twice";
  // Together the threads must have received all 40 messages, so none was skipped either.
  EXPECT_EQ(all.size(), 40u);
}

}  // namespace sqlite_lane_claims_test
}  // namespace marnivole
