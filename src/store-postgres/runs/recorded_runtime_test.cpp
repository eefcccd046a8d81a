#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "store-postgres/core/test_support.h"
#include "store-postgres/events/named_projections.h"
#include "store-postgres/runs/run_rows.h"
#include "store-postgres/runs/server_run_events.h"
#include "store-postgres/runs/server_runs.h"
#include "store-postgres/runs/test_support.h"
#include "store/recorded_transition_steps.h"

namespace marnivole {
namespace recorded_runtime_test {

using K = RecordedTransitionKind;
using pg_testing::must;
using pg_testing::scalar;
using pg_testing::frontier_token;
using pg_testing::transition_of;

// start (one pending token plan/tok-1), the step of that token (the
// frontier emptied), complete with a result.
RecordedRuntimeTransition start_of(std::string run = "r1") {
  RecordedRuntimeTransition t = transition_of(K::kStart, "start-" + run, 0, 0);
  t.run_id = std::move(run);
  t.frontier = RuntimeFrontier{};
  t.frontier->pending.push_back(frontier_token("plan", "tok-1"));
  return t;
}
RecordedRuntimeTransition step_of(std::int64_t expected) {
  RecordedRuntimeTransition t = transition_of(K::kRecordedStepSuccess, "step-1", 1, expected);
  t.node_id = "plan";
  t.token_id = "tok-1";
  t.frontier = RuntimeFrontier{};
  return t;
}
RecordedRuntimeTransition complete_of(std::int64_t expected) {
  RecordedRuntimeTransition t = transition_of(K::kComplete, "done-1", 2, expected);
  t.result = *parse_json(R"({"answer":"é"})");
  return t;
}

class RecordedRuntimeTest : public pg_testing::PgStoreTest {
 protected:
  DatabaseResult<RecordedTransitionResult> apply(const RecordedRuntimeTransition& t, bool abort = false) {
    return store().run(store_op::ApplyRecordedRuntimeTransition{t, abort});
  }
  RecordedTransitionResult applied(const RecordedRuntimeTransition& t) {
    auto result = apply(t);
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result ? *result : RecordedTransitionResult{};
  }
  DatabaseResult<RecordedTransitionResult> apply_with(const RecordedRuntimeTransition& t,
                                                      const RecordedTransitionWrite& write) {
    return store().transaction([&](PostgresUnitOfWork& uow) {
      PostgresRunRows rows(uow.tx(), uow.tables());
      return record_transition(rows, t, write);
    });
  }
  DatabaseResult<std::optional<RecordedRuntimeState>> read(std::string run = "r1", std::string workflow = "w1",
                                                           std::string conversation = "c1") {
    return store().run(store_op::ReadRecordedRuntimeState{run, workflow, conversation});
  }
  std::optional<ServerRun> run_row(std::string run = "r1") { return store().run(store_op::GetServerRun{run}).value(); }
  std::optional<NamedProjection> projection(std::string ns, std::string key = "r1") {
    auto client = store().client();
    EXPECT_TRUE(client.has_value());
    auto found = named_projection(**client, store().tables(), ns, key);
    EXPECT_TRUE(found.has_value()) << found.error().display();
    return found ? *found : std::nullopt;
  }
  std::int64_t count(std::string_view table_name) {
    return scalar(admin(), "SELECT count(*) FROM " + table(table_name));
  }
  std::int64_t latest(std::string run = "r1") {
    return scalar(admin(), "SELECT COALESCE(MAX(seq),0) FROM " + table("server_run_events") + " WHERE run_id=$1",
                  {PgParam::text(run)});
  }
  void expect_conflict(const DatabaseResult<RecordedTransitionResult>& result, std::string_view text) {
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().get<DatabaseError::RecordedRuntimeConflict>(), nullptr);
    EXPECT_EQ(result.error().display(), "recorded runtime conflict: " + std::string(text));
  }
};

TEST_F(RecordedRuntimeTest, StartStepCompleteAndTheIdempotentRepeat) {
  const std::int64_t before = *unix_epoch_millis();
  const RecordedTransitionResult started = applied(start_of());
  EXPECT_FALSE(started.idempotent);
  EXPECT_EQ(started.event_seq, latest());
  EXPECT_EQ(started.reduced.server_status, "running");
  ServerRun row = *run_row();
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.user_id, std::nullopt);
  EXPECT_EQ(row.user_turn_node_id, "turn-1");
  ASSERT_TRUE(row.started_at_ms.has_value());
  EXPECT_GE(*row.started_at_ms, before);
  EXPECT_EQ(row.finished_at_ms, std::nullopt);
  EXPECT_FALSE(row.cancel_requested);

