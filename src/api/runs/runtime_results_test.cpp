#include "api/runs/runtime_results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "api/capabilities/capability_testing.h"
#include "api/runs/run_resume.h"
#include "api/runs/run_routes.h"
#include "api/runs/runtime_claim.h"
#include "api/runs/runtime_lane_testing.h"
#include "store/run_control_rules.h"
#include "store/store_testing.h"
#include "workflow/runs/runtime_requests.h"
#include "workflow/runs/runtime_successor_steps.h"

namespace marnivole {
namespace runtime_results_test {

using testing::json;
using testing::random_letters;

constexpr std::string_view kLine = R"("_rt_routes":[{"source_node_id":"start","target_node_id":"end"}])";
constexpr std::string_view kFanout =
    R"("_rt_routes":[{"source_node_id":"start","target_node_id":"a","source_fanout":true},)"
    R"({"source_node_id":"start","target_node_id":"b","source_fanout":true},)"
    R"({"source_node_id":"a","target_node_id":"a"}])";

RecordedWorkerSuccessEffect effect(std::string id, RuntimeWorkerEffectStatus status = RuntimeWorkerEffectStatus::kSuccess) {
  RecordedWorkerSuccessEffect e;
  e.contract_version = 1;
  e.effect_id = std::move(id);
  e.status = status;
  return e;
}

RecordedWorkerHandoff handoff(const RuntimeClaimedWork& work) {
  return {work.message_id, work.claimed_by, work.run_id, work.step_id.value_or(""), work.correlation_id.value_or("")};
}

class RuntimeResultsTest : public testing::RuntimeLaneTest {
 protected:
  // A run admitted with these routes in its initial state.
  void admit_with(const std::string& run_id, std::string_view routes) {
    admit(run_id, R"("initial_state":{)" + std::string(routes) + R"(,"_rt_node_ops":{"end":{"tool":"x"}}})");
  }
  std::vector<RuntimeClaimedWork> claim(std::string_view worker, std::uint64_t limit = 1,
                                        const std::optional<std::string>& run_id = std::nullopt) {
    auto work = store().transaction([&](UnitOfWork& uow) {
      return claim_runtime_work_in(uow, worker, limit, 60, run_id, kClaimAnswerBytes);
    });
    EXPECT_TRUE(work.has_value()) << work.error().display();
    return work.value_or(std::vector<RuntimeClaimedWork>{});
  }
  RuntimeClaimedWork claim_one(std::string_view worker = "w1",
                               const std::optional<std::string>& run_id = std::nullopt) {
    auto work = claim(worker, 1, run_id);
    EXPECT_EQ(work.size(), 1u);
    return work.empty() ? RuntimeClaimedWork{} : work[0];
  }
  DatabaseResult<RecordedTransitionResult> report(const RecordedWorkerHandoff& h,
                                                  std::optional<RecordedRuntimeTransition> transition,
                                                  std::optional<RecordedWorkerSuccessEffect> e) {
    return store().transaction([&](UnitOfWork& uow) {
      return apply_runtime_result_in(uow, h, transition, e, [this] { return now(); });
    });
  }
  RecordedTransitionResult must_report(const RecordedWorkerHandoff& h, const RecordedWorkerSuccessEffect& e) {
    auto result = report(h, std::nullopt, e);
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result.value_or(RecordedTransitionResult{});
  }
  // The store step of a worker effect and its successor steps under
  // `bound`, in one transaction (apply_runtime_result_in's first and third
  // steps).
  DatabaseResult<RuntimeSuccessorSteps> report_and_project(const RuntimeClaimedWork& work,
                                                           const RecordedWorkerSuccessEffect& e,
                                                           std::uint64_t bound = kRuntimeSuccessorStepBytes) {
    return store().transaction([&](UnitOfWork& uow) -> DatabaseResult<RuntimeSuccessorSteps> {
      std::optional<RecordedRunBasis> written;
      auto step = uow.run(store_op::ApplyClaimedRecordedWorkerEffect{handoff(work), e, &written});
      if (!step) return std::unexpected(step.error());
      const RuntimeReportedStep reported{work.message_id, true, written ? &*written : nullptr};
      return project_runtime_successor_steps(uow, *step, [this] { return now(); }, bound, &reported);
    });
  }
  // The same with the step reported as a transition that finishes the
  // claimed message's token (the first pending one) without successors.
  DatabaseResult<RuntimeSuccessorSteps> report_transition_and_project(const RuntimeClaimedWork& work) {
    const RecordedRuntimeState state =
        store().run(store_op::ReadRecordedRuntimeState{work.run_id, "wf", "c-" + work.run_id}).value().value();
    RecordedRuntimeTransition step;
    step.contract_version = 1;
    step.transition_id = "t-" + work.message_id;
    step.expected_event_seq = events(work.run_id).back().seq;
    step.kind = RecordedTransitionKind::kRecordedStepSuccess;
    step.run_id = work.run_id;
    step.workflow_id = "wf";
    step.conversation_id = "c-" + work.run_id;
    step.step_seq = state.last_step_seq + 1;
    const RuntimeFrontierToken& finished = state.frontier.pending.front();
    step.node_id = finished.node_id;
    step.token_id = finished.token_id;
    step.parent_token_id = finished.parent_token_id;
    step.frontier = state.frontier;
    step.frontier->pending.erase(step.frontier->pending.begin());
    return store().transaction([&](UnitOfWork& uow) -> DatabaseResult<RuntimeSuccessorSteps> {
      std::optional<RecordedRunBasis> written;
      auto recorded = uow.run(store_op::ApplyClaimedRecordedRuntimeTransition{handoff(work), step, false, &written});
      if (!recorded) return std::unexpected(recorded.error());
      const RuntimeReportedStep reported{work.message_id, false, written ? &*written : nullptr};
      return project_runtime_successor_steps(uow, *recorded, [this] { return now(); }, kRuntimeSuccessorStepBytes,
                                             &reported);
    });
  }
  // A run admitted without routes (the worker's successors stand) whose
  // first step fanned out to nodes n0, n1, ...; answers their messages'
  // ids in frontier order.
  std::vector<std::string> fanned_out(const std::string& run_id, int width) {
    admit(run_id);
    RecordedWorkerSuccessEffect wide = effect("fan-" + run_id);
    for (int i = 0; i < width; ++i) wide.successors.push_back(RuntimeSuccessor{"n" + std::to_string(i), 0});
    auto fanned = report_and_project(claim_one("w1", run_id), wide);
    EXPECT_TRUE(fanned.has_value()) << fanned.error().display();
    if (fanned) {
      EXPECT_EQ(fanned->projected, static_cast<std::uint64_t>(width));
      EXPECT_EQ(fanned->payloads_read, 0u);
    }
    std::vector<std::string> ids;
    for (const ProjectedLaneMessage& m : run_messages(run_id)) {
      if (m.status == "pending") ids.push_back(m.message_id);
    }
    return ids;
  }
  // The endpoint stamps step messages with the wall clock: the SQLite clock
  // moves an hour past it, so that they are due (PostgreSQL's is the wall
  // clock).
  void keep_up_with_the_endpoint() {
    if (GetParam() == DatabaseBackend::kSqlite) {
      set_now(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count() +
              3600);
    }
  }
  // The endpoint's answer to a report on `work` by `claimant`, whose body
  // holds the handoff and then `step` (its "effect" or "transition" member).
  ApiEffectResponse served_report(const RuntimeClaimedWork& work, const std::string& claimant,
                                  const std::string& step) {
    ApiEffectRequest request = testing::effect_request("POST", "/internal/runtime/results", R"({"roles":["worker"]})");
    request.principal_from_roles_header = true;
    request.body = R"({"handoff":{"message_id":)" + compact_json(JsonValue(work.message_id)) + R"(,"claimed_by":")" +
                   claimant + R"(","run_id":)" + compact_json(JsonValue(work.run_id)) + R"(,"step_id":)" +
                   compact_json(JsonValue(work.step_id.value_or(""))) + "," +
                   R"("correlation_id":)" + compact_json(JsonValue(work.run_id)) + "}," + step + "}";
    return testing::as_served(request, runtime_result_effect(store(), request));
  }
  // Claims and reports every claimable message until none is left, each
  // with a successful effect of an id of its own.
  void drain() {
    for (int round = 0; round < 10; ++round) {
      const auto work = claim("w1", 10);
      if (work.empty()) return;
      for (const RuntimeClaimedWork& item : work) must_report(handoff(item), effect("fx-" + item.message_id));
    }
    ADD_FAILURE() << "the lane did not drain";
  }
  std::string run_status(const std::string& run_id) {
    return store().run(store_op::GetServerRun{run_id}).value()->status;
  }
  std::vector<ProjectedLaneMessage> run_messages(const std::string& run_id) {
    LaneMessageFilter filter;
    filter.namespace_name = "workflow";
    filter.correlation_id = run_id;
    filter.limit = 100000;
    return store().run(store_op::ListProjectedLaneMessages{filter, std::nullopt}).value();
  }
};

