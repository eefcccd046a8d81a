#include "api/runs/runtime_claim.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/capabilities/capability_testing.h"
#include "api/runs/runtime_lane_testing.h"
#include "store/store_testing.h"

namespace marnivole {
namespace runtime_claim_test {

using testing::json;
using testing::random_letters;

class RuntimeClaimTest : public testing::RuntimeLaneTest {
 protected:
  DatabaseResult<std::vector<RuntimeClaimedWork>> claim(std::string_view worker, std::uint64_t limit = 1,
                                                        std::int64_t lease = 60,
                                                        std::optional<std::string> run_id = std::nullopt,
                                                        std::uint64_t answer_bytes = kClaimAnswerBytes) {
    return store().transaction(
        [&](UnitOfWork& uow) { return claim_runtime_work_in(uow, worker, limit, lease, run_id, answer_bytes); });
  }
  std::vector<RuntimeClaimedWork> must_claim(std::string_view worker, std::uint64_t limit = 1,
                                             std::int64_t lease = 60,
                                             std::optional<std::string> run_id = std::nullopt,
                                             std::uint64_t answer_bytes = kClaimAnswerBytes) {
    auto work = claim(worker, limit, lease, std::move(run_id), answer_bytes);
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

// Starts whose payload is sound but which the store refuses for what they
// name: each would be refused at every claim of the lane, so it is set aside
// with the store's text, the claim goes on to the run admitted after it, and
// cancelling the refused run still succeeds. (A start id that another run
// recorded is the worker results' table.)
TEST_P(RuntimeClaimTest, AStartTheStoreRefusesIsDeadLetteredAndTheClaimGoesOn) {
  struct Case {
    std::string name;
    // Puts the run's "workflow.run.execute" message "lane|{run}" in place;
    // answers the refusal's text.
    std::function<std::string(const std::string& run)> arrange;
    // The run's status once cancelled; none: the run has no row.
    std::optional<std::string> cancelled;
  };
  // A run row and an admission message of two different conversations.
  const auto row_and_message = [&](const std::string& run, std::string_view row_conversation,
                                   std::string_view payload) {
    auto done = store().transaction([&](UnitOfWork& uow) -> DatabaseResult<void> {
      if (!row_conversation.empty()) {
        ServerRunCreate row{run, std::string(row_conversation), "wf", std::nullopt, "turn", "queued"};
        if (auto created = uow.run(store_op::CreateServerRun{row}); !created) return created;
      }
      return project(uow, "lane|" + run, run, "workflow.run.execute", std::string(payload));
    });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  };
  const Case cases[] = {
      {"the run moved past the seq it expects",
       [&](const std::string& run) {
         const std::int64_t created = admit(run);
         const std::int64_t note = store().run(store_op::AppendServerRunEvent{run, "run.note", "{}"}).value().seq;
         return conflict("expected_event_seq " + std::to_string(created) + ", current " + std::to_string(note));
       },
       "cancelled"},
      {"a run row of another conversation",
       [&](const std::string& run) {
         row_and_message(run, "c-other", R"({"workflow_id":"wf","conversation_id":"c-)" + run + R"("})");
         return conflict(R"(run identity differs for ")" + run + "\"");
       },
       "cancelled"},
      {"no user turn for a run without a row",
       [&](const std::string& run) {
         row_and_message(run, "", R"({"workflow_id":"wf","conversation_id":"c-)" + run + R"("})");
         return conflict("start transition requires user_turn_node_id");
       },
       std::nullopt},
      {"an unreadable record under the start's id",
       [&](const std::string& run) {
         admit(run);
         EXPECT_TRUE(store()
                         .run(store_op::AppendServerRunEvent{"elsewhere-" + run, "workflow.recorded_transition.v1",
                                                             R"({"transition_id":"start-)" + run + R"(","extra":1})"})
                         .has_value());
         return std::string("event payload is not valid JSON: unknown field `extra`");
       },
       "cancelling"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string run = "refused" + std::to_string(i);
    const std::string reason = c.arrange(run);
    const std::size_t events_before = events(run).size();
    admit("good" + std::to_string(i));
    const auto work = must_claim("w1", 5);
    ASSERT_EQ(work.size(), 1u) << c.name;
    EXPECT_EQ(work[0].run_id, "good" + std::to_string(i)) << c.name;
    const ProjectedLaneMessage refused = message("lane|" + run);
    EXPECT_EQ(refused.status, "dead-letter") << c.name;
    EXPECT_FALSE(refused.claimed_by.has_value()) << c.name;
    auto error = decoded_json(refused.error_json);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_TRUE(error->find("reason")->as_string().starts_with(reason)) << c.name << ": " << *refused.error_json;
    EXPECT_EQ(events(run).size(), events_before) << c.name;  // nothing recorded

    auto cancelled = store().run(store_op::RequestServerRunCancel{run});
    ASSERT_TRUE(cancelled.has_value()) << c.name << ": " << cancelled.error().display();
    const auto row = store().run(store_op::GetServerRun{run}).value();
    EXPECT_EQ(row ? std::optional(row->status) : std::nullopt, c.cancelled) << c.name;
  }
}

// Admission payloads whose start no claim could record (written before
// submission refused them, or by another path): the reducer refuses some on
// both stores, and PostgreSQL refuses the data of others, which SQLite
// records (U+0000 anywhere in the recorded state or graph, which the jsonb
// read of a recorded transition cannot hold; an id whose index row is too
// large). Each is set aside with the store's text of the refusal, the run
// admitted after them is handed out, and cancelling such a run still
// succeeds.
TEST_P(RuntimeClaimTest, AStartNoClaimCouldRecordIsDeadLetteredAndTheClaimGoesOn) {
  const bool postgres = GetParam() == DatabaseBackend::kPostgres;
  const std::string unicode_escape =
      "PostgreSQL operation failed: ERROR: unsupported Unicode escape sequence (SQLSTATE 22P05)";
  const std::string long_id = random_letters(3000, 7);
  struct Case {
    std::string name;
    std::string extra;  // admission keys, with the run's row and event
    std::optional<std::string> refusal;  // on this store; none: handed out
    // Written alone, without a run row: the message's run id and payload.
    std::string lone_run_id = {};
    std::string lone_payload = {};
  };
  // SQLite words the store's refusal with a prefix, PostgreSQL shows it as it is.
  const std::string prefix = postgres ? "" : "invalid recorded runtime transition: ";
  const std::optional<std::string> on_postgres = postgres ? std::optional(unicode_escape) : std::nullopt;
  const Case cases[] = {
      {"routes not a list", R"("initial_state":{"_rt_routes":"zz"})",
       prefix + R"(cannot encode recorded runtime JSON: invalid type: string "zz", expected a sequence)"},
      {"a route of unknown fields", R"("initial_state":{"_rt_routes":[{"bogus":1}]})",
       prefix + "cannot encode recorded runtime JSON: unknown field `bogus`, expected one of `edge_id`, "
                "`source_node_id`, `target_node_id`, `aliases`, `join_mask`, `predicate`, `multiplicity`, "
                "`is_default`, `priority`, `source_fanout`"},
      {"a repeated join", R"("join_node_ids":["x","x"])",
       prefix + R"(recorded runtime frontier join_node_ids is invalid: duplicate join node "x")"},
      {"an empty join", R"("join_node_ids":[""])",
       prefix + "recorded runtime frontier.join_node_ids must not be empty"},
      {"a negative mask", R"("start_join_mask":-1)",
       prefix + "recorded runtime frontier pending/suspended is invalid: mask must be non-negative"},
      {"no run id", "", prefix + "recorded runtime run_id must not be empty", "",
       R"({"workflow_id":"wf","conversation_id":"c"})"},
      {"a NUL in the state", R"("initial_state":{"x":"a\u0000b"})", on_postgres},
      {"a NUL in a key of the state", R"("initial_state":{"k\u0000":1})", on_postgres},
      {"a NUL in a route's node",
       R"("initial_state":{"_rt_routes":[{"source_node_id":"start","target_node_id":"e\u0000"}]})", on_postgres},
      {"a NUL in a node op", R"("initial_state":{"_rt_node_ops":{"start":"o\u0000"}})", on_postgres},
      {"a NUL in a join", R"("join_node_ids":["j\u0000"])", on_postgres},
      // Not read as jsonb: stored by both.
      {"a NUL in the user", R"("user_id":"u\u0000")", std::nullopt},
      {"a run id past the index", "", postgres ? std::optional<std::string>("index row") : std::nullopt, long_id,
       R"({"workflow_id":"wf","conversation_id":"c","turn_node_id":"t"})"},
      {"a conversation past the index", "", postgres ? std::optional<std::string>("index row") : std::nullopt,
       "long-conversation",
       R"({"workflow_id":"wf","conversation_id":")" + long_id + R"(","turn_node_id":"t"})"},
  };
  std::vector<std::string> ids;
  std::vector<std::string> handed_out_ids;
  for (const Case& c : cases) {
    const std::string run_id = c.lone_payload.empty() ? "bad" + std::to_string(ids.size()) : c.lone_run_id;
    if (c.lone_payload.empty()) {
      admit(run_id, c.extra);
    } else {
      project("lane|bad" + std::to_string(ids.size()), run_id.empty() ? std::nullopt : std::optional(run_id),
              "workflow.run.execute", c.lone_payload,
              [](NewProjectedLaneMessage& message) { message.conversation_id = "c"; });
    }
    ids.push_back(run_id);
    if (!c.refusal) handed_out_ids.push_back(run_id);
  }
  admit("good");
  handed_out_ids.push_back("good");

  std::vector<std::string> handed_out;
  for (const RuntimeClaimedWork& item : must_claim("w1", 50)) handed_out.push_back(item.run_id);
  EXPECT_EQ(handed_out, handed_out_ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    const ProjectedLaneMessage message = this->message("lane|bad" + std::to_string(i));
    if (!c.refusal) {
      EXPECT_EQ(message.status, "claimed") << c.name;
      continue;
    }
    EXPECT_EQ(message.status, "dead-letter") << c.name;
    EXPECT_FALSE(message.claimed_by.has_value()) << c.name;
    auto error = decoded_json(message.error_json);
    ASSERT_TRUE(error.has_value()) << c.name;
    const std::string reason = error->find("reason")->as_string();
    if (*c.refusal == "index row") {
      EXPECT_TRUE(reason.starts_with("PostgreSQL operation failed: ERROR: index row ") &&
                  reason.ends_with("(SQLSTATE 54000)"))
          << c.name << ": " << reason;
    } else {
      EXPECT_EQ(reason, *c.refusal) << c.name;
    }
    if (c.lone_payload.empty()) {
      EXPECT_EQ(events(ids[i]).size(), 1u) << c.name;  // nothing recorded
    }
  }
  EXPECT_EQ(answer(must_claim("w1", 10)), R"({"work":[]})");

  // Every such run with a row cancels: a start refused for what it holds is
  // recorded from the run row alone.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!cases[i].lone_payload.empty()) continue;
    auto cancelled = store().run(store_op::RequestServerRunCancel{ids[i]});
    ASSERT_TRUE(cancelled.has_value()) << cases[i].name << ": " << cancelled.error().display();
    EXPECT_EQ(store().run(store_op::GetServerRun{ids[i]}).value()->status, "cancelled") << cases[i].name;
    EXPECT_EQ(message("lane|" + ids[i]).status, cases[i].refusal ? "dead-letter" : "cancelled") << cases[i].name;
  }
}

// A claim hands out messages until the work it answers reaches its byte
// bound: the message that reaches it is the last (the first goes out however
// large) and the rest are not leased, so the next claim takes them at once.
TEST_P(RuntimeClaimTest, AClaimStopsAtItsAnswerBound) {
  const std::string pad(1000, 'x');
  for (const char* id : {"m0", "m1", "m2", "m3", "m4"}) {
    project(id, "r9", "workflow.step.execute", R"({"expected_event_seq":1,"pad":")" + pad + R"("})");
  }
  // Each message counts its payload and ids, its claimant and an item's keys.
  const std::uint64_t each = lane_claim_bytes(message("m0")) + std::string_view("w1").size() + kClaimItemOverheadBytes;
  const auto ids = [](const std::vector<RuntimeClaimedWork>& work) {
    std::vector<std::string> out;
    for (const RuntimeClaimedWork& item : work) out.push_back(item.message_id);
    return out;
  };
  EXPECT_EQ(ids(must_claim("w1", 10, 60, std::nullopt, 2 * each)), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(message("m2").status, "pending");
  EXPECT_FALSE(message("m2").claimed_by.has_value());
  EXPECT_EQ(ids(must_claim("w1", 10, 60, std::nullopt, 2 * each + 1)), (std::vector<std::string>{"m2", "m3", "m4"}));
  for (const char* id : {"m5", "m6"}) {
    project(id, "r9", "workflow.step.execute", R"({"expected_event_seq":1,"pad":")" + pad + R"("})");
  }
  EXPECT_EQ(ids(must_claim("w1", 10, 60, std::nullopt, 1)), (std::vector<std::string>{"m5"}));
  EXPECT_EQ(ids(must_claim("w1", 1)), (std::vector<std::string>{"m6"}));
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

// The lease a worker may ask for, on both stores alike: at most the
// service's longest (an hour, or half a minute). Anything longer, however
// long, is refused naming lease_seconds before the store is touched
// (PostgreSQL could not even add the longest to its clock), as is a lease
// below one second; a value that is no 64-bit integer is refused by the
// body's reader. A claim that asks for none gets 60 s, or the longest when
// that is shorter: never a refusal. A refused claim leases nothing: the
// message is pending after it.
TEST_P(RuntimeClaimTest, ALeaseIsAtMostTheServersLongest) {
  const std::string required(kClaimRequestRequiredMessage);
  const auto too_long = [](std::int64_t longest) {
    return "lease_seconds must be at most " + std::to_string(longest) + " (the longest lease this server grants)";
  };
  struct Case {
    std::int64_t longest;
    std::string lease;  // the member's JSON value ("" leaves it out)
    std::optional<std::int64_t> leased;
    std::string refusal{};  // the whole message, or a part of the reader's
  };
  const Case cases[] = {
      {30, "", 30},
      {30, "30", 30},
      {30, "60", std::nullopt, too_long(30)},
      {3600, "", 60},
      {3600, "1", 1},
      {3600, "3600", 3600},
      {3600, "0", std::nullopt, required},
      {3600, "-1", std::nullopt, required},
      {3600, "-9223372036854775808", std::nullopt, required},
      {3600, "3601", std::nullopt, too_long(3600)},
      {3600, "1000000000000", std::nullopt, too_long(3600)},
      {3600, "9223372036854775807", std::nullopt, too_long(3600)},
      {3600, "9223372036854775808", std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
      {3600, "1e3", std::nullopt, "invalid type: floating point `1000.0`, expected i64"},
      {3600, "1.5", std::nullopt, "invalid type: floating point `1.5`, expected i64"},
      {3600, R"("60")", std::nullopt, R"(invalid type: string "60", expected i64)"},
      {3600, "null", std::nullopt, "invalid type: null, expected i64"},
  };
  admit("r1");
  for (const Case& c : cases) {
    SCOPED_TRACE((c.lease.empty() ? std::string("absent") : c.lease) + " of " + std::to_string(c.longest));
    ApiEffectRequest request = testing::effect_request("POST", "/internal/runtime/claim", R"({"roles":["worker"]})",
                                                       c.lease.empty() ? R"({"claimed_by":"w1"})"
                                                                       : R"({"claimed_by":"w1","lease_seconds":)" +
                                                                             c.lease + "}");
    request.principal_from_roles_header = true;
    const ProjectedLaneMessage before = message("lane|r1");
    const ApiEffectResponse answer = runtime_claim_effect(store(), request, c.longest);
    if (c.leased) {
      ASSERT_EQ(answer.status, 200) << answer.body;
      ASSERT_EQ(json(answer.body).find("work")->as_array().size(), 1u) << answer.body;
      EXPECT_NEAR(static_cast<double>(lease_left("lane|r1")), static_cast<double>(*c.leased), 1.0);
      expire_lease("lane|r1");
      continue;
    }
    EXPECT_EQ(answer.status, 422) << answer.body;
    const JsonValue body = json(answer.body);
    EXPECT_EQ(body.find("code")->as_string(), "MARNIVOLE_INVALID_REQUEST");
    const std::string& text = body.find("message")->as_string();
    if (c.refusal.starts_with("invalid ")) {
      EXPECT_TRUE(text.starts_with(c.refusal + " at line 1 column ")) << text;
    } else {
      EXPECT_EQ(text, c.refusal);
    }
    const ProjectedLaneMessage after = message("lane|r1");
    EXPECT_EQ(after.claimed_by, before.claimed_by);
    EXPECT_EQ(after.lease_until, before.lease_until);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RuntimeClaimTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace runtime_claim_test
}  // namespace marnivole
