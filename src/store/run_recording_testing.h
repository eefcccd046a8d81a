// The recordings of run r1 (workflow w1, conversation c1) every database store
// answers alike - a start, its steps, the terminal transitions and the repeat
// of each - as one table each backend's test executable runs on its own store
// through its RunControlBench. Each case starts from empty run tables and
// applies its moves in order; every transition expects r1's latest event seq.
// Header-only; for tests.
#ifndef MARNIVOLE_STORE_RUN_RECORDING_TESTING_H_
#define MARNIVOLE_STORE_RUN_RECORDING_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_record.h"
#include "json/json_writer.h"
#include "runtime/persisted_transition.h"
#include "store/recorded_runtime_rules.h"
#include "store/recorded_state_read_testing.h"
#include "store/run_control_testing.h"

namespace marnivole::testing {

enum class RecordingScene {
  kEmpty,           // no run row
  kAdmitted,        // r1's row ("queued", user u-admitted, turn "admitted") without events
  kAdmittedCreated  // the same with its "run.created" event
};

// One move: a transition built for r1's latest event seq, assignments to
// r1's row, or a "run.created" event appended to r1.
struct RecordingMove {
  RecordedRuntimeTransition (*transition)(std::int64_t expected_event_seq) = nullptr;
  std::string row_change{};
  bool created_event = false;
};

struct RecordingCase {
  std::string name{};
  RecordingScene scene = RecordingScene::kEmpty;
  std::vector<RecordingMove> moves{};
  // r1's row after the last move. started_at_ms absent: stamped by the
  // store's clock while the first transition was recorded; finished: stamped
  // while the last one was.
  std::string status{};
  std::optional<std::int64_t> started_at_ms{};
  bool finished = false;
  bool cancel_requested = false;
  std::optional<std::string> user_id{};
  std::string user_turn = "turn-1";
  std::optional<std::string> assistant_turn{};
  std::optional<std::string> result_json{};
  std::optional<std::string> error_json{};
  // The words of the checkpoint and run status projections after the last
  // move (the current state's is always "ready").
  std::string checkpoint_status{};
  std::string run_status{};
};

// start: one pending token plan/tok-1, user turn "turn-1".
inline RecordedRuntimeTransition recording_start(std::int64_t expected) {
  RecordedRuntimeTransition t = recorded_transition(RecordedTransitionKind::kStart, "start-r1", expected);
  t.user_turn_node_id = "turn-1";
  t.frontier = RuntimeFrontier{};
  t.frontier->pending = {frontier_token("plan", "tok-1")};
  return t;
}
inline RecordedRuntimeTransition recording_start_by_user(std::int64_t expected) {
  RecordedRuntimeTransition t = recording_start(expected);
  t.user_id = "u1";
  return t;
}
inline RecordedRuntimeTransition recording_start_without_turn(std::int64_t expected) {
  RecordedRuntimeTransition t = recording_start(expected);
  t.user_turn_node_id.reset();
  return t;
}
inline RecordedRuntimeTransition recording_start_without_frontier(std::int64_t expected) {
  RecordedRuntimeTransition t = recording_start(expected);
  t.frontier.reset();
  return t;
}
// The step of plan/tok-1, the frontier emptied.
inline RecordedRuntimeTransition recording_step(std::int64_t expected) {
  RecordedRuntimeTransition t =
      recorded_transition(RecordedTransitionKind::kRecordedStepSuccess, "step-1", expected, 1);
  t.user_turn_node_id = "turn-1";
  t.node_id = "plan";
  t.token_id = "tok-1";
  t.frontier = RuntimeFrontier{};
  return t;
}
inline RecordedRuntimeTransition recording_complete(std::int64_t expected) {
  RecordedRuntimeTransition t = recorded_transition(RecordedTransitionKind::kComplete, "done-1", expected, 2);
  t.result = *parse_json(R"({"answer":"é"})");
  return t;
}
inline RecordedRuntimeTransition recording_complete_with_number(std::int64_t expected) {
  RecordedRuntimeTransition t = recorded_transition(RecordedTransitionKind::kComplete, "done-1", expected, 2);
  t.result = *parse_json(R"({"answer":42})");
  return t;
}
inline RecordedRuntimeTransition recording_cancel(std::int64_t expected) {
  return recorded_transition(RecordedTransitionKind::kCancel, "cancel-1", expected, 1);
}
// An end of the run with two errors, one of them not ASCII.
template <RecordedTransitionKind kKind>
RecordedRuntimeTransition recording_end_with_errors(std::int64_t expected) {
  RecordedRuntimeTransition t = recorded_transition(kKind, "end-1", expected, 1);
  t.errors = {"boom", "é"};
  return t;
}

inline const std::vector<RecordingCase>& recording_cases() {
  using K = RecordedTransitionKind;
  static const std::vector<RecordingCase> cases = {
      {.name = "start, step and complete",
       .moves = {{recording_start}, {recording_step}, {recording_complete}},
       .status = "succeeded",
       .finished = true,
       .result_json = R"({"answer":"é"})",  // compact, non-ASCII as it is
       .checkpoint_status = "succeeded",
       .run_status = "completed"},
      {.name = "a start alone",
       .moves = {{recording_start}},
       .status = "running",
       .checkpoint_status = "running",
       .run_status = "running"},
      {.name = "a start by a user",
       .moves = {{recording_start_by_user}},
       .status = "running",
       .user_id = "u1",
       .checkpoint_status = "running",
       .run_status = "running"},
      // A requested cancel is not erased by a transition that does not
      // cancel, nor is a stored start time.
      {.name = "a cancel requested while running, then a step",
       .moves = {{recording_start}, {.row_change = "started_at_ms=1, cancel_requested=1"}, {recording_step}},
       .status = "running",
       .started_at_ms = 1,
       .cancel_requested = true,
       .checkpoint_status = "running",
       .run_status = "running"},
      {.name = "a cancel requested while running, then the completion",
       .moves = {{recording_start},
                 {.row_change = "started_at_ms=1, cancel_requested=1"},
                 {recording_step},
                 {recording_complete_with_number}},
       .status = "succeeded",
       .started_at_ms = 1,
       .finished = true,
       .cancel_requested = true,
       .result_json = R"({"answer":42})",
       .checkpoint_status = "succeeded",
       .run_status = "completed"},
      {.name = "a cancel with a token pending",
       .moves = {{recording_start}, {recording_cancel}},
       .status = "cancelled",
       .finished = true,
       .cancel_requested = true,
       .checkpoint_status = "cancelled",
       .run_status = "cancelled"},
      // The terminal transitions; only a cancel sets the flag.
      {.name = "cancel with errors",
       .moves = {{recording_start_without_frontier}, {recording_end_with_errors<K::kCancel>}},
       .status = "cancelled",
       .finished = true,
       .cancel_requested = true,
       .error_json = R"(["boom","é"])",
       .checkpoint_status = "cancelled",
       .run_status = "cancelled"},
      {.name = "fail with errors",
       .moves = {{recording_start_without_frontier}, {recording_end_with_errors<K::kFail>}},
       .status = "failed",
       .finished = true,
       .error_json = R"(["boom","é"])",
       .checkpoint_status = "failed",
       .run_status = "failed"},
      {.name = "complete with errors",
       .moves = {{recording_start_without_frontier}, {recording_end_with_errors<K::kComplete>}},
       .status = "succeeded",
       .finished = true,
       .error_json = R"(["boom","é"])",
       .checkpoint_status = "succeeded",
       .run_status = "completed"},
      // An admitted run's row is kept: its user, turn, assistant turn, stored
      // result and errors (none in the transition) and requested cancel.
      {.name = "an admitted run started without a user turn",
       .scene = RecordingScene::kAdmitted,
       .moves = {{.row_change =
                      R"(assistant_turn_node_id='a', result_json='7', error_json='["old"]', cancel_requested=1)"},
                 {recording_start_without_turn}},
       .status = "running",
       .cancel_requested = true,
       .user_id = "u-admitted",
       .user_turn = "admitted",
       .assistant_turn = "a",
       .result_json = "7",
       .error_json = R"(["old"])",
       .checkpoint_status = "running",
       .run_status = "running"},
      // Events of any type count: the start expects the "run.created" one,
      // a step one appended after the start.
      {.name = "an admitted run starts at its created event",
       .scene = RecordingScene::kAdmittedCreated,
       .moves = {{recording_start}},
       .status = "running",
       .user_id = "u-admitted",
       .user_turn = "admitted",
       .checkpoint_status = "running",
       .run_status = "running"},
      {.name = "a step after an event of another type",
       .moves = {{recording_start}, {.created_event = true}, {recording_step}},
       .status = "running",
       .checkpoint_status = "running",
       .run_status = "running"},
  };
  return cases;
}

// Checks `result`, just recorded as r1's newest event, against what the
// store holds: the event, the three projections and the state read (also
// with every event's payload hidden, when only the projection can answer).
inline void expect_recorded(RunControlBench& bench, const RecordedTransitionResult& result) {
  DatabaseStore& store = bench.store();
  const std::vector<ServerRunEvent> events = store.run(store_op::ListServerRunEvents{"r1", 0, 100}).value();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(result.event_seq, events.back().seq);
  // The stored event is the compact persisted transition.
  auto persisted = persisted_transition_from_text(events.back().payload_json);
  ASSERT_TRUE(persisted.has_value());
  EXPECT_EQ(persisted_transition_text(*persisted), events.back().payload_json);
  EXPECT_EQ(persisted->contract_version, 1u);
  EXPECT_EQ(persisted->worker_handoff, std::nullopt);
  EXPECT_EQ(persisted->result(result.event_seq, false), result);

  // The three projections: the event seq twice, version 1, the reduction's
  // payloads.
  const struct {
    std::string ns;
    JsonObject payload;
  } projections[] = {
      {std::string(kRuntimeCurrentStateNamespace), record_to_value(result.reduced.state).as_object()},
      {"c1:workflow_checkpoint_latest", result.reduced.checkpoint},
      {"c1:workflow_run_status", result.reduced.run_status},
  };
  for (const auto& p : projections) {
    SCOPED_TRACE(p.ns);
    const std::optional<NamedProjection> stored = store.run(store_op::GetNamedProjection{p.ns, "r1"}).value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->last_authoritative_seq, result.event_seq);
    EXPECT_EQ(stored->last_materialized_seq, result.event_seq);
    EXPECT_EQ(stored->projection_schema_version, 1);
    EXPECT_EQ(canonical_json(JsonValue(stored->payload), false), canonical_json(JsonValue(p.payload), false));
  }
  EXPECT_EQ(store.run(store_op::GetNamedProjection{std::string(kRuntimeCurrentStateNamespace), "r1"})
                .value()
                ->materialization_status,
            kRuntimeCurrentStateStatus);