TEST_P(RuntimeResultsTest, ATwoStepRunSucceedsWithItsStepMessageAndEvents) {
  admit_with("r1", kLine);
  const RuntimeClaimedWork first = claim_one();
  RecordedWorkerSuccessEffect e1 = effect("e1");
  e1.usage = json(R"({"total_tokens":7})");
  e1.trace_events = {json("1"), json(R"({"t":2})"), json("null")};
  const RecordedTransitionResult step = must_report(handoff(first), e1);
  EXPECT_EQ(step.reduced.transition_id, "e1");
  EXPECT_FALSE(step.idempotent);
  EXPECT_EQ(message(first.message_id).status, "completed");

  // One step message for the end node, at the step's event seq.
  const std::string end_id = runtime_step_message_id("r1", "r1", "end", 1);
  const ProjectedLaneMessage end = message(end_id);
  EXPECT_EQ(end.msg_type, "workflow.step.execute");
  EXPECT_EQ(end.status, "pending");
  EXPECT_EQ(end.step_id, "end");
  EXPECT_EQ(end.created_at, now());
  const JsonValue payload = json(*end.payload_json);
  EXPECT_EQ(*payload.find("op"), json(R"({"tool":"x"})"));
  EXPECT_EQ(*payload.find("step_seq"), JsonValue(std::int64_t{1}));
  EXPECT_EQ(*payload.find("expected_event_seq"), JsonValue(step.event_seq));
  EXPECT_EQ(payload.find("resume_effect"), nullptr);

  // Usage, then three traces, after the step.
  const auto after = events("r1");
  ASSERT_GE(after.size(), 4u);
  const std::vector<ServerRunEvent> tail(after.end() - 4, after.end());
  EXPECT_EQ(tail[0].event_type, "workflow.usage.v1");
  EXPECT_EQ(tail[0].payload_json, R"({"run_id":"r1","step_id":"start","token_id":"r1","effect_id":"e1","usage":{"total_tokens":7}})");
  EXPECT_EQ(tail[3].event_type, "workflow.trace.v1");
  EXPECT_EQ(tail[3].payload_json,
            R"({"run_id":"r1","step_id":"start","token_id":"r1","effect_id":"e1","trace_index":2,"trace":null})");
  EXPECT_EQ(tail[0].seq, step.event_seq + 1);

  // The second step drains the run: the completion's answer.
  const RuntimeClaimedWork second = claim_one("w2");
  EXPECT_EQ(second.message_id, end_id);
  EXPECT_EQ(second.expected_event_seq, step.event_seq);
  const RecordedTransitionResult done = must_report(handoff(second), effect("e2"));
  EXPECT_EQ(done.reduced.transition_id, "complete-e2");
  EXPECT_EQ(store().run(store_op::GetServerRun{"r1"}).value()->status, "succeeded");
  EXPECT_EQ(events("r1").size(), after.size() + 2);  // e2 and its completion, no usage

  // The same report again: the completion's record (found again by its id),
  // idempotent; nothing new.
  const RecordedTransitionResult again = must_report(handoff(second), effect("e2"));
  EXPECT_TRUE(again.idempotent);
  EXPECT_EQ(again.reduced.transition_id, "complete-e2");
  EXPECT_EQ(again.event_seq, done.event_seq);
  EXPECT_EQ(events("r1").size(), after.size() + 2);
}

