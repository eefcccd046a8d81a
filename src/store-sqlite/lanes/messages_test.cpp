#include "store-sqlite/lanes/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>

#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace sqlite_lane_messages_test {

NewProjectedLaneMessage message(std::string id, std::string inbox = "inbox", std::int64_t created_at = 100,
                                std::string ns = "ns", std::string conversation = "conv") {
  NewProjectedLaneMessage m;
  m.message_id = std::move(id);
  m.namespace_name = std::move(ns);
  m.inbox_id = std::move(inbox);
  m.conversation_id = std::move(conversation);
  m.recipient_id = "worker";
  m.sender_id = "server";
  m.msg_type = "workflow.step.execute";
  m.status = "pending";
  m.created_at = created_at;
  m.available_at = created_at;
  return m;
}

struct LaneTest : testing::StoreFixture {
  void project(NewProjectedLaneMessage m) { ASSERT_TRUE(store.run(store_op::ProjectLaneMessage{std::move(m)})); }
  ProjectedLaneMessage get(std::string id) {
    auto found = store.run(store_op::GetProjectedLaneMessage{id}).value();
    EXPECT_TRUE(found) << id;
    return found.value_or(ProjectedLaneMessage{});
  }
  std::vector<std::string> claim(std::string worker, std::uint64_t limit, std::int64_t lease = 30,
                                 std::optional<std::vector<std::string>> ids = std::nullopt,
                                 std::optional<std::string> run_id = std::nullopt) {
    LaneMessageClaimFilter filter;
    filter.namespace_name = "ns";
    filter.inbox_id = "inbox";
    filter.claimed_by = std::move(worker);
    filter.limit = limit;
    filter.lease_seconds = lease;
    filter.message_ids = std::move(ids);
    filter.run_id = std::move(run_id);
    auto claimed = store.run(store_op::ClaimProjectedLaneMessages{filter});
    EXPECT_TRUE(claimed) << claimed.error().display();
    std::vector<std::string> out;
    if (claimed) {
      for (const auto& m : *claimed) out.push_back(m.message_id);
    }
    return out;
  }
  std::vector<std::string> list(LaneMessageFilter filter) {
    const auto listed = store.run(store_op::ListProjectedLaneMessages{filter, std::nullopt}).value();
    std::vector<std::string> out;
    for (const auto& m : listed) out.push_back(m.message_id);
    return out;
  }
  void set_lease(std::string id, std::optional<std::int64_t> lease, std::string worker = "w1") {
    auto conn = raw();
    ASSERT_TRUE(conn->execute("UPDATE projected_lane_messages SET status='claimed', claimed_by=?1, lease_until=?2 "
                              "WHERE message_id=?3",
                              worker, lease, id));
  }
};

using V = std::vector<std::string>;

