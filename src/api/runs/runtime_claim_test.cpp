#include "api/runs/runtime_claim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/runs/runtime_lane_testing.h"
#include "store/store_testing.h"

namespace marnivole {
namespace runtime_claim_test {

using testing::json;

class RuntimeClaimTest : public testing::RuntimeLaneTest {
 protected:
  DatabaseResult<std::vector<RuntimeClaimedWork>> claim(std::string_view worker, std::uint64_t limit = 1,
                                                        std::int64_t lease = 60,
                                                        std::optional<std::string> run_id = std::nullopt) {
    return store().transaction(
        [&](UnitOfWork& uow) { return claim_runtime_work_in(uow, worker, limit, lease, run_id); });
  }
  std::vector<RuntimeClaimedWork> must_claim(std::string_view worker, std::uint64_t limit = 1,
                                             std::int64_t lease = 60,
                                             std::optional<std::string> run_id = std::nullopt) {
    auto work = claim(worker, limit, lease, std::move(run_id));
    EXPECT_TRUE(work.has_value()) << work.error().display();
    return work.value_or(std::vector<RuntimeClaimedWork>{});
  }
  std::string answer(const std::vector<RuntimeClaimedWork>& work) { return claimed_work_answer_text(work); }
};

TEST_P(RuntimeClaimTest, TheFirstClaimStartsTheRunAndStampsThePayload) {
  const std::int64_t created = admit("r1", R"("join_node_ids":[],"start_join_mask":0,"start_node_id":"start")");
  const auto work = must_claim(" w1 ");
  ASSERT_EQ(work.size(), 1u);
  const std::int64_t start_seq = events("r1").back().seq;
  EXPECT_EQ(start_seq, created + 1);
  EXPECT_EQ(events("r1").back().event_type, "workflow.recorded_transition.v1");
  const std::string payload =
      R"({"contract_version":1,"kind":"workflow.run.execute","run_id":"r1","workflow_id":"wf","conversation_id":"c-r1",)"
      R"("turn_node_id":"turn-r1","user_id":null,"initial_state":{"_rt_worker_protocol":"sync-v1"},)"
      R"("join_node_ids":[],"start_join_mask":0,"start_node_id":"start","expected_event_seq":)" +
      std::to_string(start_seq) + R"(,"runtime_started":true})";
  // lease_until: Unix seconds on SQLite, the database's timestamp text on
  // PostgreSQL.
  const std::string lease = GetParam() == DatabaseBackend::kSqlite
                                ? std::to_string(now() + 60)
                                : compact_json(JsonValue(*work[0].lease_until->if_text()));
  EXPECT_EQ(answer(work), R"({"work":[{"message_id":"lane|r1","claimed_by":" w1 ","run_id":"r1","step_id":"start",)"
                          R"("correlation_id":"r1","payload":)" +
                              payload + R"(,"expected_event_seq":)" + std::to_string(start_seq) +
                              R"(,"lease_until":)" + lease + "}]}");
  const ProjectedLaneMessage stored = message("lane|r1");
  EXPECT_EQ(stored.payload_json, payload);
  EXPECT_EQ(stored.status, "claimed");
  EXPECT_EQ(stored.claimed_by, " w1 ");  // used as sent
  EXPECT_EQ(store().run(store_op::GetServerRun{"r1"}).value()->status, "running");

  // Nothing more is claimable; after the lease ran out another worker gets
  // the same item and no second start is recorded.
  EXPECT_EQ(answer(must_claim("w2")), R"({"work":[]})");
  expire_lease("lane|r1");
  const std::size_t events_before = events("r1").size();
  const auto again = must_claim("w2");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(events("r1").size(), events_before);
  EXPECT_EQ(again[0].expected_event_seq, start_seq);
  EXPECT_EQ(compact_json(again[0].payload), payload);
  EXPECT_EQ(message("lane|r1").claimed_by, "w2");
}

TEST_P(RuntimeClaimTest, MessagesOfACancelRequestedRunAreRetiredAndCountAgainstTheLimit) {
  admit("r1");
  admit("r2");
  ServerRunUpdate update;
  update.status = "cancelling";
  update.cancel_requested = true;
  ASSERT_TRUE(store().run(store_op::UpdateServerRun{"r1", update}).has_value());
  EXPECT_EQ(answer(must_claim("w1")), R"({"work":[]})");
  EXPECT_EQ(message("lane|r1").status, "cancelled");
  EXPECT_FALSE(message("lane|r1").claimed_by.has_value());
  EXPECT_EQ(message("lane|r2").status, "pending");
  EXPECT_EQ(events("r1").size(), 1u);  // no start
  ASSERT_EQ(must_claim("w1").size(), 1u);
}

TEST_P(RuntimeClaimTest, ContinuationsCarryTheirExpectedEventSeq) {
  project("m1", "r9", "workflow.step.execute", R"({"token_id":"t","expected_event_seq":-3})");
  project("m2", std::nullopt, "workflow.step.execute", R"({"expected_event_seq":4,"x":[1]})");
  // A run.execute message already started reads its stamped seq back.
  project("m3", "r8", "workflow.run.execute", R"({"runtime_started":true,"expected_event_seq":9})");
  const auto work = must_claim("w1", 5);
  ASSERT_EQ(work.size(), 3u);
  EXPECT_EQ(work[0].expected_event_seq, -3);
  EXPECT_EQ(work[1].run_id, "");  // no run id: the empty string, no run to cancel
  EXPECT_EQ(compact_json(work[1].payload), R"({"expected_event_seq":4,"x":[1]})");
  EXPECT_EQ(work[2].expected_event_seq, 9);
  EXPECT_EQ(message("m3").payload_json, R"({"runtime_started":true,"expected_event_seq":9})");
}

TEST_P(RuntimeClaimTest, PoisonMessagesAreDeadLetteredAndTheClaimGoesOn) {
  project("m1", "r9", "workflow.step.execute", R"({"token_id":"t"})");
  project("m2", "r9", "workflow.step.execute", "not json");
  project("m3", "r9", "workflow.step.execute", R"({"expected_event_seq":1.5})");
  project("m4", "r9", "workflow.step.execute", R"({"expected_event_seq":2})");
  const auto work = must_claim("w1", 1);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].message_id, "m4");
  EXPECT_EQ(message("m4").status, "claimed");
  for (const char* id : {"m1", "m2", "m3"}) {
    EXPECT_EQ(message(id).status, "dead-letter") << id;
    EXPECT_FALSE(message(id).claimed_by.has_value()) << id;
  }
  const JsonValue reason(conflict(R"(continuation lane message "m1" lacks expected_event_seq)"));
  EXPECT_EQ(message("m1").error_json, R"({"reason":)" + compact_json(reason) + "}");
  EXPECT_TRUE(message("m2").error_json->starts_with(R"({"reason":"event payload is not valid JSON: )"))
      << *message("m2").error_json;
}

TEST_P(RuntimeClaimTest, ARefusedStartRollsTheWholeClaimBack) {
  project("m1", "r9", "workflow.step.execute", R"({"expected_event_seq":2})");
  // The start is sound, but the run moved past the seq it expects: the
  // store's conflict, not a payload no claim could ever start.
  const std::int64_t created = admit("r2");
  ASSERT_TRUE(store().run(store_op::AppendServerRunEvent{"r2", "run.note", "{}"}).has_value());
  auto refused = claim("w1", 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            conflict("expected_event_seq " + std::to_string(created) + ", current " + std::to_string(created + 1)));
  EXPECT_EQ(message("m1").status, "pending");
  EXPECT_FALSE(message("m1").claimed_by.has_value());
  EXPECT_EQ(message("lane|r2").status, "pending");
}

// Admission payloads whose start the reducer refuses on their own values
// (written before submission refused them, or by another path): each is set
// aside with the store's text of the refusal, and the run admitted after
// them is handed out. Cancelling such a run still succeeds.
TEST_P(RuntimeClaimTest, AStartNoClaimCouldRecordIsDeadLetteredAndTheClaimGoesOn) {
  struct Case {
    const char* extra;  // admission keys; "" with no run id on the message
    const char* refusal;
  };
  const Case cases[] = {
      {R"("initial_state":{"_rt_routes":"zz"})",
       R"(cannot encode recorded runtime JSON: invalid type: string "zz", expected a sequence)"},
      {R"("initial_state":{"_rt_routes":[{"bogus":1}]})",
       "cannot encode recorded runtime JSON: unknown field `bogus`, expected one of `edge_id`, `source_node_id`, "
       "`target_node_id`, `aliases`, `join_mask`, `predicate`, `multiplicity`, `is_default`, `priority`, "
       "`source_fanout`"},
      {R"("join_node_ids":["x","x"])", R"(recorded runtime frontier join_node_ids is invalid: duplicate join node "x")"},
      {R"("join_node_ids":[""])", "recorded runtime frontier.join_node_ids must not be empty"},
      {R"("start_join_mask":-1)", "recorded runtime frontier pending/suspended is invalid: mask must be non-negative"},
      {"", "recorded runtime run_id must not be empty"},
  };
  // SQLite words the store's refusal with a prefix, PostgreSQL shows it as it is.
  const std::string prefix = GetParam() == DatabaseBackend::kSqlite ? "invalid recorded runtime transition: " : "";
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string run_id = "bad" + std::to_string(ids.size());
    if (*c.extra == '\0') {
      project("lane|" + run_id, std::nullopt, "workflow.run.execute", R"({"workflow_id":"wf","conversation_id":"c"})");
    } else {
      admit(run_id, c.extra);
    }
    ids.push_back(run_id);
  }
  admit("good");