TEST_P(RuntimeResultsTest, ChangedRetriesAndLateReportsConflict) {
  admit_with("r1", kLine);
  const RuntimeClaimedWork work = claim_one();
  RecordedWorkerSuccessEffect e1 = effect("e1");
  e1.usage = json("1");
  must_report(handoff(work), e1);
  const std::size_t events_before = events("r1").size();
  const std::size_t messages_before = run_messages("r1").size();
  // Identical: idempotent, and no usage event the second time.
  EXPECT_TRUE(must_report(handoff(work), e1).idempotent);
  RecordedWorkerSuccessEffect changed = e1;
  changed.errors = {"x"};
  auto refused = report(handoff(work), std::nullopt, changed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), conflict(R"(worker handoff "lane|r1" retried with different effect)"));
  // Another worker with the identical effect: the whole handoff must match.
  RecordedWorkerHandoff other = handoff(work);
  other.claimed_by = "w9";
  refused = report(other, std::nullopt, e1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), conflict(R"(worker handoff "lane|r1" retried with different effect)"));
  EXPECT_EQ(events("r1").size(), events_before);
  EXPECT_EQ(run_messages("r1").size(), messages_before);

  // The end step's lease runs out before the report.
  const RuntimeClaimedWork end = claim_one();
  expire_lease(end.message_id);
  refused = report(handoff(end), std::nullopt, effect("e2"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            conflict(R"(worker lane message ")" + end.message_id + R"(" is not actively claimed by "w1")"));
  EXPECT_EQ(message(end.message_id).status, "claimed");
}

TEST_P(RuntimeResultsTest, EffectRefusalsLeaveTheClaimAsItWas) {
  admit_with("r1", kFanout);
  must_report(handoff(claim_one()), effect("e0"));
  const auto work = claim("w1", 5);
  ASSERT_EQ(work.size(), 2u);
  const RuntimeClaimedWork& a = work[0].step_id == "a" ? work[0] : work[1];
  const RuntimeClaimedWork& b = work[0].step_id == "a" ? work[1] : work[0];
  RecordedWorkerSuccessEffect version_two = effect("e1");
  version_two.contract_version = 2;
  RecordedWorkerHandoff unknown = handoff(a);
  unknown.message_id = "lane|none";
  RecordedWorkerHandoff other_step = handoff(a);
  other_step.step_id = "b";
  const std::string quoted = "\"" + b.message_id + "\"";
  struct Case {
    RecordedWorkerHandoff handoff;
    RecordedWorkerSuccessEffect effect;
    std::string text;
  };
  const Case cases[] = {
      {handoff(a), version_two, "worker effect contract_version/effect_id is invalid"},
      {handoff(a), effect(""), "worker effect contract_version/effect_id is invalid"},
      {unknown, effect("e1"), R"(worker lane message "lane|none" does not exist)"},
      {other_step, effect("e1"), "worker lane message \"" + a.message_id + "\" run/step/correlation identity differs"},
      // b is second in the frontier's canonical order.
      {handoff(b), effect("e1"), "worker lane message " + quoted + " result is not next in canonical frontier order"},
  };
  const std::size_t events_before = events("r1").size();
  for (const Case& c : cases) {
    auto refused = report(c.handoff, std::nullopt, c.effect);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().display(), conflict(c.text));
  }
  EXPECT_EQ(events("r1").size(), events_before);
  EXPECT_EQ(message(a.message_id).status, "claimed");
  EXPECT_EQ(message(b.message_id).status, "claimed");

  // A run with a cancel request refuses every effect.
  ServerRunUpdate update;
  update.status = "cancelling";
  update.cancel_requested = true;
  ASSERT_TRUE(store().run(store_op::UpdateServerRun{"r1", update}).has_value());
  auto refused = report(handoff(a), std::nullopt, effect("e1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            conflict("worker lane message \"" + a.message_id + "\" belongs to a cancel-requested run"));

  // A step message of a run without recorded state.
  auto projected = store().transaction([&](UnitOfWork& uow) {
    return project(uow, "m-orphan", std::string("r9"), "workflow.step.execute", R"({"expected_event_seq":1})", "s");
  });
  ASSERT_TRUE(projected.has_value());
  auto orphan = claim("w1", 5);
  ASSERT_EQ(orphan.size(), 1u);
  refused = report(handoff(orphan[0]), std::nullopt, effect("e9"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), conflict(R"(worker lane message "m-orphan" has no recorded runtime state)"));
}

