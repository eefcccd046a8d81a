// The recorded-state read cases every database store answers alike, as one
// table each backend's test executable runs on its own store through its
// RunControlBench. Each case starts from empty run tables: no run row, a row
// alone, or r1 (workflow w1, conversation c1) recorded up to the step of its
// one token, the projection then holding the step's state. Header-only; for
// tests.
#ifndef MARNIVOLE_STORE_RECORDED_STATE_READ_TESTING_H_
#define MARNIVOLE_STORE_RECORDED_STATE_READ_TESTING_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_record.h"
#include "json/json_writer.h"
#include "runtime/persisted_transition.h"
#include "store/recorded_runtime_rules.h"
#include "store/run_control_testing.h"

namespace marnivole::testing {

// `text` as an SQL string literal.
inline std::string sql_text_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    // A quote inside the text is doubled so that it does not end the literal: it's becomes
    // 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The recorded run a case changes before it reads.
struct StateReadScene {
  // Held by reference: the scene must not outlive the bench it changes.
  RunControlBench& bench;
  // Both results and `marked` are filled only by the kStepped setup; in the other setups they keep
  // their defaults, so a change that uses them needs kStepped.
  RecordedTransitionResult started{};
  RecordedTransitionResult stepped{};
  // The step's state with a node id only the projection holds, told apart
  // from both recorded states.
  RecordedRuntimeState marked{};