TEST_F(LaneTest, ProjectionSequencesAndLinks) {
  project(message("m1"));
  project(message("m2"));
  project(message("m3", "other"));
  project(message("m4", "inbox", 100, "ns2"));
  const ProjectedLaneMessage m1 = get("m1"), m2 = get("m2"), m3 = get("m3"), m4 = get("m4");
  EXPECT_EQ(m1.seq, 1);
  EXPECT_FALSE(m1.prev_message_id);
  EXPECT_FALSE(m1.next_message_id);
  EXPECT_EQ(m1.inbox_tail_message_id, "m1");
  EXPECT_EQ(m1.conversation_tail_message_id, "m1");
  EXPECT_EQ(m2.seq, 2);
  EXPECT_EQ(m2.prev_message_id, "m1");
  EXPECT_EQ(m3.seq, 1);                // its own inbox
  EXPECT_EQ(m3.conversation_seq, 3);   // the conversation spans both inboxes
  EXPECT_EQ(m4.seq, 1);                // another namespace
  EXPECT_EQ(m1.purpose, "user_visible");
  EXPECT_EQ(m1.retry_count, 0);
  EXPECT_FALSE(m1.lease_until);

  // The same id again, other fields and namespace: nothing changes.
  NewProjectedLaneMessage again = message("m1", "inbox", 999, "ns3");
  again.purpose = "system";
  project(again);
  EXPECT_EQ(get("m1"), m1);
  project(message("m5"));
  EXPECT_EQ(get("m5").seq, 3);

  NewProjectedLaneMessage purposed = message("m6");
  purposed.purpose = "system";
  project(purposed);
  EXPECT_EQ(get("m6").purpose, "system");

  auto empty = store.run(store_op::ProjectLaneMessage{message("m7", "inbox", 1, "")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "namespace must not be empty");
  project(message("m8", "inbox", 1, " "));

  // A clear restarts the sequences and answers the count.
  EXPECT_EQ(store.run(store_op::ClearProjectedLaneMessages{"ns"}).value(), 5u);
  project(message("m9"));
  EXPECT_EQ(get("m9").seq, 1);
}

TEST_F(LaneTest, ListingFiltersOrderAndLimit) {
  project(message("b", "inbox", 200));
  project(message("a", "inbox", 100));
  NewProjectedLaneMessage correlated = message("c", "inbox", 100);
  correlated.correlation_id = "corr";
  project(correlated);
  LaneMessageFilter all;
  EXPECT_EQ(list(all), (V{"a", "c", "b"}));  // created_at, then seq
  all.newest_first = true;
  all.limit = 2;
  EXPECT_EQ(list(all), (V{"b", "c"}));
  LaneMessageFilter corr;
  corr.correlation_id = "corr";
  corr.reply_to_message_id = "whatever";
  EXPECT_EQ(list(corr), (V{"c"}));
  LaneMessageFilter bounds;
  bounds.created_at_gte = 100;
  bounds.created_at_lte = 100;
  EXPECT_EQ(list(bounds), (V{"a", "c"}));
  bounds.limit = 0;
  EXPECT_EQ(list(bounds), (V{}));
  auto by_run = store.run(store_op::ListProjectedLaneMessages{LaneMessageFilter{}, std::string("r")}).value();
  EXPECT_TRUE(by_run.empty());
}

TEST_F(LaneTest, StatusLinksAndPayloadUpdates) {
  project(message("m1"));
  set_lease("m1", 100);
  EXPECT_EQ(get("m1").lease_until, StoreTime::seconds(100));
  ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageStatus{"m1", "dead-letter", R"({"e":1})"}));
  EXPECT_EQ(get("m1").claimed_by, "w1");  // dead-letter keeps the claim
  ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageStatus{"m1", "completed", std::nullopt}));
  EXPECT_FALSE(get("m1").claimed_by);
  EXPECT_FALSE(get("m1").lease_until);
  EXPECT_EQ(get("m1").error_json, R"({"e":1})");
  ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageLinks{"m1", std::nullopt, std::nullopt, std::nullopt,
                                                                  std::nullopt}));
  EXPECT_FALSE(get("m1").inbox_tail_message_id);
  auto missing = store.run(store_op::UpdateProjectedLaneMessagePayload{"nope", "{}"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "recorded runtime transition conflict: lane message \"nope\" payload update matched 0 rows");
  ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessagePayload{"m1", R"({"p":2})"}));
  EXPECT_EQ(get("m1").payload_json, R"({"p":2})");
}