TEST_P(RuntimeResultsTest, AFanOutProjectsOneMessagePerTokenAtTheSameStep) {
  admit_with("r1", kFanout);
  const RecordedTransitionResult step = must_report(handoff(claim_one()), effect("e1"));
  ASSERT_EQ(step.reduced.state.frontier.pending.size(), 2u);
  const auto work = claim("w1", 5);
  ASSERT_EQ(work.size(), 2u);
  EXPECT_NE(work[0].message_id, work[1].message_id);
  for (const RuntimeClaimedWork& item : work) {
    EXPECT_EQ(item.expected_event_seq, step.event_seq);
    EXPECT_EQ(*item.payload.find("step_seq"), JsonValue(std::int64_t{1}));
  }
  EXPECT_EQ(work[0].step_id, step.reduced.state.frontier.pending[0].node_id);
  EXPECT_EQ(work[1].step_id, step.reduced.state.frontier.pending[1].node_id);
}

TEST_P(RuntimeResultsTest, AWaitingBranchKeepsExactlyOneMessageThroughALongLoop) {
  admit_with("r1", kFanout);
  RecordedTransitionResult last = must_report(handoff(claim_one()), effect("e0"));
  // Branch a loops on itself 1,200 times; b's message waits, never claimed.
  for (int i = 1; i <= 1200; ++i) {
    const RecordedRuntimeState& state = last.reduced.state;
    const RuntimeFrontierToken* a = nullptr;
    for (const RuntimeFrontierToken& token : state.frontier.pending) {
      if (token.node_id == "a") a = &token;
    }
    ASSERT_NE(a, nullptr) << i;
    const std::string id = runtime_step_message_id("r1", a->token_id, "a", state.last_step_seq + 1);
    auto leased = store().transaction([&](UnitOfWork& uow) {
      LaneMessageClaimFilter filter;
      filter.namespace_name = "workflow";
      filter.inbox_id = "workflow-runtime";
      filter.claimed_by = "w1";
      filter.limit = 1;
      filter.lease_seconds = 60;
      filter.message_ids = std::vector<std::string>{id};
      return uow.run(store_op::ClaimProjectedLaneMessages{filter});
    });
    ASSERT_TRUE(leased.has_value() && leased->size() == 1) << i;
    auto result = report(RecordedWorkerHandoff{id, "w1", "r1", "a", "r1"}, std::nullopt, effect("loop-" + std::to_string(i)));
    ASSERT_TRUE(result.has_value()) << i << " " << result.error().display();
    last = std::move(*result);
  }
  int b_messages = 0;
  for (const ProjectedLaneMessage& m : run_messages("r1")) {
    if (m.step_id == "b") {
      ++b_messages;
      EXPECT_EQ(m.status, "pending");
    }
  }
  EXPECT_EQ(b_messages, 1);
}

TEST_P(RuntimeResultsTest, AFailedEffectWithoutFailureRoutesEndsTheRun) {
  admit_with("r1", kLine);
  RecordedWorkerSuccessEffect failed = effect("e1", RuntimeWorkerEffectStatus::kFailed);
  failed.errors = {"boom"};
  const RecordedTransitionResult result = must_report(handoff(claim_one()), failed);
  EXPECT_EQ(result.reduced.transition_id, "e1");  // the step's answer, no completion
  EXPECT_EQ(store().run(store_op::GetServerRun{"r1"}).value()->status, "failed");
  for (const ProjectedLaneMessage& m : run_messages("r1")) EXPECT_NE(m.status, "pending") << m.message_id;
}