  // The same transition again: the stored outcome, nothing written, the
  // stale expected_event_seq not looked at.
  const RecordedTransitionResult again = applied(start_of());
  RecordedTransitionResult expected = started;
  expected.idempotent = true;
  EXPECT_EQ(again, expected);
  EXPECT_EQ(count("server_run_events"), 1);

  const RecordedTransitionResult stepped = applied(step_of(started.event_seq));
  EXPECT_EQ(run_row()->started_at_ms, row.started_at_ms);
  const RecordedTransitionResult completed = applied(complete_of(stepped.event_seq));
  EXPECT_EQ(completed.reduced.server_status, "succeeded");
  row = *run_row();
  EXPECT_EQ(row.status, "succeeded");
  EXPECT_EQ(row.result_json, R"({"answer":"é"})");  // compact, non-ASCII as it is
  EXPECT_EQ(row.error_json, std::nullopt);
  EXPECT_TRUE(row.finished_at_ms.has_value());
  EXPECT_FALSE(row.cancel_requested);

  // The three projections: the event seq twice, version 1, the status words.
  const struct {
    std::string ns;
    std::string status;
    JsonObject payload;
  } projections[] = {
      {"workflow_runtime_current_state", "ready", record_to_value(completed.reduced.state).as_object()},
      {"c1:workflow_checkpoint_latest", "succeeded", completed.reduced.checkpoint},
      {"c1:workflow_run_status", "completed", completed.reduced.run_status},
  };
  for (const auto& p : projections) {
    const std::optional<NamedProjection> stored = projection(p.ns);
    ASSERT_TRUE(stored.has_value()) << p.ns;
    EXPECT_EQ(stored->materialization_status, p.status) << p.ns;
    EXPECT_EQ(stored->last_authoritative_seq, completed.event_seq) << p.ns;
    EXPECT_EQ(stored->last_materialized_seq, completed.event_seq) << p.ns;
    EXPECT_EQ(stored->projection_schema_version, 1) << p.ns;
    EXPECT_EQ(canonical_json(JsonValue(stored->payload), false), canonical_json(JsonValue(p.payload), false)) << p.ns;
  }
  EXPECT_EQ(read(), completed.reduced.state);

  // The stored event is the compact persisted transition.
  auto events = store().run(store_op::ListServerRunEvents{"r1", 0, 10});
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 3u);
  auto persisted = persisted_transition_from_text(events->back().payload_json);
  ASSERT_TRUE(persisted.has_value());
  EXPECT_EQ(persisted_transition_text(*persisted), events->back().payload_json);
  EXPECT_EQ(persisted->contract_version, 1u);
  EXPECT_EQ(persisted->worker_handoff, std::nullopt);
  EXPECT_EQ(persisted->result(completed.event_seq, false), completed);
}

// The refusals before any write are the shared table
// (store/recorded_transition_refusal_testing.h, run in run_control_test.cpp).
TEST_F(RecordedRuntimeTest, ConflictsAndWhatTheyLeave) {
  const RecordedTransitionResult started = applied(start_of());

  // The changed start recorded with a handoff.
  RecordedTransitionWrite with_handoff;
  with_handoff.handoff = RecordedWorkerHandoff{"m", "w", "r1", "s", "c"};
  expect_conflict(apply_with(start_of(), with_handoff), R"(transition_id "start-r1" reused with different payload)");

  // After an event of another type the step expects that one.
  ASSERT_TRUE(store().run(store_op::AppendServerRunEvent{"r1", "run.created", "{}"}).has_value());
  EXPECT_GT(latest(), started.event_seq);
  EXPECT_TRUE(apply(step_of(latest())).has_value());
}

