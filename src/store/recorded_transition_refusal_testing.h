// The refused recordings every database store answers alike, as one table
// each backend's test executable runs on its own store through its
// RunControlBench. Each case starts from empty run tables and writes
// nothing. Header-only; for tests.
#ifndef MARNIVOLE_STORE_RECORDED_TRANSITION_REFUSAL_TESTING_H_
#define MARNIVOLE_STORE_RECORDED_TRANSITION_REFUSAL_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/run_control_testing.h"

namespace marnivole::testing {

// The scenes differ in what is stored before the refused transition: nothing, a row with one
// event, or a started run whose latest event is not its start.
enum class RefusalScene {
  kEmpty,     // no run row
  kAdmitted,  // r1's row and its "run.created" event
  kStarted,   // r1 started with the pending token plan/tok-1, then a "run.created" event
};

// The seqs a case's transition and answer name.
struct RefusalSeqs {
  // Stays 0 in the scenes that record no start.
  std::int64_t started = 0;  // the start's event seq (kStarted)
  // Stays 0 in kEmpty, where no event is written.
  std::int64_t current = 0;  // r1's latest event seq
};

// The table fills these fields by position, so a new field belongs at the end, with a default, or
// each row must change.
struct TransitionRefusalCase {
  std::string name{};
  RefusalScene scene = RefusalScene::kStarted;
  // A function and not a ready value, because the seqs are known only once the scene is stored. It
  // is called a second time after an abort and must then build the same transition.
  RecordedRuntimeTransition (*transition)(const RefusalSeqs&) = nullptr;
  bool abort = false;
  // The answer's end; "{started}" and "{current}" stand for the seqs.
  std::string error_end{};
  // Chooses the comparison: kConflict and kRecordedRuntime check the error type and the end of its
  // display, kAborted the whole display.
  enum class Kind { kConflict, kRecordedRuntime, kAborted } kind = Kind::kConflict;
};

inline RecordedRuntimeTransition refusal_test_start(std::string run = "r1") {
  // The id takes the run's name before the next line moves it, so the default run gives
  // "start-r1", the id the reuse cases expect in their errors.
  RecordedRuntimeTransition t = recorded_transition(RecordedTransitionKind::kStart, "start-" + run);
  t.run_id = std::move(run);
  t.user_turn_node_id = "turn-1";
  t.frontier = RuntimeFrontier{};
  t.frontier->pending = {frontier_token("plan", "tok-1")};
  return t;
}

// The step that would follow refusal_test_start: it names that start's pending token plan/tok-1
// and leaves an empty frontier. With the latest seq it fits the started run, so a case spoils just
// one thing.
inline RecordedRuntimeTransition refusal_test_step(std::int64_t expected_event_seq) {
  RecordedRuntimeTransition t =
      recorded_transition(RecordedTransitionKind::kRecordedStepSuccess, "step-1", expected_event_seq, 1);
  t.user_turn_node_id = "turn-1";
  t.node_id = "plan";
  t.token_id = "tok-1";
  t.frontier = RuntimeFrontier{};
  return t;
}

inline const std::vector<TransitionRefusalCase>& transition_refusal_cases() {
  using K = TransitionRefusalCase::Kind;
  static const std::vector<TransitionRefusalCase> cases = {
      // The reducer's own checks run before the run-row check.
      {"a start without user turn", RefusalScene::kEmpty,
       [](const RefusalSeqs&) {
         RecordedRuntimeTransition t = refusal_test_start();
         // No row is stored in this scene, so the answer shows that the transition itself is
         // checked, not the run.
         t.user_turn_node_id.reset();
         return t;
       },
       false, "start transition requires user_turn_node_id"},
      {"contract version 2", RefusalScene::kEmpty,
       [](const RefusalSeqs&) {
         RecordedRuntimeTransition t = refusal_test_start();
         t.contract_version = 2;
         return t;
       },
       false, "unsupported recorded runtime contract version 2; expected 1", K::kRecordedRuntime},
      // An admitted run's start expects its "run.created" event.
      {"an admitted run's start expecting no event", RefusalScene::kAdmitted,
       [](const RefusalSeqs&) { return refusal_test_start(); }, false, "expected_event_seq 0, current {current}"},
      {"a start of a run of another workflow", RefusalScene::kAdmitted,
       [](const RefusalSeqs& s) {
         RecordedRuntimeTransition t = refusal_test_start();
         t.workflow_id = "other";
         // Expecting the latest seq gets the start past the optimistic check, leaving the other
         // workflow as the reason for the refusal.
         t.expected_event_seq = s.current;
         return t;
       },
       false, R"(run identity differs for "r1")"},
      {"the start again naming another run", RefusalScene::kStarted,
       [](const RefusalSeqs&) {
         RecordedRuntimeTransition t = refusal_test_start();
         // Set after the id was built, so the id is still "start-r1". Passing "r2" to
         // refusal_test_start would make "start-r2", a new transition and not a reused id.
         t.run_id = "r2";
         return t;
       },
       false, R"(transition_id "start-r1" reused with different payload)"},
      {"the start again with another user", RefusalScene::kStarted,
       [](const RefusalSeqs&) {
         RecordedRuntimeTransition t = refusal_test_start();
         // A field outside the run's identity: the same id is accepted again only with the same
         // payload.
         t.user_id = "someone";
         return t;
       },
       false, R"(transition_id "start-r1" reused with different payload)"},
      {"a step of another workflow", RefusalScene::kStarted,
       [](const RefusalSeqs& s) {
         RecordedRuntimeTransition t = refusal_test_step(s.current);
         t.workflow_id = "w2";
         return t;
       },
       false, R"(run identity differs for "r1")"},
      {"a step of another conversation", RefusalScene::kStarted,
       [](const RefusalSeqs& s) {
         RecordedRuntimeTransition t = refusal_test_step(s.current);
         t.conversation_id = "c2";
         return t;
       },
       false, R"(run identity differs for "r1")"},
      // Events of any type count for the optimistic check.
      {"a step expecting the start's seq", RefusalScene::kStarted,
       [](const RefusalSeqs& s) { return refusal_test_step(s.started); }, false,
       "expected_event_seq {started}, current {current}"},
      {"a step expecting a seq not yet written", RefusalScene::kStarted,
       [](const RefusalSeqs& s) { return refusal_test_step(s.current + 1); }, false,
       "expected_event_seq {next}, current {current}"},
      {"a second start of the run", RefusalScene::kStarted,
       [](const RefusalSeqs& s) {
         RecordedRuntimeTransition t = refusal_test_start();
         // A new id keeps this from being taken as the first start sent again, and the latest seq
         // gets it past the optimistic check; what remains is a start on a run that has already
         // started.
         t.transition_id = "start-again";
         t.expected_event_seq = s.current;
         return t;
       },
       false, "", K::kRecordedRuntime},
      {"an abort after the writes", RefusalScene::kEmpty, [](const RefusalSeqs&) { return refusal_test_start(); },
       true, "transaction aborted: requested after recorded runtime transition writes", K::kAborted},
  };
  return cases;
}

// Fills in the seqs a case could not know when the table was written. Besides the two names listed
// at error_end it knows "{next}", the current seq plus one.
inline std::string refusal_text(std::string text, const RefusalSeqs& seqs) {
  const std::pair<std::string, std::int64_t> names[] = {
      {"{started}", seqs.started}, {"{current}", seqs.current}, {"{next}", seqs.current + 1}};
  for (const auto& [name, seq] : names) {
    // Searches from the beginning after each replacement, so a name may occur more than once. It
    // ends because a number never contains a braced name.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
      text.replace(at, name.size(), std::to_string(seq));
    }
  }
  return text;
}