TEST_F(LaneTest, LeaseBoundaries) {
  manual.set_seconds(1000);
  // Pending: due now (claimed), due a second later (not).
  NewProjectedLaneMessage due = message("due"), later = message("later");
  due.available_at = 1000;
  later.available_at = 1001;
  project(due);
  project(later);
  // Claimed with leases now-1, now, none.
  for (const char* id : {"expired", "edge", "unleased"}) project(message(id));
  set_lease("expired", 999);
  set_lease("edge", 1000);
  set_lease("unleased", std::nullopt);
  EXPECT_EQ(claim("w2", 10), (V{"due", "expired"}));
  const ProjectedLaneMessage taken = get("expired");
  EXPECT_EQ(taken.claimed_by, "w2");
  EXPECT_EQ(taken.lease_until, StoreTime::seconds(1030));
  EXPECT_EQ(taken.retry_count, 0);
  // Repair: lease <= now and no lease, in (seq, created_at) order.
  set_lease("expired", 999);
  auto repaired = store.immediate([](SqliteUnitOfWork& uow) {
    return uow.repair_orphaned_claimed_lane_messages("ns", std::nullopt, 10);
  });
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, (V{"expired", "edge", "unleased"}));
  EXPECT_EQ(get("edge").status, "pending");
  // Limit 0 everywhere: nothing, and not even the clock is read.
  manual.set_ms(-1);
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
  EXPECT_EQ(claim("w", 1, 30, V{}), V{});
  EXPECT_EQ(claim("w", 5, 30, std::nullopt, std::string("r1")), V{"with-run"});
  EXPECT_EQ(claim("w", 1), V{"first"});
  // A huge lease saturates; a negative one is allowed (already expired).
  EXPECT_EQ(claim("w", 1, std::numeric_limits<std::int64_t>::max()), V{"second"});
  EXPECT_EQ(get("second").lease_until, StoreTime::seconds(std::numeric_limits<std::int64_t>::max()));
  project(message("neg"));
  EXPECT_EQ(claim("w", 1, -5), V{"neg"});
  EXPECT_EQ(claim("w9", 1), V{"neg"});  // its lease ran out at once
}

TEST_F(LaneTest, ClaimForRunAnswersInSeqOrder) {
  manual.set_seconds(1000);
  for (const char* id : {"a", "b", "c"}) {
    NewProjectedLaneMessage m = message(id);
    m.run_id = std::string(id) == "b" ? "other" : "r1";
    project(m);
  }
  EXPECT_EQ(claim("w", 5, 10, std::nullopt, std::string("r1")), (V{"a", "c"}));
  EXPECT_EQ(get("c").lease_until, StoreTime::seconds(1010));
}

// The plan of a claim, as SQLite reports it for the given text.
std::vector<std::string> plan_of(SqliteConnection& conn, const std::string& sql) {
  std::vector<std::string> details;
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt) << stmt.error().display();
  if (!stmt) return details;
  while (stmt->step().value()) details.push_back(stmt->text(3).value());
  return details;
}

TEST_F(LaneTest, ClaimsWalkTheOpenMessagesInOrderPastAnyHistory) {
  manual.set_seconds(1000);
  // 10^5 settled and 10^4 pending messages ahead of the last one.
  {
    auto conn = raw();
    ASSERT_TRUE(conn->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<110000) "
        "INSERT INTO projected_lane_messages (message_id,namespace,inbox_id,conversation_id,recipient_id,sender_id,"
        "msg_type,status,seq,conversation_seq,created_at,available_at) SELECT printf('m%06d',i),'ns','inbox','conv',"
        "'worker','server','t',CASE WHEN i<=100000 THEN 'completed' ELSE 'pending' END,i,i,100,100 FROM n;"
        "ANALYZE;"));
  }
  LaneMessageClaimFilter all;
  LaneMessageClaimFilter filtered;
  filtered.msg_type = "t";
  filtered.recipient_id = "worker";
  filtered.run_id = "r";
  filtered.message_ids = V{"m100001"};
  auto conn = raw();
  const std::pair<const char*, std::string> statements[] = {
      {"claim", lane_claim_query(all, 1000).sql()},
      {"claim with every filter", lane_claim_query(filtered, 1000).sql()},
  };
  for (const auto& [name, sql] : statements) {
    SCOPED_TRACE(name);
    const std::vector<std::string> plan = plan_of(*conn, sql);
    ASSERT_FALSE(plan.empty());
    // One ordered range of the open-message index: no scan of the table, no
    // sort of what it read (the limit stops the walk).
    EXPECT_EQ(plan[0].rfind("SEARCH projected_lane_messages USING INDEX idx_lane_messages_open (namespace=? AND "
                            "inbox_id=?)",
                            0),
              0u)
        << plan[0];
    for (const std::string& detail : plan) EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
  }
  // The answers: the first pending message in seq order, then the next.
  EXPECT_EQ(claim("w", 1), V{"m100001"});
  EXPECT_EQ(claim("w", 2), (V{"m100002", "m100003"}));
}

