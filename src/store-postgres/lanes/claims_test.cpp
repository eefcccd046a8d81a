/*
 * Checks the lane claim against a real server: which messages it takes, what it locks or skips,
 * how leases pass on, and which index its plan walks. Cases project messages, bend their rows with
 * direct SQL, then claim either through the store handle, one transaction a claim, or inside a
 * transaction body where several statements share one NOW(). That shared NOW() is what makes the
 * exact time boundaries testable. Row locks and bulk rows come from the separate admin connection.
 */
#include "store-postgres/lanes/claims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store-postgres/core/query.h"
#include "store-postgres/lanes/messages.h"
#include "store-postgres/lanes/test_support.h"

namespace marnivole {
namespace lane_claims_test {

using pg_testing::must;
using testing::lane_test_message;
using testing::lane_claim_of;
using pg_testing::scalar;
using V = std::vector<std::string>;

// Short forms for claiming and for editing rows. The choice of connection matters: an edit on the
// claiming transaction sees the same NOW() as the claim, while one made elsewhere does not.
class LaneClaimTest : public pg_testing::LaneTest {
 protected:
  // Goes through the store handle, so each call is a transaction of its own and its NOW() moves on
  // from the call before.
  DatabaseResult<std::vector<ProjectedLaneMessage>> claim(const LaneMessageClaimFilter& filter) {
    return store().run(store_op::ClaimProjectedLaneMessages{.filter = filter});
  }
  V claimed(const LaneMessageClaimFilter& filter) { return ids(claim(filter)); }
  // Runs "UPDATE lane table SET {assignments} WHERE message_id=$1" on tx.
  void set_on(PgConnection& tx, std::string_view id, std::string_view assignments) {
    // The assignments are spliced in as SQL, so they can hold expressions such as NOW()-interval
    // '1 second'; only the id is bound.
    must(tx, "UPDATE " + table("projected_lane_messages") + " SET " + std::string(assignments) + " WHERE message_id=$1",
         {PgParam::text(id)});
  }
};

// The behaviour both stores share is one table (store/lane_message_testing.h);
// the cases below it are this store's own.
TEST_F(LaneClaimTest, SharedClaimOrderCases) {
  // The this-> is needed: the local variable hides the method of the same name from its own
  // initializer.
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_claim_order_cases(bench);
}

TEST_F(LaneClaimTest, SharedClaimConditionCases) {
  pg_testing::PostgresLaneBench bench = this->bench();
  testing::run_lane_claim_condition_cases(bench);
}

TEST(LaneClaimText, ArrayLiteralsQuoteEveryElement) {
  // An empty list gives the empty array, which as a message_ids condition matches no row; that
  // differs from leaving the condition out.
  EXPECT_EQ(text_array_literal({}), "{}");
  EXPECT_EQ(text_array_literal({""}), "{\"\"}");
  // Unquoted, the comma would split an element, the braces would be read as array syntax and NULL
  // would become a null element instead of the text.
  EXPECT_EQ(text_array_literal({"a\"b", "c\\d", "e,f", "{g}", "NULL"}),
            "{\"a\\\"b\",\"c\\\\d\",\"e,f\",\"{g}\",\"NULL\"}");
}

TEST_F(LaneClaimTest, AClaimReadsNoneOfTheSettledHistoryOfItsInbox) {
  // 3,000 completed messages ahead of two pending ones in lane order. The
  // rows a claim reads are counted by the server for its transaction; a
  // claim that walked the inbox from its first seq read all 3,000.
  must(admin(), "INSERT INTO " + table("projected_lane_messages") +
                    "(message_id,namespace,inbox_id,conversation_id,recipient_id,sender_id,msg_type,status,seq,"
                    "conversation_seq,created_at,available_at) SELECT 'done-'||g,'ns','in','conv','worker','runtime',"
                    "'step','completed',g,g,100,0 FROM generate_series(1,3000) g");
  project(lane_test_message("p1"));
  project(lane_test_message("p2"));
  // The planner needs fresh statistics to know how few of the inbox's rows are open.
  must(admin(), "ANALYZE " + table("projected_lane_messages"));
  // Claim and count share one transaction because pg_stat_xact_user_tables reports only the
  // current transaction's reads.
  auto read = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    auto got = uow.run(store_op::ClaimProjectedLaneMessages{.filter = lane_claim_of("w", 1)});
    if (!got) return std::unexpected(std::move(got.error()));
    EXPECT_EQ(ids(got), V{"p1"});
    // Adds rows fetched through indexes to rows read by sequential scans, so a walk of the history
    // shows up whichever way the server makes it.
    return scalar(uow.tx(), "SELECT COALESCE(idx_tup_fetch,0)+COALESCE(seq_tup_read,0) FROM pg_stat_xact_user_tables "
                            "WHERE relid='" + table("projected_lane_messages") + "'::regclass");
  });
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // Taking one message needs a few row reads, for the pick and for the update by primary key. The
  // bound of 100 leaves room for those yet is far below the 3,000 settled rows.
  EXPECT_LT(*read, 100);
}