  const auto work = must_claim("w1");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].run_id, "good");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const ProjectedLaneMessage set_aside = message("lane|" + ids[i]);
    EXPECT_EQ(set_aside.status, "dead-letter") << cases[i].extra;
    EXPECT_FALSE(set_aside.claimed_by.has_value()) << cases[i].extra;
    const JsonValue reason(prefix + cases[i].refusal);
    EXPECT_EQ(set_aside.error_json, R"({"reason":)" + compact_json(reason) + "}") << cases[i].extra;
  }
  EXPECT_EQ(events("bad0").size(), 1u);  // nothing recorded
  EXPECT_EQ(answer(must_claim("w1", 10)), R"({"work":[]})");

  // The cancel of such a run records its start from the empty state.
  for (const std::string run_id : {"bad0", "bad1", "bad2"}) {
    auto cancelled = store().run(store_op::RequestServerRunCancel{run_id});
    ASSERT_TRUE(cancelled.has_value()) << run_id << ": " << cancelled.error().display();
    EXPECT_EQ(store().run(store_op::GetServerRun{run_id}).value()->status, "cancelled") << run_id;
    EXPECT_EQ(message("lane|" + run_id).status, "dead-letter") << run_id;
  }
}

TEST_P(RuntimeClaimTest, ARunRestrictionTakesOnlyThatRunsMessages) {
  admit("r1");
  project("m0", std::string(""), "workflow.step.execute", R"({"expected_event_seq":1})");
  EXPECT_EQ(answer(must_claim("w1", 5, 60, std::string("r2"))), R"({"work":[]})");
  const auto empty_run = must_claim("w1", 5, 60, std::string(""));
  ASSERT_EQ(empty_run.size(), 1u);
  EXPECT_EQ(empty_run[0].message_id, "m0");
  const auto r1 = must_claim("w1", 5, 60, std::string("r1"));
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].message_id, "lane|r1");
}

TEST_P(RuntimeClaimTest, AnyRuntimeStartedButTrueStartsTheRun) {
  admit("r1", R"("runtime_started":"true")");
  const auto work = must_claim("w1");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(events("r1").back().event_type, "workflow.recorded_transition.v1");
  EXPECT_EQ(*work[0].payload.find("runtime_started"), JsonValue(true));
}

INSTANTIATE_TEST_SUITE_P(Stores, RuntimeClaimTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace runtime_claim_test
}  // namespace marnivole