TEST_F(LaneTest, TheOpenMessageIndexIsCreatedOnAnExistingFile) {
  ASSERT_TRUE(raw()->execute_batch("DROP INDEX idx_lane_messages_open"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_lane_messages_open'"), 0);
  SqliteStore reopened = open_store();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_lane_messages_open'"), 1);
  SqliteStore again = open_store();  // idempotent
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='idx_lane_messages_open' AND "
                  "sql LIKE '%WHERE status IN (''pending'',''claimed'')'"),
            1);
}

TEST_F(LaneTest, Settlements) {
  manual.set_seconds(1000);
  project(message("m1"));
  set_lease("m1", 2000, "owner");
  ASSERT_TRUE(store.run(store_op::AckProjectedLaneMessage{"m1", "intruder"}));
  EXPECT_EQ(get("m1").status, "claimed");
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"m1", "owner", R"({"err":1})", -7}));
  ProjectedLaneMessage requeued = get("m1");
  EXPECT_EQ(requeued.status, "pending");
  EXPECT_EQ(requeued.available_at, 1000);
  EXPECT_EQ(requeued.retry_count, 1);
  EXPECT_EQ(requeued.seq, 1);
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"m1", "anyone", std::nullopt, 30}));
  requeued = get("m1");
  EXPECT_EQ(requeued.available_at, 1030);
  EXPECT_EQ(requeued.retry_count, 2);
  EXPECT_EQ(requeued.error_json, R"({"err":1})");
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{
      "m1", "anyone", std::nullopt, std::numeric_limits<std::int64_t>::max()}));
  EXPECT_EQ(get("m1").available_at, std::numeric_limits<std::int64_t>::max());
  set_lease("m1", 2000, "owner");
  ASSERT_TRUE(store.run(store_op::DeadLetterProjectedLaneMessage{"m1", "owner", std::nullopt}));
  EXPECT_EQ(get("m1").status, "dead-letter");
  EXPECT_FALSE(get("m1").claimed_by);
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"m1", "owner", std::nullopt, 0}));
  EXPECT_EQ(get("m1").status, "dead-letter");
  project(message("m2"));
  ASSERT_TRUE(store.run(store_op::AckProjectedLaneMessage{"m2", "anyone"}));
  EXPECT_EQ(get("m2").status, "completed");
}

TEST_F(LaneTest, TwoThreadsNeverShareAMessage) {
  manual.set_seconds(1000);
  for (int i = 0; i < 40; ++i) project(message("m" + std::to_string(i)));
  SqliteStore second = open_store();
  std::vector<std::string> got[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      SqliteStore& handle = t == 0 ? store : second;
      for (;;) {
        LaneMessageClaimFilter filter;
        filter.namespace_name = "ns";
        filter.inbox_id = "inbox";
        filter.claimed_by = "w" + std::to_string(t);
        filter.limit = 3;
        filter.lease_seconds = 60;
        auto claimed = handle.run(store_op::ClaimProjectedLaneMessages{filter});
        ASSERT_TRUE(claimed) << claimed.error().display();
        if (claimed->empty()) return;
        for (const auto& m : *claimed) got[t].push_back(m.message_id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all(got[0].begin(), got[0].end());
  for (const auto& id : got[1]) EXPECT_TRUE(all.insert(id).second) << id << " claimed twice";
  EXPECT_EQ(all.size(), 40u);
}

}  // namespace sqlite_lane_messages_test
}  // namespace marnivole