// The plan the server makes for `query` as a prepared statement run with
// its parameters' values: the plan made once for every value (generic), or
// for these values (custom).
std::string plan_of(PgConnection& conn, const PgQuery& query, bool generic) {
  // The setting belongs to the session, so it is reset at the end; otherwise later statements on
  // this connection would be planned under it.
  must(conn, generic ? "SET plan_cache_mode=force_generic_plan" : "SET plan_cache_mode=force_custom_plan");
  // The name is reused on each call, which works only because the statement is deallocated below;
  // preparing a name that exists is an error.
  must(conn, "PREPARE planned AS " + query.sql());
  std::string values;
  for (const QueryParam& p : query.parameters()) {
    if (!values.empty()) values += ",";
    switch (p.kind) {
      case QueryParam::Kind::kText:
        values += "'" + p.text + "'";  // the test's values hold no quote
        break;
      case QueryParam::Kind::kInteger:
        values += std::to_string(p.number);
        break;
      case QueryParam::Kind::kAbsentText:
      case QueryParam::Kind::kAbsentInteger:
        values += "NULL";
        break;
    }
  }
  // EXPLAIN without ANALYZE plans the statement but does not run it, so explaining a claim leaves
  // its messages pending.
  const PgRows rows = must(conn, "EXPLAIN EXECUTE planned(" + values + ")");
  std::string plan;
  for (int i = 0; i < rows.size(); ++i) plan += std::string(rows.row(i).text(0).value_or("")) + "\n";
  must(conn, "DEALLOCATE planned");
  must(conn, "RESET plan_cache_mode");
  return plan;
}