  // `assignments` goes into the statement as SQL, so text values must already be quoted. Column
  // expressions work too, as in last_authoritative_seq=last_authoritative_seq+1000.
  void set_projection(std::string_view assignments) {
    bench.sql("UPDATE {named_projections} SET " + std::string(assignments) + " WHERE namespace='" +
              std::string(kRuntimeCurrentStateNamespace) + "' AND key='r1'");
  }
  void set_projection_payload(std::string_view text) { set_projection("payload_json=" + sql_text_literal(text)); }
  // The seq alone picks the event, which is enough because the tables hold events of r1 only.
  void set_event_payload(std::int64_t seq, std::string_view text) {
    bench.sql("UPDATE {server_run_events} SET payload_json=" + sql_text_literal(text) +
              " WHERE seq=" + std::to_string(seq));
  }
  std::string marked_text() const { return compact_json(record_to_value(marked)); }
};

enum class StateReadSetup { kNoRow, kRowOnly, kStepped };
enum class StateReadAnswer {
  kNone,              // no state
  kStepped,           // the step's state (the replay, or the projection as written)
  kMarked,            // the projection's marked state
  kInvalidPayload,    // the projection text is not JSON
  kUnreadableNewest,  // the newest transition event is unreadable
  kIdentityDiffers,   // the run row names another workflow or conversation
};

// The defaults describe a stepped run read under its own identity and answered with the step's
// state, so a case names only what departs from that. Designated initializers must follow the
// order of the fields here.
struct StateReadCase {
  std::string name{};
  StateReadSetup setup = StateReadSetup::kStepped;
  std::string projection_status{};  // set first ("" leaves it "ready")
  // A plain function pointer, so the lambdas in the table cannot capture; whatever they need has
  // to come through the scene. Null means no change.
  void (*change)(StateReadScene&) = nullptr;
  // The workflow and conversation the read asks for. The stored run keeps w1 and c1, so another
  // value here makes the identities differ.
  std::string workflow = "w1";
  std::string conversation = "c1";
  StateReadAnswer answer = StateReadAnswer::kStepped;
  // Where the backends answer differently on purpose: SQLite's error (its
  // whole display), when it is not `answer`.
  std::optional<std::string> sqlite_error{};
};

inline const std::vector<StateReadCase>& state_read_cases() {
  using A = StateReadAnswer;
  // Built once, on the first call, by a lambda, because the status cases are added in a loop after
  // the literal list. The returned reference stays valid between calls.
  static const std::vector<StateReadCase> cases = [] {
    std::vector<StateReadCase> out = {
        {.name = "no run row", .setup = StateReadSetup::kNoRow, .answer = A::kNone},
        {.name = "a row without transitions", .setup = StateReadSetup::kRowOnly, .answer = A::kNone},
        {.name = "a row without transitions, another workflow",
         .setup = StateReadSetup::kRowOnly,
         .workflow = "w-other",
         .answer = A::kIdentityDiffers},
        {.name = "another conversation", .conversation = "c2", .answer = A::kIdentityDiffers},
        {.name = "the row gone after its transitions",
         .change = [](StateReadScene& s) { s.bench.sql("DELETE FROM {server_runs}"); },
         .answer = A::kNone},
        {.name = "the projection as written", .answer = A::kStepped},
        {.name = "fresh and ready: the projection answers",
         .change = [](StateReadScene& s) { s.set_projection_payload(s.marked_text()); },
         .answer = A::kMarked},
        // The log's payloads broken tell the two paths apart.
        {.name = "fresh and ready: the log is not read",
         .change =
             [](StateReadScene& s) {
               s.set_projection_payload(s.marked_text());
               // Without a WHERE this breaks each stored event, so a replay could only fail; the
               // marked state must then have come from the projection.
               s.bench.sql(R"(UPDATE {server_run_events} SET payload_json='{"broken":true}')");
             },
         .answer = A::kMarked},
        {.name = "no event at the projection's seq: still fresh",
         .change =
             [](StateReadScene& s) {
               s.set_projection_payload(s.marked_text());
               // Moves the projection's seq past the whole log, so no event has that seq.
               // Freshness therefore asks for no newer transition, not for a matching event.
               s.set_projection("last_authoritative_seq=last_authoritative_seq+1000");
             },
         .answer = A::kMarked},
        {.name = "a transition newer than the projection's seq: the replay answers",
         .change =
             [](StateReadScene& s) {
               s.set_projection_payload(s.marked_text());
               // The projection now claims to reach only the start, and the step's event is newer.
               // The replay gives the step's state, without the marked node id.
               s.set_projection("last_authoritative_seq=" + std::to_string(s.started.event_seq));
             },
         .answer = A::kStepped},
        {.name = "an undeclared key: the replay answers",
         .change =
             [](StateReadScene& s) {
               std::string extra = s.marked_text();
               // Goes in after the opening brace, so the text is still a JSON object. That sets
               // this case apart from the text that is not JSON, which is an error and does not
               // fall back to the replay.
               extra.insert(1, R"("undeclared":1,)");
               s.set_projection_payload(extra);
             },
         .answer = A::kStepped},
        {.name = "a state of another conversation: the replay answers",
         .change =
             [](StateReadScene& s) {
               RecordedRuntimeState foreign = s.marked;
               // Everything else in the state fits the run, so the conversation alone must turn
               // the projection down.
               foreign.conversation_id = "c2";
               s.set_projection_payload(compact_json(record_to_value(foreign)));
             },
         .answer = A::kStepped},
        // SQLite reads a stored projection that is no object as its engine
        // error, as every read of named projections there does.
        {.name = "a projection text that is not JSON",
         .change = [](StateReadScene& s) { s.set_projection_payload("{"); },
         .answer = A::kInvalidPayload,
         .sqlite_error = "SQLite operation failed: Query is not read-only"},
        // Events of other types count neither for freshness nor for the replay.
        {.name = "stale, a trace event after the step",
         .change =
             [](StateReadScene& s) {
               s.set_projection("materialization_status='stale'");
               // The marked text makes a wrong use of the stale projection visible, since the
               // expected state lacks that node id.
               s.set_projection_payload(s.marked_text());
               // This event is now the newest in the log, and its payload is the same "{}" that
               // makes a newest transition unreadable further down. Only its type keeps it out of
               // the replay.
               auto appended = s.bench.store().run(store_op::AppendServerRunEvent{"r1", "workflow.trace.v1", "{}"});
               ASSERT_TRUE(appended.has_value()) << appended.error().display();
             },
         .answer = A::kStepped},
        {.name = "stale, an older event unreadable: passed over",
         .change =
             [](StateReadScene& s) {
               s.set_projection("materialization_status='stale'");
               // The step's event carries the whole reduced state, so the replay can answer
               // without the start's event.
               s.set_event_payload(s.started.event_seq, R"({"transition_id":"x","extra":1})");
             },
         .answer = A::kStepped},
        {.name = "stale, a newer transition of another conversation",
         .change =
             [](StateReadScene& s) {
               s.set_projection("materialization_status='stale'");
               RecordedRuntimeTransition start = recorded_transition(RecordedTransitionKind::kStart, "elsewhere");
               PersistedRecordedTransition elsewhere = persisted_first(start);
               // Changed after the reduction, so the event lies in r1's log while its state names
               // c2. It is appended as a plain event because recording it as a transition would
               // meet the run identity check.
               elsewhere.reduced.state.conversation_id = "c2";
               auto appended = s.bench.store().run(store_op::AppendServerRunEvent{
                   "r1", std::string(kRecordedTransitionEventType), persisted_transition_text(elsewhere)});
               ASSERT_TRUE(appended.has_value()) << appended.error().display();
             },
         .answer = A::kStepped},
        {.name = "stale, every event unreadable",
         .change =
             [](StateReadScene& s) {
               // A stale projection leaves only the log to answer from, and the next statement
               // leaves nothing readable there.
               s.set_projection("materialization_status='stale'");
               s.bench.sql(R"(UPDATE {server_run_events} SET payload_json='{"broken":true}')");
             },
         .answer = A::kUnreadableNewest},
        {.name = "stale, the newest event an empty object",
         .change =
             [](StateReadScene& s) {
               s.set_projection("materialization_status='stale'");
               // The start's event is still readable, but its state is older than the step's. The
               // read must report the newest event instead of quietly answering with the earlier
               // state.
               s.set_event_payload(s.stepped.event_seq, "{}");
             },
         .answer = A::kUnreadableNewest},
        {.name = "stale, the newest event of contract version 2",
         .change =
             [](StateReadScene& s) {
               s.set_projection("materialization_status='stale'");
               // Edits the stored text in place. The pattern has no space after the colon; if it
               // matched nothing, the event would stay readable and the case would fail by
               // answering with a state.
               s.bench.sql(
                   R"(UPDATE {server_run_events} SET payload_json=REPLACE(payload_json,'"contract_version":1','"contract_version":2') WHERE seq=)" +
                   std::to_string(s.stepped.event_seq));
             },
         .answer = A::kUnreadableNewest},
    };
    // Only "ready" exactly is ready.
    for (const char* status : {"Ready", " ready", "ready ", "stale"}) {
      // The quotes in the name keep the leading and trailing spaces visible in a failure message.
      out.push_back(StateReadCase{.name = std::string("status \"") + status + "\": the replay answers",
                                  .projection_status = status,
                                  .answer = A::kStepped});
    }
    return out;
  }();
  return cases;
}

// Runs one case in a fixed order: empty the tables, build the setup, set the status, apply the
// change, read once and compare. The order matters because a change may use the seqs and states
// the setup returned.
inline void run_state_read_case(RunControlBench& bench, DatabaseBackend backend, const StateReadCase& c) {
  SCOPED_TRACE(c.name);
  DatabaseStore& store = bench.store();
  for (const char* table : {"server_runs", "server_run_events", "named_projections", "projected_lane_messages"}) {
    // Cases share one store and all use r1, so rows left by the case before would clash with the
    // setup. Expected seqs come from the results of the recordings, not from fixed numbers, so
    // numbering need not restart.
    bench.sql("DELETE FROM {" + std::string(table) + "}");
  }
  StateReadScene scene{bench, {}, {}, {}};
  if (c.setup == StateReadSetup::kRowOnly) {
    ASSERT_TRUE(store.run(store_op::CreateServerRun{ServerRunCreate{"r1", "c1", "w1", std::nullopt, "t", "queued"}}));
  }
  if (c.setup == StateReadSetup::kStepped) {
    RecordedRuntimeTransition start = recorded_transition(RecordedTransitionKind::kStart, "start-r1");
    start.user_turn_node_id = "turn-1";
    start.frontier = RuntimeFrontier{};
    // The one pending token, plan/tok-1, is what the step below names as its node and token.
    start.frontier->pending = {frontier_token("plan", "tok-1")};
    auto started = store.run(store_op::ApplyRecordedRuntimeTransition{start, false});
    ASSERT_TRUE(started.has_value()) << started.error().display();
    RecordedRuntimeTransition step =
        recorded_transition(RecordedTransitionKind::kRecordedStepSuccess, "step-1", started->event_seq, 1);
    step.user_turn_node_id = "turn-1";
    step.node_id = "plan";
    step.token_id = "tok-1";
    // An empty frontier: after the step no token is pending.
    step.frontier = RuntimeFrontier{};
    auto stepped = store.run(store_op::ApplyRecordedRuntimeTransition{step, false});
    ASSERT_TRUE(stepped.has_value()) << stepped.error().display();
    scene.started = *started;
    scene.stepped = *stepped;
    scene.marked = stepped->reduced.state;
    // One changed field is enough to keep kMarked and kStepped from both matching the same answer.
    scene.marked.last_node_id = "from the projection";
  }
  if (!c.projection_status.empty()) scene.set_projection("materialization_status='" + c.projection_status + "'");
  if (c.change != nullptr) c.change(scene);
  // A failed ASSERT inside a change returns only from that lambda. This check stops the case
  // before it reads a scene that is half set up.
  if (::testing::Test::HasFatalFailure()) return;

  auto read = store.run(store_op::ReadRecordedRuntimeState{"r1", c.workflow, c.conversation});
  // Comes before the switch, so `answer` describes the other backends when sqlite_error is set.
  if (backend == DatabaseBackend::kSqlite && c.sqlite_error) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(), *c.sqlite_error);
    return;
  }
  switch (c.answer) {
    case StateReadAnswer::kNone:
      ASSERT_TRUE(read.has_value()) << read.error().display();
      // The read succeeds and holds an empty optional: a missing state is an answer, not an error.
      EXPECT_EQ(*read, std::nullopt);
      return;
    case StateReadAnswer::kStepped:
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(*read, scene.stepped.reduced.state);
      return;
    case StateReadAnswer::kMarked:
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(*read, scene.marked);
      return;
    case StateReadAnswer::kInvalidPayload:
      ASSERT_FALSE(read.has_value());
      // Only the kind of error is compared; the display is printed to help when it fails.
      EXPECT_TRUE(read.error().is<DatabaseError::InvalidPayload>()) << read.error().display();
      return;
    case StateReadAnswer::kUnreadableNewest: {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().is<DatabaseError::RecordedRuntimeConflict>()) << read.error().display();
      // The seq is the step's, so this answer fits only cases where the step is the newest
      // transition in the log.
      const std::string text = R"(run "r1" has an unreadable recorded transition at event seq )" +
                               std::to_string(scene.stepped.event_seq);
      // Only the end is compared, which leaves the wording before it free. The ": " makes the
      // expected text the whole last part of the message.
      EXPECT_TRUE(read.error().display().ends_with(": " + text)) << read.error().display();
      return;
    }
    case StateReadAnswer::kIdentityDiffers:
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().is<DatabaseError::RecordedRuntimeConflict>()) << read.error().display();
      EXPECT_TRUE(read.error().display().ends_with(R"(: run identity differs for "r1")")) << read.error().display();
      return;
  }
}

inline void run_state_read_cases(RunControlBench& bench, DatabaseBackend backend) {
  // One bench serves the whole table; no case relies on another, as each empties the tables first.
  for (const StateReadCase& c : state_read_cases()) run_state_read_case(bench, backend, c);
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_RECORDED_STATE_READ_TESTING_H_
