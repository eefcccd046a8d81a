// The worker effect cases every database store answers alike, as one table
// each backend's test
// executable runs on its own store through its RunControlBench. The scene is
// the claimed-result scene of run_control_testing.h: r1 started with the
// pending token plan/tok-1, its step message m1 claimed by w1. Header-only;
// for tests.
#ifndef MARNIVOLE_STORE_WORKER_EFFECT_TESTING_H_
#define MARNIVOLE_STORE_WORKER_EFFECT_TESTING_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/worker_result.h"
#include "store/run_control_testing.h"

namespace marnivole::testing {

inline RecordedWorkerSuccessEffect worker_test_effect(std::string id = "e1") {
  RecordedWorkerSuccessEffect e;
  e.contract_version = 1;
  e.effect_id = std::move(id);
  return e;
}

inline DatabaseResult<RecordedTransitionResult> apply_test_effect(DatabaseStore& store, const RecordedWorkerHandoff& h,
                                                                  const RecordedWorkerSuccessEffect& e) {
  return store.run(store_op::ApplyClaimedRecordedWorkerEffect{h, e});
}

// Applied with its completion, then every retry of the completed message.
inline void run_effect_scenario(RunControlBench& bench) {
  SCOPED_TRACE("effect then retries");
  DatabaseStore& store = bench.store();
  claimed_test_scene(bench);
  auto applied = apply_test_effect(store, claimed_test_handoff(), worker_test_effect());
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  EXPECT_FALSE(applied->idempotent);
  EXPECT_EQ(test_lane_status(store, "m1"), "completed");
  EXPECT_TRUE(applied->reduced.state.frontier.pending.empty());
  EXPECT_EQ(run_event_count(store), 2u);

  // The same effect under the same claim: the stored answer, nothing written.
  auto again = apply_test_effect(store, claimed_test_handoff(), worker_test_effect());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(again->idempotent);
  EXPECT_EQ(again->event_seq, applied->event_seq);
  EXPECT_EQ(run_event_count(store), 2u);

  // Another worker retrying it, another effect under the same id, or an
  // effect of another id: conflicts.
  const std::string different = R"(worker handoff "m1" retried with different effect)";
  expect_claim_conflict(apply_test_effect(store, claimed_test_handoff("w2"), worker_test_effect()), different);
  RecordedWorkerSuccessEffect changed = worker_test_effect();
  changed.errors.push_back("x");
  expect_claim_conflict(apply_test_effect(store, claimed_test_handoff(), changed), different);
  expect_claim_conflict(apply_test_effect(store, claimed_test_handoff(), worker_test_effect("e-other")),
                        R"(completed worker lane message "m1" has no matching recorded effect)");
  EXPECT_EQ(run_event_count(store), 2u);
}

// One refused effect on the fresh scene: what is changed first, the
// conflict's text. Nothing is written and m1 stays claimed.
struct EffectRefusalCase {
  std::string name{};
  std::string run_sql{};   // run on the scene's run row ("" none)
  std::string lane_sql{};  // run on the scene's m1 ("" none)
  bool expire = false;
  void (*handoff_change)(RecordedWorkerHandoff&) = nullptr;
  void (*effect_change)(RecordedWorkerSuccessEffect&) = nullptr;
  std::string conflict{};
  bool transition_id_reused = false;  // the conflict is marked as one
};

inline const std::vector<EffectRefusalCase>& effect_refusal_cases() {
  static const std::vector<EffectRefusalCase> cases = [] {
    const std::string not_claimed = R"(worker lane message "m1" is not actively claimed by "w1")";
    std::vector<EffectRefusalCase> out = {
        {.name = "run and step empty",
         .handoff_change =
             [](RecordedWorkerHandoff& h) {
               h.run_id.clear();
               h.step_id.clear();
             },
         .conflict = "worker handoff run_id must not be empty"},
        {.name = "message id empty",
         .handoff_change = [](RecordedWorkerHandoff& h) { h.message_id.clear(); },
         .conflict = "worker handoff message_id must not be empty"},
        {.name = "contract version 2",
         .effect_change = [](RecordedWorkerSuccessEffect& e) { e.contract_version = 2; },
         .conflict = "worker effect contract_version/effect_id is invalid"},
        {.name = "effect id empty",
         .effect_change = [](RecordedWorkerSuccessEffect& e) { e.effect_id.clear(); },
         .conflict = "worker effect contract_version/effect_id is invalid"},
        {.name = "no such message",
         .handoff_change = [](RecordedWorkerHandoff& h) { h.message_id = "nope"; },
         .conflict = R"(worker lane message "nope" does not exist)"},
        {.name = "another correlation",
         .handoff_change = [](RecordedWorkerHandoff& h) { h.correlation_id = "other"; },
         .conflict = R"(worker lane message "m1" run/step/correlation identity differs)"},
        {.name = "another worker reporting",
         .handoff_change = [](RecordedWorkerHandoff& h) { h.claimed_by = "w9"; },
         .conflict = R"(worker lane message "m1" is not actively claimed by "w9")"},
        {.name = "lease run out", .expire = true, .conflict = not_claimed},
        {.name = "message pending", .lane_sql = "status='pending'", .conflict = not_claimed},
        {.name = "cancel requested",
         .run_sql = "cancel_requested = 1",
         .conflict = R"(worker lane message "m1" belongs to a cancel-requested run)"},
        // The cancel request is read before the claim.
        {.name = "cancel requested, lease run out",
         .run_sql = "cancel_requested = 1",
         .expire = true,
         .conflict = R"(worker lane message "m1" belongs to a cancel-requested run)"},
        // An effect id recorded already (here the run's own start): both
        // stores look the id up first and name the reuse, never the unique
        // index of transition ids.
        {.name = "reused effect id",
         .effect_change = [](RecordedWorkerSuccessEffect& e) { e.effect_id = "start-r1"; },
         .conflict = R"(transition_id "start-r1" reused with different payload)",
         .transition_id_reused = true},
    };
    return out;
  }();
  return cases;
}

inline void run_effect_refusals(RunControlBench& bench) {
  DatabaseStore& store = bench.store();
  for (const EffectRefusalCase& c : effect_refusal_cases()) {
    SCOPED_TRACE(c.name);
    claimed_test_scene(bench);
    if (!c.run_sql.empty()) bench.sql("UPDATE {server_runs} SET " + c.run_sql + " WHERE run_id='r1'");
    if (!c.lane_sql.empty()) bench.sql("UPDATE {projected_lane_messages} SET " + c.lane_sql + " WHERE message_id='m1'");
    if (c.expire) bench.expire_claim("m1");
    RecordedWorkerHandoff h = claimed_test_handoff();
    RecordedWorkerSuccessEffect e = worker_test_effect();
    if (c.handoff_change != nullptr) c.handoff_change(h);
    if (c.effect_change != nullptr) c.effect_change(e);
    auto refused = apply_test_effect(store, h, e);
    expect_claim_conflict(refused, c.conflict);
    if (!refused) {
      EXPECT_EQ(refused.error().get<DatabaseError::RecordedRuntimeConflict>()->transition_id_reused,
                c.transition_id_reused);
    }
    EXPECT_EQ(run_event_count(store), 1u);
    if (c.lane_sql.empty()) {
      EXPECT_EQ(test_lane_status(store, "m1"), "claimed");
    }
  }
}

inline void run_worker_effect_cases(RunControlBench& bench) {
  run_effect_scenario(bench);
  run_effect_refusals(bench);
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_WORKER_EFFECT_TESTING_H_