TEST_F(LaneClaimTest, ARunsReadsWalkOnlyItsOwnOpenMessages) {
  // 100,000 completed messages and 16,000 pending ones of as many other
  // runs, with three of run "r" among them; the statistics as autovacuum
  // would leave them.
  must(admin(), "INSERT INTO " + table("projected_lane_messages") +
                    "(message_id,namespace,inbox_id,conversation_id,recipient_id,sender_id,msg_type,status,seq,"
                    "conversation_seq,created_at,available_at,run_id,correlation_id) SELECT 'm'||g,'ns','in','conv',"
                    "'worker','runtime','step',CASE WHEN g<=100000 THEN 'completed' ELSE 'pending' END,g,g,100,0,"
                    "CASE WHEN g IN (100002,108000,116001) THEN 'r' ELSE 'q'||g END,"
                    "CASE WHEN g IN (100002,108000,116001) THEN 'r' ELSE 'q'||g END FROM generate_series(1,116001) g");
  must(admin(), "ANALYZE " + table("projected_lane_messages"));
  // The statements are built directly from the table names of this test's schema, so that their
  // text can be explained and not just executed.
  auto tables = Tables::create(schema_);
  ASSERT_TRUE(tables.has_value());
  LaneMessageClaimFilter run = lane_claim_of("w", 1);
  run.run_id = "r";
  LaneMessageClaimFilter budgeted = run;  // as the runtime claims
  // 16 << 20 is 16,777,216 bytes. The budget wraps the pick in a running sum, a different query
  // shape that must still reach the index.
  budgeted.byte_budget = LaneClaimByteBudget{.bytes = 16 << 20, .per_message = 256};
  const struct {
    const char* name;
    PgQuery query;
  } statements[] = {
      {"claim of a run", lane_claim_statement(*tables, run)},
      {"claim of a run within a byte budget", lane_claim_statement(*tables, budgeted)},
      {"a run's open messages", open_run_lane_page_query(*tables, {"ns", "in", "r", std::nullopt, 32})},
      {"a run's open messages after a place",
       open_run_lane_page_query(*tables, {"ns", "in", "r", LaneMessagePlace{100002, 100, "m100002"}, 32})},
      {"a count of a run's open messages", open_run_lane_count_query(*tables, {"ns", "in", "r"})},
  };
  // Both plan kinds are checked since the server may settle on either for a prepared statement: a
  // generic plan cannot use the run's value, a custom one can.
  for (const auto& [name, query] : statements) {
    for (const bool generic : {true, false}) {
      SCOPED_TRACE(std::string(name) + (generic ? ", generic plan" : ", custom plan"));
      const std::string plan = plan_of(admin(), query, generic);
      // The whole plan text is searched, so a claim's outer UPDATE must find its rows without a
      // sequential scan too.
      EXPECT_NE(plan.find("idx_lane_messages_open_run"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    }
  }
  // Depends on the explained claims having changed nothing: all three messages of the run are
  // still pending, and seq 100002 comes first.
  EXPECT_EQ(claimed(run), V{"m100002"});
  run.limit = 5;
  // The first message is now leased, so a limit of 5 finds just the other two.
  EXPECT_EQ(claimed(run), (V{"m108000", "m116001"}));
}

TEST_F(LaneClaimTest, AClaimThatFailsOnTheServerIsRolledBackAndItsConnectionServesAgain) {
  // The store handle sends a claim as one statement between BEGIN and
  // COMMIT in one round trip; a lease the server cannot add to NOW() fails
  // the statement, whose transaction is then rolled back.
  project(lane_test_message("m1"));
  auto failed = claim(lane_claim_of("w", 1, std::numeric_limits<std::int64_t>::max()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("(SQLSTATE 22015)"), std::string::npos) << failed.error().display();
  EXPECT_EQ(get("m1").status, "pending");
  // Equal counts mean no connection is still checked out after the failure.
  EXPECT_EQ(store().pool().open_count(), store().pool().idle_count());
  // The message can be claimed at once, so the failed attempt left neither a lease nor a lock on
  // it.
  EXPECT_EQ(claimed(lane_claim_of("w", 1)), V{"m1"});
  EXPECT_EQ(get("m1").status, "claimed");
}

TEST_F(LaneClaimTest, TheBoundariesOfClaimability) {
  // Each id names the state its row is given below, all five starting out as plain projected
  // messages.
  for (const char* id : {"due now", "due next second", "lease ends now", "lease ended", "no lease"}) {
    project(lane_test_message(id));
  }
  auto done = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<V> {
    PgConnection& tx = uow.tx();  // NOW() is this transaction's start
    const std::string now = std::to_string(now_second(tx));
    // With S as the current second, S<=S makes this one due, while S+1 in the next row does not.
    set_on(tx, "due now", "available_at=" + now);
    set_on(tx, "due next second", "available_at=" + now + "+1");
    // The comparison is strict: NOW()<NOW() is false, so this lease still holds, and one
    // microsecond less is enough to end it.
    set_on(tx, "lease ends now", "status='claimed', claimed_by='a', lease_until=NOW()");
    set_on(tx, "lease ended", "status='claimed', claimed_by='a', lease_until=NOW()-interval '1 microsecond'");
    set_on(tx, "no lease", "status='claimed', claimed_by='a', lease_until=NULL");
    auto result = uow.run(store_op::ClaimProjectedLaneMessages{.filter = lane_claim_of("w", 10)});
    if (!result) return std::unexpected(std::move(result.error()));
    return ids(*result);
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  V expected = {"due now", "lease ended"};
  // Only membership is tested here, so the ids are sorted to match the expected list.
  std::sort(done->begin(), done->end());
  EXPECT_EQ(*done, expected);
}

TEST_F(LaneClaimTest, LeasesTakeOverAndLength) {
  project(lane_test_message("m1"));
  project(lane_test_message("m2"));
  // A running lease is not extended for its own claimer.
  EXPECT_EQ(claimed(lane_claim_of("a", 1, 60)), V{"m1"});
  // The same claimer gets the next message, not m1 again; with both leased, its third claim comes
  // back empty.
  EXPECT_EQ(claimed(lane_claim_of("a", 1, 60)), V{"m2"});
  EXPECT_EQ(claimed(lane_claim_of("a", 5, 60)), V{});

  // A lease that ran out is taken over; retry_count stays.
  set("m1", "lease_until=NOW()-interval '1 second', retry_count=2");
  // The limit of 5 would allow m2 as well, but its 60 second lease from "a" is still running.
  auto taken = claim(lane_claim_of("b", 5, 60));
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  ASSERT_EQ(ids(*taken), V{"m1"});
  EXPECT_EQ((*taken)[0].claimed_by, "b");
  EXPECT_EQ((*taken)[0].retry_count, 2);

  // Lease 0 ends at the claiming transaction's NOW(); a negative one has
  // already run out, so the same transaction may claim again.
  set("m1", "lease_until=NOW()-interval '1 second'");
  auto done = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<V> {
    // NOW() stays fixed for the whole body, so the order of these claims, not elapsed time,
    // decides each outcome.
    auto zero = uow.run(store_op::ClaimProjectedLaneMessages{.filter = lane_claim_of("c", 1, 0)});
    if (!zero) return std::unexpected(std::move(zero.error()));
    EXPECT_EQ(ids(*zero), V{"m1"});
    EXPECT_EQ(scalar(uow.tx(), "SELECT count(*) FROM " + table("projected_lane_messages") +
                                   " WHERE message_id='m1' AND lease_until=NOW()"),
              1);
    auto negative = uow.run(store_op::ClaimProjectedLaneMessages{.filter = lane_claim_of("d", 1, -5)});
    if (!negative) return std::unexpected(std::move(negative.error()));
    EXPECT_EQ(ids(*negative), V{});  // a lease ending at NOW() is not over yet
    set_on(uow.tx(), "m1", "lease_until=NOW()-interval '1 second'");
    // Sets lease_until to NOW() minus 5 seconds, already over within this transaction, which lets
    // "e" take the message in the very next claim.
    auto again = uow.run(store_op::ClaimProjectedLaneMessages{.filter = lane_claim_of("d", 1, -5)});
    if (!again) return std::unexpected(std::move(again.error()));
    auto after = uow.run(store_op::ClaimProjectedLaneMessages{.filter = lane_claim_of("e", 1, 60)});
    if (!after) return std::unexpected(std::move(after.error()));
    return ids(*after);
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(*done, V{"m1"});
  // Read after the commit: the last of the claims made in the transaction is the one that stays.
  EXPECT_EQ(get("m1").claimed_by, "e");

  // A later transaction takes over a lease of 0 seconds.
  set("m2", "lease_until=NULL, status='pending', claimed_by=NULL");
  // "f" commits a lease ending at its own transaction's start. The claim by "g" starts later, so
  // that end is already past; m1 is out of reach under the lease of "e".
  EXPECT_EQ(claimed(lane_claim_of("f", 1, 0)), V{"m2"});
  EXPECT_EQ(claimed(lane_claim_of("g", 1, 60)), V{"m2"});
}

TEST_F(LaneClaimTest, ALeaseOutOfRangeFailsAndClaimsNothing) {
  project(lane_test_message("m1"));
  // Both extremes are tried because the seconds are bound unclamped and it is the server that
  // rejects them.
  for (std::int64_t lease : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    auto result = claim(lane_claim_of("w", 1, lease));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().get<DatabaseError::Engine>(), nullptr);
    const std::string text = result.error().display();
    EXPECT_TRUE(text.starts_with("PostgreSQL operation failed: ERROR: ")) << text;
  }
  EXPECT_EQ(get("m1").status, "pending");
}

TEST_F(LaneClaimTest, ALimitOfZeroSendsNothing) {
  project(lane_test_message("m1"));
  // On a transaction that a failed statement has aborted, only a claim that
  // sends nothing can succeed.
  auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    // After this error PostgreSQL refuses further statements until the transaction is rolled back.
    EXPECT_FALSE(uow.tx().query("SELECT * FROM no_such_table").has_value());
    auto none = uow.run(store_op::ClaimProjectedLaneMessages{.filter = lane_claim_of("w", 0)});
    EXPECT_TRUE(none.has_value() && none->empty());
    // The counterpart: a limit of 1 does reach the server and is refused, which shows the
    // transaction really was aborted.
    auto one = uow.run(store_op::ClaimProjectedLaneMessages{.filter = lane_claim_of("w", 1)});
    EXPECT_FALSE(one.has_value());
    // Returning an error ends the body without a commit.
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"done"}));
  });
  EXPECT_FALSE(done.has_value());
  EXPECT_EQ(claimed(lane_claim_of("w", 0)), V{});
  EXPECT_EQ(get("m1").status, "pending");
}