TEST_F(RecordedRuntimeTest, TheFirstTransitionOfARun) {
  // Without a row such a start is refused (the shared refusal table); an
  // admitted run (row in "queued") records it normally.
  RecordedRuntimeTransition bare = start_of();
  bare.user_turn_node_id.reset();
  ASSERT_TRUE(store().run(store_op::CreateServerRun{ServerRunCreate{"r1", "c1", "w1", "u", "admitted", "queued"}}));
  must(admin(), "UPDATE " + table("server_runs") + " SET assistant_turn_node_id='a', result_json='7', "
                "error_json='[\"old\"]', cancel_requested=1");
  auto started = apply(bare);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  const ServerRun row = *run_row();
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.user_turn_node_id, "admitted");
  EXPECT_EQ(row.assistant_turn_node_id, "a");
  EXPECT_EQ(row.result_json, "7");           // no result: the stored one stays
  EXPECT_EQ(row.error_json, R"(["old"])");  // no errors: the stored ones stay
  EXPECT_TRUE(row.started_at_ms.has_value());
  EXPECT_TRUE(row.cancel_requested);  // a requested cancel is not erased by a running transition
}

TEST_F(RecordedRuntimeTest, TerminalTransitionsAndTheCancelFlag) {
  const struct {
    K kind;
    std::string status;
    bool cancel_requested;
  } cases[] = {{K::kCancel, "cancelled", true}, {K::kFail, "failed", false}, {K::kComplete, "succeeded", false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string run = "run-" + std::to_string(++n);
    RecordedRuntimeTransition start = start_of(run);
    start.frontier.reset();
    const RecordedTransitionResult started = applied(start);
    RecordedRuntimeTransition end = transition_of(c.kind, "end-" + run, 1, started.event_seq);
    end.run_id = run;
    end.errors = {"boom", "é"};
    auto ended = apply(end);
    ASSERT_TRUE(ended.has_value()) << c.status << ": " << ended.error().display();
    const ServerRun row = *run_row(run);
    EXPECT_EQ(row.status, c.status);
    EXPECT_TRUE(row.finished_at_ms.has_value()) << c.status;
    EXPECT_EQ(row.cancel_requested, c.cancel_requested) << c.status;
    EXPECT_EQ(row.error_json, R"(["boom","é"])") << c.status;
  }
}

TEST_F(RecordedRuntimeTest, ReplaysAndEffectDigests) {
  RecordedTransitionWrite first;
  first.handoff = RecordedWorkerHandoff{"m", "w", "r1", "s", "c"};
  first.worker_effect_digest = "effect-1";
  auto started = apply_with(start_of(), first);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  RecordedTransitionWrite other_effect = first;
  other_effect.worker_effect_digest = "effect-2";
  auto again = apply_with(start_of(), other_effect);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(again->idempotent);
  EXPECT_EQ(again->event_seq, started->event_seq);
  RecordedTransitionWrite other_worker = first;
  other_worker.handoff->claimed_by = "w2";
  expect_conflict(apply_with(start_of(), other_worker), R"(transition_id "start-r1" reused with different payload)");
  expect_conflict(apply(start_of()), R"(transition_id "start-r1" reused with different payload)");

  // A stored payload under that id that does not read fails the recording
  // with the lookup's error, before the run is looked at.
  must(admin(), "UPDATE " + table("server_run_events") +
                    R"( SET payload_json='{"transition_id":"start-r1","extra":1}')");
  auto unreadable = apply(start_of());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().get<DatabaseError::InvalidPayload>(), nullptr) << unreadable.error().display();
}

// The state read's cases are the shared table
// (store/recorded_state_read_testing.h, run in run_control_test.cpp).

TEST_F(RecordedRuntimeTest, TheIdentityConflictQuotesTheRunId) {
  ASSERT_TRUE(
      store().run(store_op::CreateServerRun{ServerRunCreate{"a\"b\\c", "c1", "w1", std::nullopt, "t", "queued"}}));
  auto other = read("a\"b\\c", "w2", "c1");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().display(), R"(recorded runtime conflict: run identity differs for "a\"b\\c")");
}

}  // namespace recorded_runtime_test
}  // namespace marnivole