// Stores the scene, notes what the store holds, sends the transition that must be refused, then
// compares the error and the store with what was noted.
inline void run_transition_refusal_case(RunControlBench& bench, const TransitionRefusalCase& c) {
  SCOPED_TRACE(c.name);
  DatabaseStore& store = bench.store();
  for (const char* table : {"server_runs", "server_run_events", "named_projections", "projected_lane_messages"}) {
    // The kEmpty scene depends on this, and the others reuse r1, which an earlier case may have
    // stored.
    bench.sql("DELETE FROM {" + std::string(table) + "}");
  }
  RefusalSeqs seqs;
  if (c.scene == RefusalScene::kAdmitted) {
    // Creates the row only; its "run.created" event is appended below, where kStarted gets one
    // too.
    ASSERT_TRUE(store.run(store_op::CreateServerRun{ServerRunCreate{"r1", "c1", "w1", std::nullopt, "t", "queued"}}));
  }
  if (c.scene == RefusalScene::kStarted) {
    auto started = store.run(store_op::ApplyRecordedRuntimeTransition{refusal_test_start(), false});
    ASSERT_TRUE(started.has_value()) << started.error().display();
    // Kept apart from `current`, since the event appended next moves the latest seq past the
    // start.
    seqs.started = started->event_seq;
  }
  if (c.scene != RefusalScene::kEmpty) {
    auto created = store.run(store_op::AppendServerRunEvent{"r1", "run.created", "{}"});
    ASSERT_TRUE(created.has_value()) << created.error().display();
    seqs.current = created->seq;
  }
  // Taken before the refused call, so the checks at the end compare with this scene and not with
  // fixed numbers. The limit of 100 is well above what a scene writes.
  const std::size_t events = store.run(store_op::ListServerRunEvents{"r1", 0, 100})->size();
  const std::optional<ServerRun> row = store.run(store_op::GetServerRun{"r1"}).value();
  // The run's projections, by namespace.
  const auto projection_count = [&] {
    std::size_t n = 0;
    for (const char* ns : {"c1:workflow_run_status", "c1:workflow_checkpoint_latest", "workflow_runtime_current_state"}) {
      // Counts rows per namespace, so it notices projections added or removed by the refused call.
      n += store.run(store_op::ListNamedProjections{ns})->size();
    }
    return n;
  };
  const std::size_t projections = projection_count();

  auto refused = store.run(store_op::ApplyRecordedRuntimeTransition{c.transition(seqs), c.abort});
  ASSERT_FALSE(refused.has_value());
  // Must follow the scene setup, as the placeholders take their numbers from `seqs`.
  const std::string end = refusal_text(c.error_end, seqs);
  switch (c.kind) {
    case TransitionRefusalCase::Kind::kConflict:
      EXPECT_TRUE(refused.error().is<DatabaseError::RecordedRuntimeConflict>()) << refused.error().display();
      EXPECT_TRUE(refused.error().display().ends_with(": " + end)) << refused.error().display();
      break;
    case TransitionRefusalCase::Kind::kRecordedRuntime:
      EXPECT_TRUE(refused.error().is<DatabaseError::RecordedRuntime>()) << refused.error().display();
      EXPECT_TRUE(refused.error().display().ends_with(end)) << refused.error().display();
      break;
    case TransitionRefusalCase::Kind::kAborted:
      // An abort is matched in full, with no prefix allowed.
      EXPECT_EQ(refused.error().display(), end);
      break;
  }
  EXPECT_EQ(store.run(store_op::ListServerRunEvents{"r1", 0, 100})->size(), events);
  // The whole row is compared, so a changed status or time shows too. In kEmpty both sides are
  // empty optionals, which proves that no row was created.
  EXPECT_EQ(store.run(store_op::GetServerRun{"r1"}).value(), row);
  EXPECT_EQ(projection_count(), projections);
  if (c.abort) {
    // Nothing of the aborted one stays: the same transition records anew.
    auto recorded = store.run(store_op::ApplyRecordedRuntimeTransition{c.transition(seqs), false});
    ASSERT_TRUE(recorded.has_value()) << recorded.error().display();
    // An idempotent answer would mean that the store still knew this transition id from the
    // aborted attempt.
    EXPECT_FALSE(recorded->idempotent);
  }
}

inline void run_transition_refusal_cases(RunControlBench& bench) {
  // The same bench serves the whole table, and as each case clears the tables first, their order
  // does not matter.
  for (const TransitionRefusalCase& c : transition_refusal_cases()) run_transition_refusal_case(bench, c);
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_RECORDED_TRANSITION_REFUSAL_TESTING_H_