  const auto read = [&] { return store.run(store_op::ReadRecordedRuntimeState{"r1", "w1", "c1"}); };
  EXPECT_EQ(read(), result.reduced.state);
  bench.sql("UPDATE {server_run_events} SET payload_json='{}' WHERE run_id='r1'");
  EXPECT_EQ(read(), result.reduced.state) << "the projection did not answer";
  for (const ServerRunEvent& e : events) {
    bench.sql("UPDATE {server_run_events} SET payload_json=" + sql_text_literal(e.payload_json) +
              " WHERE seq=" + std::to_string(e.seq));
  }
}

// The same transition again: the stored answer, nothing written, the stale
// expectation not looked at.
inline void expect_repeat(RunControlBench& bench, const RecordedRuntimeTransition& t,
                          const RecordedTransitionResult& first) {
  DatabaseStore& store = bench.store();
  const std::size_t events = store.run(store_op::ListServerRunEvents{"r1", 0, 100})->size();
  const std::optional<ServerRun> row = store.run(store_op::GetServerRun{"r1"}).value();
  auto again = store.run(store_op::ApplyRecordedRuntimeTransition{t, false});
  ASSERT_TRUE(again.has_value()) << t.transition_id << ": " << again.error().display();
  RecordedTransitionResult expected = first;
  expected.idempotent = true;
  EXPECT_EQ(*again, expected) << t.transition_id;
  EXPECT_EQ(store.run(store_op::ListServerRunEvents{"r1", 0, 100})->size(), events);
  EXPECT_EQ(store.run(store_op::GetServerRun{"r1"}).value(), row);
}

