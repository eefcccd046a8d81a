/*
 * Checks the rules by which a recorded run is read and written, with no database involved: JSON
 * text or a reduced transition goes in, and states, row updates and projection writes come out.
 * The inputs grow from one start transition, built by start_of and turned by persisted_first into
 * its stored form with the reduced state. The first two tests go from stored text back to a
 * transition or state, and the last two go from a reduced state to the run row and the
 * projections. Time comes from a lambda handed in, so expected times are exact.
 */
#include "store/recorded_runtime_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"
#include "runtime/recorded_transition_testing.h"

namespace marnivole {
namespace recorded_runtime_rules_test {

using K = RecordedTransitionKind;
using S = RecordedRunStatus;
constexpr DatabaseBackend kPg = DatabaseBackend::kPostgres;

using testing::persisted_first;

RecordedRuntimeTransition start_of(std::string run, std::string conversation = "c1") {
  // The id is built from `run` before the next line moves it away; the other order would read a
  // moved-from string.
  RecordedRuntimeTransition t = testing::recorded_transition(K::kStart, "start-" + run);
  t.run_id = std::move(run);
  t.conversation_id = std::move(conversation);
  return t;
}

TEST(RecordedRuntimeRules, TheLenientReaderPassesOverWhatItCannotUse) {
  const std::string text = persisted_transition_text(persisted_first(start_of("r1")));
  EXPECT_EQ(parse_runtime_event_payload(text), persisted_first(start_of("r1")));
  EXPECT_EQ(parse_runtime_event_payload(" " + text + "\n"), persisted_first(start_of("r1")));
  std::string two = text;
  // In a text that opens with {"contract_version":1 the digit stands at index 20, so this makes a
  // version 2 text that is otherwise unchanged.
  two.replace(20, 1, "2");
  std::string extra = text;
  // Index 1 is just after the opening brace, so the text stays valid JSON and only the undeclared
  // key can make the reader pass over it.
  extra.insert(1, R"("extra":1,)");
  for (const std::string& bad : {std::string(), text + " x", two, extra, std::string("[]"), std::string("{}")}) {
    EXPECT_EQ(parse_runtime_event_payload(bad), std::nullopt) << bad;
  }
}

TEST(RecordedRuntimeRules, TheReplayKeepsTheNewestStateOfTheRun) {
  const std::string mine = persisted_transition_text(persisted_first(start_of("r1")));
  // Same run and transition id as `mine`; only the conversation differs.
  const std::string foreign = persisted_transition_text(persisted_first(start_of("r1", "c2")));
  const RecordedRuntimeState state = persisted_first(start_of("r1")).reduced.state;
  const struct {
    std::vector<std::string> payloads;
    std::optional<RecordedRuntimeState> state;
    std::string conflict;  // empty: no error
  } cases[] = {
      {{}, std::nullopt, ""},
      {{mine}, state, ""},
      {{"{}", mine}, state, ""},
      {{mine, foreign}, state, ""},
      {{foreign}, std::nullopt, ""},
      {{mine, "{}"}, std::nullopt, R"(run "r1" has an unreadable recorded transition at event seq 2)"},
      {{mine, "{}", mine}, state, ""},
  };
  for (const auto& c : cases) {
    RecordedStateReplay replay("r1", "w1", "c1");
    std::int64_t seq = 0;
    // Seqs count from 1, so the "{}" in {mine, "{}"} is event 2, the number its error names. With
    // a readable event after it, as in {mine, "{}", mine}, the bad one no longer matters.
    for (const std::string& payload : c.payloads) replay.add(++seq, payload);
    // finish is called on an rvalue, so each case builds its own replay.
    auto result = std::move(replay).finish(kPg);
    if (c.conflict.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(*result, c.state);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), "recorded runtime conflict: " + c.conflict);
    }
  }
}