TEST_P(RuntimeResultsTest, TheStepSequenceSaturates) {
  admit_with("r1", kLine);
  const RuntimeClaimedWork work = claim_one();
  RecordedRuntimeTransition step;
  step.contract_version = 1;
  step.transition_id = "t-max";
  step.expected_event_seq = work.expected_event_seq;
  step.kind = RecordedTransitionKind::kRecordedStepSuccess;
  step.run_id = "r1";
  step.workflow_id = "wf";
  step.conversation_id = "c-r1";
  step.step_seq = std::numeric_limits<std::int64_t>::max();
  step.node_id = "start";
  step.token_id = "r1";
  step.frontier = RuntimeFrontier{};
  step.frontier->pending.push_back(RuntimeFrontierToken{"end", 0, "t2", std::string("r1")});
  auto result = report(handoff(work), step, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const std::string id = runtime_step_message_id("r1", "t2", "end", std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*json(*message(id).payload_json).find("step_seq"), JsonValue(std::numeric_limits<std::int64_t>::max()));
  EXPECT_TRUE(events("r1").back().event_type == "workflow.recorded_transition.v1");  // no usage for transitions
}

// Hostile reports through the endpoint, each on the first step of a run of
// its own: every answer is below 500 (PostgreSQL refuses at the door the
// texts it cannot hold, which SQLite records), and after each the lane runs
// every claimable message to its end: the run admitted after it succeeds,
// and so does the reported run when its report was taken. A worker's state
// update may write the runtime's own "_rt_" keys: the run reads on.
TEST_P(RuntimeResultsTest, HostileReportsAnswerBelow500AndTheLaneGoesOn) {
  const bool postgres = GetParam() == DatabaseBackend::kPostgres;
  keep_up_with_the_endpoint();
  enum class Before : std::uint8_t { kNothing, kCancel, kSameReport, kOtherReport };
  struct Answer {
    int status;
    std::string message;  // "" for 200
  };
  const auto nul = [](std::string_view field) {
    return Answer{422, std::string(field) + " must not contain U+0000 (a PostgreSQL text cannot hold it)"};
  };
  const Answer ok{200, ""};
  struct Case {
    std::string name;
    std::string effect;  // the members after contract_version and status ({id}: an effect id of the run's own)
    Answer sqlite;
    Answer postgres;
    Before before = Before::kNothing;
    std::string claimant = "w1";  // the handoff's
  };
  const std::string long_id = random_letters(3000, 9);
  const Case cases[] = {
      {"a NUL in the result", R"("effect_id":"{id}","result":{"x":"a\u0000"})", ok, nul("effect.result.x")},
      {"a NUL in an error", R"("effect_id":"{id}","errors":["e\u0000"])", ok, nul("effect.errors[0]")},
      {"a NUL in a trace", R"("effect_id":"{id}","trace_events":[{"t":"\u0000"}])", ok,
       nul("effect.trace_events[0].t")},
      {"a NUL in the usage", R"("effect_id":"{id}","usage":{"u":"\u0000"})", ok, nul("effect.usage.u")},
      {"a NUL in a state update", R"("effect_id":"{id}","state_update":[["u",{"k":"v\u0000"}]])", ok,
       nul("effect.state_update[0][1].k")},
      {"a NUL in a state key", R"("effect_id":"{id}","state_update":[["u",{"k\u0000":1}]])", ok,
       nul("a key of effect.state_update[0][1]")},
      {"a NUL in the effect id", R"("effect_id":"e\u0000")", ok, nul("effect.effect_id")},
      {"a NUL in the claimant", R"("effect_id":"{id}")", {409, "is not actively claimed by"}, nul("handoff.claimed_by"),
       Before::kNothing, R"(w1\u0000)"},
      {"an effect id past the index", R"("effect_id":")" + long_id + "\"", ok,
       {422, "effect.effect_id is too long for the PostgreSQL store (3000 bytes, at most 1024)"}},
      {"an effect id at the bound", R"("effect_id":")" + long_id.substr(0, 1024) + "\"", ok, ok},
      {"the runtime's own keys in a state update",
       R"("effect_id":"{id}","state_update":[["u",{"_rt_join":"zz","_rt_routes":"zz","_rt_node_ops":5,)"
       R"("_rt_worker_protocol":[1]}]])",
       ok, ok},
      {"a result after cancel", R"("effect_id":"{id}")", {409, "belongs to a cancel-requested run"},
       {409, "belongs to a cancel-requested run"}, Before::kCancel},
      {"a replayed result", R"("effect_id":"{id}")", ok, ok, Before::kSameReport},
      {"a replay with another result", R"("effect_id":"{id}","result":1)", {409, "retried with different effect"},
       {409, "retried with different effect"}, Before::kOtherReport},
  };
  const auto answer_to = [&](const RuntimeClaimedWork& work, const std::string& claimant, std::string effect) {
    const std::size_t id = effect.find("{id}");
    if (id != std::string::npos) effect.replace(id, 4, "e-" + work.run_id);
    return served_report(work, claimant, R"("effect":{"contract_version":1,"status":"success",)" + effect + "}");
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string run_id = "r" + std::to_string(i);
    admit_with(run_id, kLine);
    const RuntimeClaimedWork work = claim_one();
    if (c.before == Before::kCancel) {
      ASSERT_TRUE(store().run(store_op::RequestServerRunCancel{run_id}).has_value()) << c.name;
    } else if (c.before != Before::kNothing) {
      ASSERT_EQ(answer_to(work, c.claimant, R"("effect_id":"{id}")").status, 200) << c.name;
    }
    const ApiEffectResponse answer = answer_to(work, c.claimant, c.effect);
    const Answer& expected = postgres ? c.postgres : c.sqlite;
    EXPECT_EQ(answer.status, expected.status) << c.name << ": " << answer.body;
    if (expected.status == 422) {
      EXPECT_EQ(answer.body, effect_error(422, "MARNIVOLE_INVALID_REQUEST", expected.message).body) << c.name;
    } else if (expected.status == 409) {
      EXPECT_TRUE(answer.body.starts_with(R"({"code":"MARNIVOLE_RUNTIME_RESULT_CONFLICT")")) << c.name;
      EXPECT_NE(answer.body.find(expected.message), std::string::npos) << c.name << ": " << answer.body;
    }
    const std::string good = "good" + std::to_string(i);
    admit_with(good, kLine);
    drain();
    EXPECT_EQ(run_status(good), "succeeded") << c.name;
    const std::string status = run_status(run_id);
    if (c.before == Before::kCancel) {
      EXPECT_EQ(status, "cancelled") << c.name;
    } else if (expected.status == 200) {
      EXPECT_EQ(status, "succeeded") << c.name;
    }
  }
}