inline void run_recording_case(RunControlBench& bench, const RecordingCase& c) {
  SCOPED_TRACE(c.name);
  DatabaseStore& store = bench.store();
  for (const char* table : {"server_runs", "server_run_events", "named_projections", "projected_lane_messages"}) {
    bench.sql("DELETE FROM {" + std::string(table) + "}");
  }
  if (c.scene != RecordingScene::kEmpty) {
    ASSERT_TRUE(
        store.run(store_op::CreateServerRun{ServerRunCreate{"r1", "c1", "w1", "u-admitted", "admitted", "queued"}}));
  }
  if (c.scene == RecordingScene::kAdmittedCreated) {
    ASSERT_TRUE(store.run(store_op::AppendServerRunEvent{"r1", "run.created", "{}"}));
  }
  const auto latest = [&]() -> std::int64_t {
    const auto events = store.run(store_op::ListServerRunEvents{"r1", 0, 100}).value();
    return events.empty() ? 0 : events.back().seq;
  };
  struct Recorded {
    RecordedRuntimeTransition transition;
    RecordedTransitionResult result;
  };
  std::vector<Recorded> recorded;
  // The clock around the first and the last transition.
  std::int64_t first_before = 0, first_after = 0, last_before = 0, last_after = 0;
  for (const RecordingMove& move : c.moves) {
    if (!move.row_change.empty()) bench.sql("UPDATE {server_runs} SET " + move.row_change + " WHERE run_id='r1'");
    if (move.created_event) {
      ASSERT_TRUE(store.run(store_op::AppendServerRunEvent{"r1", "run.created", "{}"}));
    }
    if (move.transition == nullptr) continue;
    const RecordedRuntimeTransition t = move.transition(latest());
    SCOPED_TRACE(t.transition_id);
    const std::optional<ServerRun> before = store.run(store_op::GetServerRun{"r1"}).value();
    last_before = bench.clock_ms();
    auto result = store.run(store_op::ApplyRecordedRuntimeTransition{t, false});
    last_after = bench.clock_ms();
    if (recorded.empty()) {
      first_before = last_before;
      first_after = last_after;
    }
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_FALSE(result->idempotent);
    expect_recorded(bench, *result);
    const std::optional<ServerRun> row = store.run(store_op::GetServerRun{"r1"}).value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, result->reduced.server_status);
    if (before && before->started_at_ms) {
      EXPECT_EQ(row->started_at_ms, before->started_at_ms);
    }
    expect_repeat(bench, t, *result);
    recorded.push_back({t, *result});
  }

  const ServerRun row = store.run(store_op::GetServerRun{"r1"}).value().value();
  EXPECT_EQ(row.status, c.status);
  if (c.started_at_ms) {
    EXPECT_EQ(row.started_at_ms, c.started_at_ms);
  } else {
    ASSERT_TRUE(row.started_at_ms.has_value());
    EXPECT_GE(*row.started_at_ms, first_before);
    EXPECT_LE(*row.started_at_ms, first_after);
  }
  if (c.finished) {
    ASSERT_TRUE(row.finished_at_ms.has_value());
    EXPECT_GE(*row.finished_at_ms, last_before);
    EXPECT_LE(*row.finished_at_ms, last_after);
  } else {
    EXPECT_EQ(row.finished_at_ms, std::nullopt);
  }
  EXPECT_EQ(row.cancel_requested, c.cancel_requested);
  EXPECT_EQ(row.user_id, c.user_id);
  EXPECT_EQ(row.user_turn_node_id, c.user_turn);
  EXPECT_EQ(row.assistant_turn_node_id, c.assistant_turn);
  EXPECT_EQ(row.result_json, c.result_json);
  EXPECT_EQ(row.error_json, c.error_json);
  EXPECT_EQ(store.run(store_op::GetNamedProjection{"c1:workflow_checkpoint_latest", "r1"})
                .value()
                ->materialization_status,
            c.checkpoint_status);
  EXPECT_EQ(store.run(store_op::GetNamedProjection{"c1:workflow_run_status", "r1"}).value()->materialization_status,
            c.run_status);

  // Every transition again once the run has moved on: its first answer.
  for (const Recorded& r : recorded) expect_repeat(bench, r.transition, r.result);
}

inline void run_recording_cases(RunControlBench& bench) {
  for (const RecordingCase& c : recording_cases()) run_recording_case(bench, c);
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_RUN_RECORDING_TESTING_H_