TEST_F(LaneClaimTest, RowsLockedElsewhereAreSkippedNotAwaited) {
  project(lane_test_message("m1"));
  project(lane_test_message("m2"));
  must(admin(), "BEGIN");
  // Holds the row lock on m1 from another connection until the ROLLBACK below.
  must(admin(), "SELECT 1 FROM " + table("projected_lane_messages") + " WHERE message_id='m1' FOR UPDATE");
  // A skipped row does not use up the limit: m1 is passed over and a limit of 1 still yields m2.
  EXPECT_EQ(claimed(lane_claim_of("w", 1)), V{"m2"});
  // m2 is now leased and m1 still locked, so the answer is empty at once instead of waiting for
  // the lock.
  EXPECT_EQ(claimed(lane_claim_of("w", 5)), V{});
  must(admin(), "ROLLBACK");
  EXPECT_EQ(claimed(lane_claim_of("w", 5)), V{"m1"});
}

TEST_F(LaneClaimTest, ConcurrentClaimersNeverShareAMessage) {
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) project(lane_test_message("m" + std::to_string(i)));
  // One list for each thread, so they append without a lock; the lists are read only after the
  // joins.
  std::vector<V> got(3);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // The index is captured by value, because the loop changes t while earlier threads are
    // running.
    threads.emplace_back([&, t] {
      // A lease of 300 seconds keeps messages from running out and being claimed twice during the
      // test.
      const LaneMessageClaimFilter filter = lane_claim_of("w" + std::to_string(t), 2, 300);
      while (true) {
        auto result = store().run(store_op::ClaimProjectedLaneMessages{.filter = filter});
        if (!result) {
          ++failures;
          return;
        }
        // An empty answer is a sound end: whatever this claim skipped as locked is being taken by
        // another thread.
        if (result->empty()) return;
        for (const auto& m : *result) {
          if (m.claimed_by != filter.claimed_by) ++failures;
          got[t].push_back(m.message_id);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  std::multiset<std::string> all;
  for (const V& one : got) all.insert(one.begin(), one.end());
  // The multiset keeps repeats, so a total of 60 together with 60 distinct ids means no message
  // was lost and none handed out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<std::size_t>(kMessages));
}

}  // namespace lane_claims_test
}  // namespace marnivole