// A step id that another step recorded already, of another run or of the
// same run, as an effect's or a transition's: the same answer on both
// stores, 409 naming the field, never the run that holds the id nor a text
// of the database. Nothing of the report is written and its message stays
// the worker's, which reports the step again under an id of its own.
TEST_P(RuntimeResultsTest, AnIdAnotherStepRecordedIsAnsweredAlikeOnBothStores) {
  keep_up_with_the_endpoint();
  admit_with("holder", kLine);
  must_report(handoff(claim_one("w1", "holder")), effect("taken"));
  const auto reported = [](std::string_view id) {
    return R"("effect":{"contract_version":1,"status":"success","effect_id":)" + compact_json(JsonValue(id)) + "}";
  };
  const std::string taken_effect =
      effect_error(409, "MARNIVOLE_RUNTIME_RESULT_CONFLICT", kTakenEffectIdMessage).body;
  const std::string taken_transition =
      effect_error(409, "MARNIVOLE_RUNTIME_RESULT_CONFLICT", kTakenTransitionIdMessage).body;
  EXPECT_EQ(taken_effect,
            R"({"code":"MARNIVOLE_RUNTIME_RESULT_CONFLICT","message":"effect.effect_id is recorded already for )"
            R"(another step (ids are unique over all runs); nothing of this result was written: report it again )"
            R"(under an id of its own"})");

  admit_with("r1", kLine);
  const RuntimeClaimedWork start = claim_one("w1", "r1");
  const std::size_t events_before = events("r1").size();
  EXPECT_EQ(served_report(start, "w1", reported("taken")).body, taken_effect);
  const std::string transition =
      R"("transition":{"contract_version":1,"transition_id":"taken","expected_event_seq":)" +
      std::to_string(start.expected_event_seq) +
      R"(,"kind":"recorded_step_success","run_id":"r1","workflow_id":"wf","conversation_id":"c-r1",)"
      R"("step_seq":1,"node_id":"start","token_id":"r1"})";
  EXPECT_EQ(served_report(start, "w1", transition).body, taken_transition);
  EXPECT_EQ(events("r1").size(), events_before);
  EXPECT_EQ(message(start.message_id).status, "claimed");
  EXPECT_EQ(served_report(start, "w1", reported(start.message_id)).status, 200);

  // The run's next step under the id of its first.
  const RuntimeClaimedWork end = claim_one("w1", "r1");
  EXPECT_EQ(served_report(end, "w1", reported(start.message_id)).body, taken_effect);
  EXPECT_EQ(message(end.message_id).status, "claimed");
  EXPECT_EQ(served_report(end, "w1", reported(end.message_id)).status, 200);
  EXPECT_EQ(run_status("r1"), "succeeded");
}