TEST(RecordedRuntimeRules, TheRunRowAfterARecording) {
  ReducedRecordedTransition reduced = persisted_first(start_of("r1")).reduced;
  std::int64_t clock = 100;
  // The clock steps before it answers, so the first reading is 101, the start time expected below.
  const auto now = [&]() -> DatabaseResult<std::int64_t> { return ++clock; };

  // No row yet, a start: started now, nothing else.
  ServerRunUpdate update = recorded_run_update(nullptr, reduced, K::kStart, now).value();
  EXPECT_EQ(update, (ServerRunUpdate{"running", std::nullopt, std::nullopt, std::nullopt, 101, std::nullopt,
                                     std::nullopt}));

  // A stored row: its assistant turn, result, error, start and finish kept;
  // its cancel flag left alone.
  ServerRun stored;
  stored.assistant_turn_node_id = "a";
  stored.result_json = "1";
  stored.error_json = R"(["old"])";
  stored.started_at_ms = 7;
  stored.finished_at_ms = 8;
  update = recorded_run_update(&stored, reduced, K::kRecordedStepSuccess, now).value();
  EXPECT_EQ(update, (ServerRunUpdate{"running", "a", "1", R"(["old"])", 7, 8, std::nullopt}));

  // A result and errors replace; a terminal status finishes; only a
  // cancelled state sets the flag.
  reduced.result = parse_json(R"({"x":"é"})").value();
  reduced.errors = {"e1", "e\"2"};
  for (const auto& [status, flag] : {std::pair{S::kCompleted, std::optional<bool>()}, {S::kFailed, std::nullopt},
                                     {S::kCancelled, std::optional<bool>(true)}}) {
    reduced.state.status = status;
    update = recorded_run_update(&stored, reduced, K::kComplete, now).value();
    EXPECT_EQ(update.result_json, R"({"x":"é"})");
    EXPECT_EQ(update.error_json, R"(["e1","e\"2"])");
    // The stored row has 8 here, so a match with the clock's latest reading shows that a terminal
    // status sets a new finish time.
    EXPECT_EQ(update.finished_at_ms, clock);
    EXPECT_EQ(update.cancel_requested, flag);
  }

  // A clock that fails ends the update.
  const auto broken = []() -> DatabaseResult<std::int64_t> {
    return std::unexpected(DatabaseError(kPg, DatabaseError::Engine{"clock"}));
  };
  // With no stored row there is no start time to keep, so the update needs the clock and has to
  // pass its error on.
  EXPECT_FALSE(recorded_run_update(nullptr, reduced, K::kStart, broken).has_value());
}

TEST(RecordedRuntimeRules, ProjectionsAndStatusWords) {
  ReducedRecordedTransition reduced = persisted_first(start_of("r1")).reduced;
  const struct {
    S status;
    const char* checkpoint;
    const char* run_status;
  } words[] = {{S::kRunning, "running", "running"},   {S::kSuspended, "suspended", "suspended"},
               {S::kCompleted, "succeeded", "completed"}, {S::kFailed, "failed", "failed"},
               {S::kCancelled, "cancelled", "cancelled"}};
  for (const auto& w : words) {
    // Only the status changes between rounds. A completed run shows why there are two word
    // columns: its checkpoint says "succeeded" while its run status says "completed".
    reduced.state.status = w.status;
    auto writes = runtime_projection_writes(kPg, reduced, start_of("r1"), 9).value();
    // The writes are checked by position, so their order is part of what this test fixes: current
    // state, latest checkpoint, run status.
    EXPECT_EQ(writes[0].namespace_name, "workflow_runtime_current_state");
    EXPECT_EQ(writes[0].key, "r1");
    EXPECT_EQ(writes[0].write.materialization_status, "ready");
    EXPECT_EQ(writes[1].namespace_name, "c1:workflow_checkpoint_latest");
    EXPECT_EQ(writes[1].write.materialization_status, w.checkpoint);
    EXPECT_EQ(writes[2].namespace_name, "c1:workflow_run_status");
    EXPECT_EQ(writes[2].write.materialization_status, w.run_status);
    for (const auto& write : writes) {
      EXPECT_EQ(write.write.last_authoritative_seq, 9);
      EXPECT_EQ(write.write.last_materialized_seq, 9);
      EXPECT_EQ(write.write.projection_schema_version, 1);
    }
  }
}

}  // namespace recorded_runtime_rules_test
}  // namespace marnivole