// No report takes an id that the store builds itself. The worker of run
// a{i} names as its step's id the start, a cancel or a resume of the victim
// v{i}, or the completion of the victim's next report: refused at the door
// (422 naming the field, never the id), with nothing written and the
// message still the worker's, which then reports its step as it should.
// Look-alikes that the store never builds are the worker's to name. The same
// squats written straight into the store (as a server without the door's
// rule took them) stop nothing but the victim's own step that they took: a
// start that no claim can record is set aside by the claim with the store's
// text; a resume is refused (409, naming only the victim's own id); a cancel
// whose id is taken flags the run and withdraws its messages. Cancelling the
// victim answers 202 in every case; a suspended victim is resumed no more
// (409: a cancelled one holds no suspended token, a flagged one has its
// cancel requested) and keeps its status. After each case the lane runs to
// its end: the worker's run, the victim (unless squatted) and a run admitted
// after them succeed.
TEST_P(RuntimeResultsTest, NoReportTakesAnIdTheStoreBuilds) {
  keep_up_with_the_endpoint();
  enum class Form : std::uint8_t { kEffect, kTransition, kStraightIntoTheStore };
  // How far the victim got before its id was taken.
  enum class Victim : std::uint8_t { kAdmitted, kRunning, kSuspended };
  struct Case {
    std::string name;
    Form form;
    // The id, from the victim's run id and latest event seq.
    std::function<std::string(const std::string& victim, std::int64_t seq)> id;
    std::string_view refusal = {};  // "" for an id the worker may name
    Victim victim = Victim::kAdmitted;
    std::string_view cancelled_as = {};  // the victim's status once cancelled, straight into the store
  };
  const auto seq_text = [](std::int64_t seq) { return std::to_string(seq); };
  const auto cancel_id = [&](const std::string& v, std::int64_t seq) { return "cancel-" + v + "-" + seq_text(seq); };
  const auto resume_id = [&](const std::string& v, std::int64_t seq) {
    return "resume-" + v + "-" + v + "-" + seq_text(seq);
  };
  const Case cases[] = {
      {"the victim's start", Form::kEffect, [](const std::string& v, std::int64_t) { return "start-" + v; },
       kBuiltEffectIdMessage},
      {"the victim's cancel", Form::kEffect, cancel_id, kBuiltEffectIdMessage},
      {"the victim's resume", Form::kEffect, resume_id, kBuiltEffectIdMessage},
      {"the completion of the victim's report", Form::kEffect,
       [](const std::string& v, std::int64_t) { return "complete-fx-lane|" + v; }, kBuiltEffectIdMessage},
      {"the victim's start as a transition", Form::kTransition,
       [](const std::string& v, std::int64_t) { return "start-" + v; }, kBuiltTransitionIdMessage},
      {"a cancel without a seq", Form::kEffect, [](const std::string& v, std::int64_t) { return "cancel-" + v; }},
      {"a start in capitals", Form::kEffect, [](const std::string& v, std::int64_t) { return "Start-" + v; }},
      {"the victim's start, straight into the store", Form::kStraightIntoTheStore,
       [](const std::string& v, std::int64_t) { return "start-" + v; }, {}, Victim::kAdmitted, "cancelling"},
      {"the running victim's cancel, straight into the store", Form::kStraightIntoTheStore, cancel_id, {},
       Victim::kRunning, "cancelling"},
      {"the suspended victim's cancel, straight into the store", Form::kStraightIntoTheStore, cancel_id, {},
       Victim::kSuspended, "cancelling"},
      {"the suspended victim's resume, straight into the store", Form::kStraightIntoTheStore, resume_id, {},
       Victim::kSuspended, "cancelled"},
  };
  const auto resume = [&](const std::string& victim) {
    return resume_runtime_run(store(), victim,
                              R"({"suspended_node_id":"start","suspended_token_id":")" + victim +
                                  R"(","workflow_id":"wf","conversation_id":"c-)" + victim + R"("})");
  };
  const auto claim_of = [&](const std::string& run_id) {
    auto claimed = store().transaction([&](UnitOfWork& uow) {
      return claim_runtime_work_in(uow, "w1", 1, 60, run_id, kClaimAnswerBytes);
    });
    EXPECT_TRUE(claimed.has_value() && claimed->size() == 1u) << run_id;
    return claimed && claimed->size() == 1u ? claimed->front() : RuntimeClaimedWork{};
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string worker_run = "a" + std::to_string(i);
    const std::string victim = "v" + std::to_string(i);
    admit_with(worker_run, kLine);
    admit_with(victim, kLine);
    if (c.victim != Victim::kAdmitted) {
      const RuntimeClaimedWork started = claim_of(victim);
      if (c.victim == Victim::kSuspended) {
        must_report(handoff(started), effect("wait-" + victim, RuntimeWorkerEffectStatus::kSuspended));
      }
    }
    const RuntimeClaimedWork work = claim_of(worker_run);
    const std::string id = c.id(victim, events(victim).back().seq);
    const std::size_t events_before = events(worker_run).size();
    if (c.form == Form::kStraightIntoTheStore) {
      must_report(handoff(work), effect(id));
    } else {
      const std::string step =
          c.form == Form::kEffect
              ? R"("effect":{"contract_version":1,"effect_id":)" + compact_json(JsonValue(id)) + "}"
              : R"("transition":{"contract_version":1,"transition_id":)" + compact_json(JsonValue(id)) +
                    R"(,"expected_event_seq":)" + std::to_string(work.expected_event_seq) +
                    R"(,"kind":"recorded_step_success","run_id":")" + worker_run +
                    R"(","workflow_id":"wf","conversation_id":"c-)" + worker_run +
                    R"(","step_seq":1,"node_id":"start","token_id":")" + worker_run + R"("})";
      const ApiEffectResponse answer = served_report(work, "w1", step);
      if (c.refusal.empty()) {
        EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.body;
      } else {
        EXPECT_EQ(answer.body, effect_error(422, "MARNIVOLE_INVALID_REQUEST", c.refusal).body) << c.name;
        EXPECT_EQ(events(worker_run).size(), events_before) << c.name;
        EXPECT_EQ(message(work.message_id).status, "claimed") << c.name;
        must_report(handoff(work), effect("fx-" + work.message_id));
      }
    }
    drain();
    EXPECT_EQ(run_status(worker_run), "succeeded") << c.name;
    if (c.form != Form::kStraightIntoTheStore) {
      EXPECT_EQ(run_status(victim), "succeeded") << c.name;
    } else {
      if (c.victim == Victim::kAdmitted) {
        const ProjectedLaneMessage squatted = message("lane|" + victim);
        EXPECT_EQ(squatted.status, "dead-letter") << c.name;
        EXPECT_EQ(squatted.error_json, R"({"reason":)" +
                                           compact_json(JsonValue(conflict("transition_id \"start-" + victim +
                                                                           "\" reused with different payload"))) +
                                           "}")
            << c.name;
      }
      if (id.starts_with("resume-")) {
        const ApiEffectResponse resumed = resume(victim);
        EXPECT_EQ(resumed.status, 409) << c.name << ": " << resumed.body;
        EXPECT_EQ(resumed.body,
                  effect_error(409, "MARNIVOLE_RUNTIME_RESUME_CONFLICT",
                               conflict("transition_id \"" + id + "\" reused with different payload"))
                      .body)
            << c.name;
      }
      const ApiEffectResponse cancelled = run_cancel_effect(store(), victim);
      EXPECT_EQ(cancelled.status, 202) << c.name << ": " << cancelled.body;
      EXPECT_EQ(run_status(victim), c.cancelled_as) << c.name;
      // Its messages are all final; the one still claimed lost its claim.
      for (const ProjectedLaneMessage& m : run_messages(victim)) {
        EXPECT_TRUE(m.status == "cancelled" || m.status == "completed" || m.status == "dead-letter")
            << c.name << ": " << m.message_id << " " << m.status;
      }
      if (c.victim == Victim::kRunning) {
        EXPECT_EQ(message("lane|" + victim).status, "cancelled") << c.name;
        EXPECT_EQ(message("lane|" + victim).claimed_by, std::nullopt) << c.name;
      }
      if (c.victim == Victim::kSuspended) {
        const std::size_t victim_events = events(victim).size();
        const std::string refusal =
            c.cancelled_as == "cancelling"
                ? conflict("run \"" + victim + "\" is cancel-requested and cannot be resumed")
                : DatabaseError(GetParam(), DatabaseError::RecordedRuntime{RecordedRuntimeError::TokenNotInFrontier()})
                      .display();
        const ApiEffectResponse resumed = resume(victim);
        EXPECT_EQ(resumed.body, effect_error(409, "MARNIVOLE_RUNTIME_RESUME_CONFLICT", refusal).body) << c.name;
        EXPECT_EQ(events(victim).size(), victim_events) << c.name;
        EXPECT_EQ(run_status(victim), c.cancelled_as) << c.name;
      }
    }
    const std::string good = "good" + std::to_string(i);
    admit_with(good, kLine);
    drain();
    EXPECT_EQ(run_status(good), "succeeded") << c.name;
    if (c.form == Form::kStraightIntoTheStore) {
      EXPECT_EQ(run_status(victim), c.cancelled_as) << c.name;
    }
  }
}

// The payloads a report after a fan-out reads, however wide the fan-out:
// none for a worker effect, the completed message's for a transition (its
// token is the one it read): the run's live messages carry the tokens the
// step replaced, less that one, as long as they are as many.
TEST_P(RuntimeResultsTest, AReportAfterAFanOutReadsNoLivePayloadWhateverItsWidth) {
  for (const int width : {6, 40}) {
    SCOPED_TRACE(width);
    const std::string run_id = "r" + std::to_string(width);
    fanned_out(run_id, width);
    for (int step = 0; step < 4; ++step) {
      const bool as_effect = step % 2 == 0;
      const RuntimeClaimedWork work = claim_one("w1", run_id);
      auto next = as_effect ? report_and_project(work, effect("e" + std::to_string(step) + "-" + run_id))
                            : report_transition_and_project(work);
      ASSERT_TRUE(next.has_value()) << next.error().display();
      EXPECT_EQ(next->projected, 0u);
      EXPECT_EQ(next->payloads_read, as_effect ? 0u : 1u);
    }
    EXPECT_EQ(run_messages(run_id).size(), static_cast<std::size_t>(width) + 1);
  }
}

// Where the run's open messages are not as many as the tokens its step
// replaced, the messages decide, their payloads read: a token whose message
// was dead-lettered gets a message again, and a live message nobody
// foresaw covers the token it carries. The first step message's token is
// the run's own (its first successor continues the start token), and its
// report here continues it to node "x".
TEST_P(RuntimeResultsTest, WhereTheRunsOpenMessagesDisagreeWithItsStateTheyDecide) {
  struct Case {
    std::string name;
    std::function<void(const std::string& run_id, const std::vector<std::string>& fan)> change;
    std::vector<std::string> projected_nodes;
    std::uint64_t payloads_read;
  };
  const Case cases[] = {
      {"nothing changed", [](const std::string&, const std::vector<std::string>&) {}, {"x"}, 0},
      {"a sibling dead-lettered",
       [this](const std::string&, const std::vector<std::string>& fan) {
         ASSERT_TRUE(store().run(store_op::UpdateProjectedLaneMessageStatus{fan[1], "dead-letter", std::nullopt}));
       },
       {"n1", "x"}, 1},
      {"a message of someone else carrying the continuing token",
       [this](const std::string& run_id, const std::vector<std::string>&) {
         project("other-" + run_id, run_id, "workflow.step.execute", R"({"token_id":")" + run_id + R"("})");
       },
       {}, 3},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string run_id = "r" + std::to_string(i);
    const std::vector<std::string> fan = fanned_out(run_id, 3);
    ASSERT_EQ(fan.size(), 3u);
    const RuntimeClaimedWork first = claim_one("w1", run_id);
    ASSERT_EQ(first.message_id, fan[0]);
    c.change(run_id, fan);
    std::set<std::string> before;
    for (const ProjectedLaneMessage& m : run_messages(run_id)) before.insert(m.message_id);
    RecordedWorkerSuccessEffect onward = effect("onward-" + run_id);
    onward.successors = {RuntimeSuccessor{"x", 0}};
    auto reported = report_and_project(first, onward);
    ASSERT_TRUE(reported.has_value()) << reported.error().display();
    std::vector<std::string> projected_nodes;
    for (const ProjectedLaneMessage& m : run_messages(run_id)) {
      if (!before.contains(m.message_id)) projected_nodes.push_back(m.step_id.value_or(""));
    }
    EXPECT_EQ(projected_nodes, c.projected_nodes);
    EXPECT_EQ(reported->projected, c.projected_nodes.size());
    EXPECT_EQ(reported->payloads_read, c.payloads_read);
  }
}

// The step messages of one report are bounded in payload bytes: a fan-out
// whose payloads add up to T is refused under a bound of T - 1, with the
// figure and the bound, and leaves nothing (the step, its messages and
// events roll back; the claimed message stays the worker's); the same
// report under a bound of T is applied and writes exactly T bytes of
// payloads; a report that writes nothing passes a bound of 0.
TEST_P(RuntimeResultsTest, AReportsStepMessagesAreBoundedInPayloadBytes) {
  admit("r1");
  const RuntimeClaimedWork work = claim_one();
  RecordedWorkerSuccessEffect wide = effect("e1");
  for (int i = 0; i < 5; ++i) wide.successors.push_back(RuntimeSuccessor{"n" + std::to_string(i), 0});
  const auto refused_bytes = [&](std::uint64_t bound) -> std::uint64_t {
    auto refused = report_and_project(work, wide, bound);
    if (refused) {
      ADD_FAILURE() << "applied under " << bound;
      return 0;
    }
    const auto* too_large = refused.error().get<DatabaseError::StepMessagesTooLarge>();
    if (too_large == nullptr) {
      ADD_FAILURE() << refused.error().display();
      return 0;
    }
    EXPECT_EQ(too_large->bound, bound);
    return too_large->bytes;
  };
  const std::size_t events_before = events("r1").size();
  const std::uint64_t total = refused_bytes(0);
  ASSERT_GT(total, 0u);
  EXPECT_EQ(refused_bytes(total - 1), total);
  auto refused = report_and_project(work, wide, total - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "worker result would write " + std::to_string(total) +
                                           " bytes of step messages, more than " + std::to_string(total - 1));
  EXPECT_EQ(run_messages("r1").size(), 1u);
  EXPECT_EQ(events("r1").size(), events_before);
  EXPECT_EQ(message(work.message_id).status, "claimed");
  EXPECT_EQ(message(work.message_id).claimed_by, "w1");

  auto applied = report_and_project(work, wide, total);
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  EXPECT_EQ(applied->projected, 5u);
  std::uint64_t written = 0;
  for (const ProjectedLaneMessage& m : run_messages("r1")) {
    if (m.message_id != work.message_id) written += m.payload_json.value_or("").size();
  }
  EXPECT_EQ(written, total);

  auto next = report_and_project(claim_one(), effect("e2"), 0);
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(next->projected, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, RuntimeResultsTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace runtime_results_test
}  // namespace marnivole
