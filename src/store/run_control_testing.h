// The cancel, resume and claimed-result cases every database store answers
// alike, as one table each backend's test executable runs on its own store
// (the store component links no backend). A backend gives a RunControlBench:
// its store, its way of running a statement on the store's tables, of
// claiming a lane message and of ending its lease, and its clock.
// Header-only; for tests.
#ifndef MARNIVOLE_STORE_RUN_CONTROL_TESTING_H_
#define MARNIVOLE_STORE_RUN_CONTROL_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "contracts/stable_id.h"
#include "runtime/recorded_transition_testing.h"
#include "runtime/persisted_transition.h"
#include "runtime/runtime_digest.h"
#include "store/recorded_runtime_rules.h"
#include "store/run_control_rules.h"
#include "store/store_operations.h"

namespace marnivole::testing {

class RunControlBench {
 public:
  virtual ~RunControlBench() = default;
  virtual DatabaseStore& store() = 0;
  // Runs one statement; "{name}" stands for the store's table `name`.
  virtual void sql(std::string_view statement) = 0;
  // The message turns "claimed" by `worker` under a live lease.
  virtual void claim(std::string_view message_id, std::string_view worker) = 0;
  // The message's lease ends a second before now.
  virtual void expire_claim(std::string_view message_id) = 0;
  // The store's clock now, in milliseconds since the Unix epoch.
  virtual std::int64_t clock_ms() = 0;
  // While on, every insert of a run event fails as the database's own
  // failure (a trigger raises; no refusal of the event's data).
  virtual void fail_event_inserts(bool on) = 0;
};

// `statement` with each "{name}" replaced by spell(name). A name is lower
// case letters, digits and '_'; other braces (JSON in a literal) stay.
template <class Spell>
std::string spell_tables(std::string_view statement, Spell&& spell) {
  const auto is_name = [](std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
  };
  std::string out;
  while (!statement.empty()) {
    const std::size_t open = statement.find('{');
    const std::size_t close = open == std::string_view::npos ? open : statement.find('}', open);
    if (close == std::string_view::npos) {
      out += statement;
      break;
    }
    out += statement.substr(0, open);
    const std::string_view name = statement.substr(open + 1, close - open - 1);
    if (is_name(name)) {
      out += spell(name);
      statement.remove_prefix(close + 1);
    } else {
      out += '{';
      statement.remove_prefix(open + 1);
    }
  }
  return out;
}

// One cancel of run r1 (workflow w1, conversation c1).
struct CancelCase {
  std::string name{};
  // The run row's status and user turn; no row at all when status is empty.
  std::string status = "queued";
  std::optional<std::string> row_turn = "turn-row";
  // The payload of the run-execute message "exec" (created at 100), none
  // when absent; a later one "later" (created at 200) comes with it.
  bool execute_message = false;
  std::optional<std::string> execute_payload{};
  // Also an open message claimed by w1 and a dead-lettered one.
  bool other_lanes = false;

  // Expected: the error's display prefix (empty: success), whether the start
  // and the cancel are recorded ("start-r1", "cancel-r1-{the start's seq}";
  // else nothing), the row's status after.
  std::string error_prefix{};
  bool records = false;
  std::string row_status{};
  // For a recorded start: its user, user turn and initial state (without
  // the runtime's "_rt_join"), and whether the payload's start was refused
  // and the one recorded is the run row's alone.
  std::optional<std::string> start_user{};
  std::optional<std::string> start_turn{};
  std::string start_state = "{}";
  bool start_from_row = false;
};

inline const std::vector<CancelCase>& cancel_cases() {
  static const std::vector<CancelCase> cases = [] {
    std::vector<CancelCase> out;
    CancelCase none{.name = "no run row", .status = ""};
    out.push_back(none);
    for (const char* status : {"queued", "succeeded", "failed", "cancelled"}) {
      for (const bool null_payload : {false, true}) {
        CancelCase flagged{.name = std::string(status) + (null_payload ? ", NULL execute payload" : ", no execute"),
                           .status = status,
                           .execute_message = null_payload,
                           .other_lanes = true,
                           .row_status = std::string(status) == "queued" ? "cancelling" : status};
        out.push_back(flagged);
      }
    }
    out.push_back(CancelCase{.name = "execute payload not JSON",
                             .execute_message = true,
                             .execute_payload = "{oops",
                             .error_prefix = "event payload is not valid JSON: ",
                             .row_status = "queued"});
    out.push_back(CancelCase{.name = "bare execute payload",
                             .execute_message = true,
                             .execute_payload = "bare",
                             .error_prefix = "event payload is not valid JSON: ",
                             .row_status = "queued"});
    struct Start {
      std::string name;
      std::optional<std::string> row_turn;
      std::string payload;
      std::optional<std::string> user;
      std::optional<std::string> turn;
      std::string state;
      bool from_row = false;
    };
    const Start starts[] = {
        {"object", "turn-row", R"({"user_id":"u1","turn_node_id":"turn-p","initial_state":{"b":1,"a":2}})", "u1",
         "turn-row", R"({"b":1,"a":2})"},
        {"user and turn of the payload", "turn-row",
         R"({"user_id":"u9","turn_node_id":"turn-msg","initial_state":{"a":1}})", "u9", "turn-row", R"({"a":1})"},
        {"row turn missing", std::nullopt, R"({"turn_node_id":"turn-p"})", std::nullopt, "turn-p", "{}"},
        {"empty turn counts", std::nullopt, R"({"turn_node_id":""})", std::nullopt, "", "{}"},
        {"numbers and lists", "turn-row", R"({"user_id":7,"initial_state":[1]})", std::nullopt, "turn-row", "{}"},
        {"an array", "turn-row", "[1,2]", std::nullopt, "turn-row", "{}"},
        {"a string", "turn-row", R"("text")", std::nullopt, "turn-row", "{}"},
        // A start refused for its state is recorded from the run row alone
        // (the payload's user left out too); a readable route table is
        // taken out of the state as every start does.
        {"routes no start reads", "turn-row", R"({"user_id":"u1","initial_state":{"a":1,"_rt_routes":"zz"}})",
         std::nullopt, "turn-row", "{}", true},
        {"routes of the wrong shape", "turn-row", R"({"initial_state":{"_rt_routes":[{"bogus":1}],"a":1}})",
         std::nullopt, "turn-row", "{}", true},
        {"a readable route table", "turn-row", R"({"initial_state":{"_rt_routes":[],"a":1}})", std::nullopt,
         "turn-row", R"({"a":1})"},
    };
    for (const Start& s : starts) {
      out.push_back(CancelCase{.name = "start from " + s.name,
                               .row_turn = s.row_turn,
                               .execute_message = true,
                               .execute_payload = s.payload,
                               .other_lanes = true,
                               .records = true,
                               .row_status = "cancelled",
                               .start_user = s.user,
                               .start_turn = s.turn,
                               .start_state = s.state,
                               .start_from_row = s.from_row});
    }
    return out;
  }();
  return cases;
}

inline void project_test_lane(DatabaseStore& store, std::string id, std::string type,
                              std::optional<std::string> payload, std::int64_t created_at) {
  NewProjectedLaneMessage m;
  m.message_id = std::move(id);
  m.namespace_name = "workflow";
  m.inbox_id = "workflow-runtime";
  m.conversation_id = "c1";
  m.recipient_id = "python-worker";
  m.sender_id = "native-scheduler";
  m.msg_type = std::move(type);
  m.status = "pending";
  m.created_at = created_at;
  m.run_id = "r1";
  m.step_id = "plan";
  m.correlation_id = "corr";
  m.payload_json = std::move(payload);
  auto done = store.run(store_op::ProjectLaneMessage{m});
  ASSERT_TRUE(done.has_value()) << done.error().display();
}

inline std::string test_lane_status(DatabaseStore& store, std::string id) {
  auto found = store.run(store_op::GetProjectedLaneMessage{std::move(id)});
  return found && *found ? (*found)->status : "<missing>";
}

inline void run_cancel_case(RunControlBench& bench, const CancelCase& c) {
  SCOPED_TRACE(c.name);
  DatabaseStore& store = bench.store();
  for (const char* table : {"server_runs", "server_run_events", "named_projections", "projected_lane_messages"}) {
    bench.sql("DELETE FROM {" + std::string(table) + "}");
  }
  if (!c.status.empty()) {
    ServerRunCreate run{"r1", "c1", "w1", "u-row", c.row_turn.value_or(""), c.status};
    ASSERT_TRUE(store.run(store_op::CreateServerRun{run}));
    if (!c.row_turn) bench.sql("UPDATE {server_runs} SET user_turn_node_id = NULL");
  }
  if (c.execute_message) {
    project_test_lane(store, "later", "workflow.run.execute", R"({"user_id":"later"})", 200);
    project_test_lane(store, "exec", "workflow.run.execute", c.execute_payload, 100);
  }
  if (c.other_lanes) {
    project_test_lane(store, "open", "workflow.step.execute", "{}", 100);
    project_test_lane(store, "dead", "workflow.step.execute", "{}", 100);
    bench.sql("UPDATE {projected_lane_messages} SET status = 'dead-letter' WHERE message_id = 'dead'");
    bench.claim("open", "w1");
  }
  const std::optional<ServerRun> before = store.run(store_op::GetServerRun{"r1"}).value();

  auto done = store.run(store_op::RequestServerRunCancel{"r1"});
  const std::optional<ServerRun> row = store.run(store_op::GetServerRun{"r1"}).value();
  auto events = store.run(store_op::ListServerRunEvents{"r1", 0, 10}).value();
  if (!c.error_prefix.empty()) {
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().is<DatabaseError::InvalidPayload>());
    EXPECT_TRUE(done.error().display().starts_with(c.error_prefix)) << done.error().display();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(row->status, c.row_status);
    EXPECT_FALSE(row->cancel_requested);
    EXPECT_EQ(test_lane_status(store, "exec"), "pending");
    return;
  }
  ASSERT_TRUE(done.has_value()) << done.error().display();
  if (c.status.empty()) {
    EXPECT_FALSE(row.has_value());
    EXPECT_TRUE(events.empty());
    return;
  }
  std::vector<std::string> ids;
  for (const ServerRunEvent& e : events) ids.push_back(persisted_transition_from_text(e.payload_json)->transition_id);
  std::vector<std::string> expected_ids;
  if (c.records) expected_ids = {"start-r1", "cancel-r1-" + std::to_string(events.at(0).seq)};
  EXPECT_EQ(ids, expected_ids);
  EXPECT_EQ(row->status, c.row_status);
  EXPECT_TRUE(row->cancel_requested);
  EXPECT_GE(row->updated_at_ms, before->updated_at_ms);
  if (c.execute_message) {
    EXPECT_EQ(test_lane_status(store, "exec"), "cancelled");
    EXPECT_EQ(test_lane_status(store, "later"), "cancelled");
  }
  if (c.other_lanes) {
    auto open = store.run(store_op::GetProjectedLaneMessage{"open"}).value();
    EXPECT_EQ(open->status, "cancelled");
    EXPECT_FALSE(open->claimed_by);
    EXPECT_FALSE(open->lease_until);
    EXPECT_EQ(test_lane_status(store, "dead"), "dead-letter");
  }
  if (!c.records) return;

  // The start: rebuilt from the earliest payload, as the rule builds it.
  auto started = persisted_transition_from_text(events[0].payload_json).value();
  const RecordedRuntimeState& state = started.reduced.state;
  EXPECT_EQ(state.user_turn_node_id, c.start_turn);
  JsonObject initial = state.state;
  initial.shift_remove("_rt_join");
  EXPECT_EQ(compact_json(JsonValue(initial)), c.start_state);
  RecordedRuntimeTransition expected = cancel_bootstrap_start(
      *before, c.start_from_row ? JsonValue(JsonObject()) : *parse_json(*c.execute_payload), 0);
  EXPECT_EQ(expected.user_id, c.start_user);
  EXPECT_EQ(started.request_digest, transition_digest(expected).value());
  EXPECT_TRUE(row->started_at_ms.has_value() && row->finished_at_ms.has_value());
  auto read = store.run(store_op::ReadRecordedRuntimeState{"r1", "w1", "c1"}).value();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->status, RecordedRunStatus::kCancelled);
  EXPECT_EQ(read->user_turn_node_id, c.start_turn);

  // A second cancel records nothing, keeps the status and withdraws what
  // opened since.
  project_test_lane(store, "since", "workflow.step.execute", "{}", 300);
  ASSERT_TRUE(store.run(store_op::RequestServerRunCancel{"r1"}));
  EXPECT_EQ(store.run(store_op::ListServerRunEvents{"r1", 0, 10})->size(), 2u);
  EXPECT_EQ(store.run(store_op::GetServerRun{"r1"}).value()->status, "cancelled");
  EXPECT_EQ(test_lane_status(store, "since"), "cancelled");
}

inline DatabaseResult<RecordedTransitionResult> resume_for_test(DatabaseStore& store, std::string run,
                                                                std::string node, std::string token,
                                                                std::optional<JsonValue> payload) {
  return store.run(store_op::ResumeRecordedRuntimeToken{std::move(run), "w1", "c1", std::move(node),
                                                        std::move(token), std::move(payload)});
}

inline std::vector<ProjectedLaneMessage> resume_test_messages(DatabaseStore& store) {
  return store.run(store_op::ListProjectedLaneMessages{.filter = LaneMessageFilter{}, .run_id = std::nullopt})
      .value();
}

// One cancel of r1 once recorded: started (with the token plan/tok-1
// pending while it goes on), ended by `end` when given or suspended with
// that token, then a message m1 claimed by w1 and a "run.created" event. A
// run still going gets its cancel recorded ("cancel-r1-{the latest seq}");
// an ended one is only flagged. So is one whose cancel id another run's
// transition holds already (a store written before workers were kept from
// such ids): its cancel can never be recorded, and a suspended one keeps
// its live state, which no resume may then take up again. A cancel the
// database fails leaves everything as it was, and the next one records.
struct RecordedCancelCase {
  enum class Before : std::uint8_t { kNothing, kCancelIdTaken, kDatabaseFails };
  std::string name{};
  std::optional<RecordedTransitionKind> end{};
  bool records = false;
  std::string row_status{};
  Before before = Before::kNothing;
  bool suspended = false;
  // For a suspended run: the end of the display text of a resume of its
  // token once cancelled (nothing is written).
  std::string resume_refusal{};
};

inline const std::vector<RecordedCancelCase>& recorded_cancel_cases() {
  using K = RecordedTransitionKind;
  using B = RecordedCancelCase::Before;
  static const std::vector<RecordedCancelCase> cases = {
      {"a started run", std::nullopt, true, "cancelled"},
      {"a completed run", K::kComplete, false, "succeeded"},
      {"a failed run", K::kFail, false, "failed"},
      {"a run its own transition cancelled", K::kCancel, false, "cancelled"},
      {"a started run whose cancel id is taken", std::nullopt, false, "cancelling", B::kCancelIdTaken},
      {"a started run whose first cancel the database fails", std::nullopt, true, "cancelled", B::kDatabaseFails},
      {"a suspended run", std::nullopt, true, "cancelled", B::kNothing, true,
       "recorded runtime transition token/node identity is not present in required frontier"},
      {"a suspended run whose cancel id is taken", std::nullopt, false, "cancelling", B::kCancelIdTaken, true,
       R"(run "r1" is cancel-requested and cannot be resumed)"},
  };
  return cases;
}

inline void run_recorded_cancel_case(RunControlBench& bench, const RecordedCancelCase& c) {
  SCOPED_TRACE(c.name);
  DatabaseStore& store = bench.store();
  for (const char* table : {"server_runs", "server_run_events", "named_projections", "projected_lane_messages"}) {
    bench.sql("DELETE FROM {" + std::string(table) + "}");
  }
  RecordedRuntimeTransition start = recorded_transition(RecordedTransitionKind::kStart, "start-r1");
  start.user_turn_node_id = "turn-1";
  if (!c.end) {
    start.frontier = RuntimeFrontier{};
    start.frontier->pending = {frontier_token("plan", "tok-1")};
  }
  auto started = store.run(store_op::ApplyRecordedRuntimeTransition{start, false});
  ASSERT_TRUE(started.has_value()) << started.error().display();
  if (c.suspended) {
    RecordedRuntimeTransition suspend =
        recorded_transition(RecordedTransitionKind::kSuspend, "suspend-r1", started->event_seq, 1);
    suspend.node_id = "plan";
    suspend.token_id = "tok-1";
    suspend.wait_reason = "approval";
    suspend.frontier = RuntimeFrontier{};
    suspend.frontier->suspended = {frontier_token("plan", "tok-1")};
    auto suspended = store.run(store_op::ApplyRecordedRuntimeTransition{suspend, false});
    ASSERT_TRUE(suspended.has_value()) << suspended.error().display();
  }
  if (c.end) {
    auto ended = store.run(
        store_op::ApplyRecordedRuntimeTransition{recorded_transition(*c.end, "end-r1", started->event_seq, 1), false});
    ASSERT_TRUE(ended.has_value()) << ended.error().display();
  }
  project_test_lane(store, "m1", "workflow.step.execute", "{}", 100);
  bench.claim("m1", "w1");
  const std::int64_t seq = store.run(store_op::AppendServerRunEvent{"r1", "run.created", "{}"}).value().seq;
  const std::string cancel_id = "cancel-r1-" + std::to_string(seq);
  if (c.before == RecordedCancelCase::Before::kCancelIdTaken) {
    RecordedRuntimeTransition squat = recorded_transition(RecordedTransitionKind::kStart, cancel_id);
    squat.run_id = "r2";
    squat.user_turn_node_id = "turn-2";
    auto taken = store.run(store_op::ApplyRecordedRuntimeTransition{squat, false});
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
  }
  const std::size_t events_before = store.run(store_op::ListServerRunEvents{"r1", 0, 100})->size();
  const ServerRun before = store.run(store_op::GetServerRun{"r1"}).value().value();
  if (c.before == RecordedCancelCase::Before::kDatabaseFails) {
    bench.fail_event_inserts(true);
    auto failed = store.run(store_op::RequestServerRunCancel{"r1"});
    bench.fail_event_inserts(false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(refuses_transition(failed.error())) << failed.error().display();
    EXPECT_EQ(store.run(store_op::ListServerRunEvents{"r1", 0, 100})->size(), events_before);
    EXPECT_EQ(store.run(store_op::GetServerRun{"r1"}).value().value(), before);
    EXPECT_EQ(test_lane_status(store, "m1"), "claimed");
  }

  ASSERT_TRUE(store.run(store_op::RequestServerRunCancel{"r1"}));
  const std::vector<ServerRunEvent> events = store.run(store_op::ListServerRunEvents{"r1", 0, 100}).value();
  ServerRun row = store.run(store_op::GetServerRun{"r1"}).value().value();
  EXPECT_EQ(row.status, c.row_status);
  EXPECT_TRUE(row.cancel_requested);
  EXPECT_GE(row.updated_at_ms, before.updated_at_ms);
  EXPECT_EQ(test_lane_status(store, "m1"), "cancelled");
  if (c.records) {
    ASSERT_EQ(events.size(), events_before + 1);
    auto cancel = persisted_transition_from_text(events.back().payload_json).value();
    EXPECT_EQ(cancel.transition_id, cancel_id);
    EXPECT_EQ(cancel.reduced.state.status, RecordedRunStatus::kCancelled);
    // The suspension's step 1; the start's -1 becomes 0.
    EXPECT_EQ(cancel.reduced.state.last_step_seq, c.suspended ? 1 : 0);
  } else {
    EXPECT_EQ(events.size(), events_before);
  }
  if (c.suspended) {
    auto resumed = resume_for_test(store, "r1", "plan", "tok-1", JsonValue("late"));
    ASSERT_FALSE(resumed.has_value());
    EXPECT_TRUE(resumed.error().display().ends_with(c.resume_refusal)) << resumed.error().display();
    EXPECT_EQ(store.run(store_op::ListServerRunEvents{"r1", 0, 100})->size(), events.size());
    EXPECT_EQ(store.run(store_op::GetServerRun{"r1"}).value().value(), row);
    EXPECT_EQ(resume_test_messages(store).size(), 1u);
  }

  // A second cancel records nothing, keeps the status and withdraws what
  // opened since.
  project_test_lane(store, "m2", "workflow.step.execute", "{}", 300);
  ASSERT_TRUE(store.run(store_op::RequestServerRunCancel{"r1"}));
  EXPECT_EQ(store.run(store_op::ListServerRunEvents{"r1", 0, 100})->size(), events.size());
  const ServerRun again = store.run(store_op::GetServerRun{"r1"}).value().value();
  EXPECT_EQ(again.status, c.row_status);
  EXPECT_GE(again.updated_at_ms, row.updated_at_ms);
  EXPECT_EQ(test_lane_status(store, "m2"), "cancelled");
}

inline void run_cancel_cases(RunControlBench& bench) {
  for (const CancelCase& c : cancel_cases()) run_cancel_case(bench, c);
  for (const RecordedCancelCase& c : recorded_cancel_cases()) run_recorded_cancel_case(bench, c);
}

// One resume of run r1 suspended at node "wait", token "tok-s".
struct ResumeCase {
  std::string name{};
  // The "_rt_node_ops" of the start's state (empty: none), the suspended
  // token's parent and join mask, the step it was suspended at.
  std::string ops_json{};
  std::optional<std::string> parent{};
  std::int64_t join_mask = 0;
  std::int64_t suspended_step = 1;
  std::optional<JsonValue> resume_payload{};
  // Expected in the projected step message's payload.
  std::string op = R"("noop")";
};

inline const std::vector<ResumeCase>& resume_cases() {
  static const std::vector<ResumeCase> cases = {
      {"an op of its own", R"({"wait":{"kind":"ask"}})", std::nullopt, 0, 1, JsonValue("answer"),
       R"({"kind":"ask"})"},
      {"ops of other nodes, a parent and a join mask", R"({"other":"x"})", "p0", 4, 4,
       parse_json(R"({"ok":true})").value(), R"("noop")"},
      {"no ops", "", "p", 0, 1, JsonValue(nullptr), R"("noop")"},
      {"ops not an object", "7", "p", 0, 1, JsonValue(nullptr), R"("noop")"},
      {"ops without the node", R"({"elsewhere":1})", "p", 0, 1, JsonValue(nullptr), R"("noop")"},
      {"a null op kept", R"({"wait":null})", "p", 0, 1, JsonValue(nullptr), "null"},
  };
  return cases;
}

inline RecordedRuntimeTransition resume_test_transition(RecordedTransitionKind kind, std::string id,
                                                        std::int64_t step_seq, std::int64_t expected_event_seq) {
  RecordedRuntimeTransition t = recorded_transition(kind, std::move(id), expected_event_seq, step_seq);
  t.user_turn_node_id = "turn-1";
  return t;
}

// Clears the run tables and suspends r1 as the case says; the suspension's
// event seq.
inline std::int64_t suspend_for_resume(RunControlBench& bench, const ResumeCase& c) {
  for (const char* table : {"server_runs", "server_run_events", "named_projections", "projected_lane_messages"}) {
    bench.sql("DELETE FROM {" + std::string(table) + "}");
  }
  RecordedRuntimeTransition start = resume_test_transition(RecordedTransitionKind::kStart, "start-r1", 0, 0);
  start.initial_state = parse_json(c.ops_json.empty() ? "{}" : R"({"_rt_node_ops":)" + c.ops_json + "}")->as_object();
  start.frontier = RuntimeFrontier{};
  start.frontier->pending = {frontier_token("wait", "tok-s", c.parent, c.join_mask)};
  auto started = bench.store().run(store_op::ApplyRecordedRuntimeTransition{start, false});
  EXPECT_TRUE(started.has_value()) << started.error().display();
  if (!started) return 0;
  RecordedRuntimeTransition t =
      resume_test_transition(RecordedTransitionKind::kSuspend, "suspend-1", c.suspended_step, started->event_seq);
  t.node_id = "wait";
  t.token_id = "tok-s";
  t.parent_token_id = c.parent;
  t.wait_reason = "approval";
  t.frontier = RuntimeFrontier{};
  t.frontier->suspended = {frontier_token("wait", "tok-s", c.parent, c.join_mask)};
  auto suspended = bench.store().run(store_op::ApplyRecordedRuntimeTransition{t, false});
  EXPECT_TRUE(suspended.has_value()) << suspended.error().display();
  return suspended ? suspended->event_seq : 0;
}

inline void run_resume_case(RunControlBench& bench, const ResumeCase& c) {
  SCOPED_TRACE(c.name);
  DatabaseStore& store = bench.store();
  const std::int64_t suspended = suspend_for_resume(bench, c);
  auto resumed = resume_for_test(store, "r1", "wait", "tok-s", c.resume_payload);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  EXPECT_EQ(resumed->reduced.transition_id, "resume-r1-tok-s-" + std::to_string(suspended));
  EXPECT_EQ(resumed->reduced.server_status, "running");
  EXPECT_EQ(resumed->reduced.state.status, RecordedRunStatus::kRunning);
  EXPECT_EQ(resumed->reduced.state.last_step_seq, c.suspended_step + 1);
  auto events = store.run(store_op::ListServerRunEvents{"r1", suspended, 10}).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(persisted_transition_from_text(events[0].payload_json)->transition_id, resumed->reduced.transition_id);

  const std::vector<ProjectedLaneMessage> lane = resume_test_messages(store);
  ASSERT_EQ(lane.size(), 1u);
  const ProjectedLaneMessage& m = lane[0];
  const std::string step = std::to_string(c.suspended_step + 2);
  const std::string_view parts[] = {"r1", "tok-s", "wait", step};
  EXPECT_EQ(m.message_id, "lane|" + uuid_hyphenated(stable_id("runtime.worker.request", parts)));
  EXPECT_EQ(m.namespace_name, "workflow");
  EXPECT_EQ(m.inbox_id, "workflow-runtime");
  EXPECT_EQ(m.purpose, "system");
  EXPECT_EQ(m.sender_id, "native-scheduler");
  EXPECT_EQ(m.msg_type, "workflow.step.execute");
  EXPECT_EQ(m.status, "pending");
  EXPECT_EQ(m.created_at, m.available_at);
  EXPECT_EQ(m.step_id, "wait");
  EXPECT_EQ(m.correlation_id, "r1");
  const JsonObject payload = parse_json(*m.payload_json).value().as_object();
  EXPECT_EQ(compact_json(*payload.find("op")), c.op);
  EXPECT_EQ(compact_json(*payload.find("parent_token_id")),
            c.parent ? compact_json(JsonValue(*c.parent)) : std::string("null"));
  EXPECT_EQ(payload.find("join_mask")->as_i64(), c.join_mask);
  EXPECT_EQ(compact_json(*payload.find("resume_effect")), compact_json(c.resume_payload.value_or(JsonValue(nullptr))));
  EXPECT_EQ(payload.find("step_seq")->as_i64(), c.suspended_step + 2);
  EXPECT_EQ(payload.find("expected_event_seq")->as_i64(), resumed->event_seq);

  // The token is pending by now: a second resume is the reducer's refusal,
  // and nothing is written.
  auto again = resume_for_test(store, "r1", "wait", "tok-s", c.resume_payload);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<DatabaseError::RecordedRuntime>());
  EXPECT_TRUE(again.error().display().ends_with(
      "recorded runtime transition token/node identity is not present in required frontier"))
      << again.error().display();
  EXPECT_EQ(resume_test_messages(store).size(), 1u);
}

// The refusals: no run, a run without a state, a node or token not
// suspended; none writes anything.
inline void run_resume_refusals(RunControlBench& bench) {
  DatabaseStore& store = bench.store();
  for (const char* table : {"server_runs", "server_run_events", "named_projections", "projected_lane_messages"}) {
    bench.sql("DELETE FROM {" + std::string(table) + "}");
  }
  for (const char* run : {"nobody", "r1"}) {
    auto none = resume_for_test(store, run, "wait", "tok-s", std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().display().ends_with("run \"" + std::string(run) + "\" has no recorded runtime state"))
        << none.error().display();
  }
  ASSERT_TRUE(store.run(store_op::CreateServerRun{ServerRunCreate{"r1", "c1", "w1", std::nullopt, "t", "queued"}}));
  auto no_state = resume_for_test(store, "r1", "wait", "tok-s", std::nullopt);
  ASSERT_FALSE(no_state.has_value());
  EXPECT_TRUE(no_state.error().display().ends_with("run \"r1\" has no recorded runtime state"))
      << no_state.error().display();

  const std::int64_t seq = suspend_for_resume(bench, ResumeCase{.name = "refusals", .parent = "p"});
  for (const auto& [node, token] : {std::pair{"other", "tok-s"}, {"wait", "tok-x"}}) {
    auto refused = resume_for_test(store, "r1", node, token, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<DatabaseError::RecordedRuntime>()) << refused.error().display();
  }
  auto events = store.run(store_op::ListServerRunEvents{"r1", 0, 10}).value();
  EXPECT_EQ(events.back().seq, seq);
  EXPECT_TRUE(resume_test_messages(store).empty());
}

// ---- claimed results: r1 started with the pending token plan/tok-1, its
// step message m1 (step plan, correlation corr) claimed by w1 ----

inline RecordedWorkerHandoff claimed_test_handoff(std::string worker = "w1") {
  return RecordedWorkerHandoff{"m1", std::move(worker), "r1", "plan", "corr"};
}

// Clears the run tables and sets the scene; the start's event seq.
inline std::int64_t claimed_test_scene(RunControlBench& bench) {
  for (const char* table : {"server_runs", "server_run_events", "named_projections", "projected_lane_messages"}) {
    bench.sql("DELETE FROM {" + std::string(table) + "}");
  }
  RecordedRuntimeTransition start = resume_test_transition(RecordedTransitionKind::kStart, "start-r1", 0, 0);
  start.frontier = RuntimeFrontier{};
  start.frontier->pending = {frontier_token("plan", "tok-1")};
  auto started = bench.store().run(store_op::ApplyRecordedRuntimeTransition{start, false});
  EXPECT_TRUE(started.has_value()) << started.error().display();
  project_test_lane(bench.store(), "m1", "workflow.step.execute",
                    R"({"workflow_id":"w1","conversation_id":"c1","token_id":"tok-1"})", 100);
  bench.claim("m1", "w1");
  return started ? started->event_seq : 0;
}

// The step of plan/tok-1 after the start.
inline RecordedRuntimeTransition claimed_test_step(std::int64_t start_seq) {
  RecordedRuntimeTransition t =
      resume_test_transition(RecordedTransitionKind::kRecordedStepSuccess, "step-1", 1, start_seq);
  t.node_id = "plan";
  t.token_id = "tok-1";
  t.frontier = RuntimeFrontier{};
  return t;
}

inline DatabaseResult<RecordedTransitionResult> report_for_test(DatabaseStore& store, const RecordedWorkerHandoff& h,
                                                                const RecordedRuntimeTransition& t,
                                                                bool abort = false) {
  return store.run(store_op::ApplyClaimedRecordedRuntimeTransition{h, t, abort});
}

inline std::size_t run_event_count(DatabaseStore& store) {
  return store.run(store_op::ListServerRunEvents{"r1", 0, 100})->size();
}

// A refusal: the recorded runtime conflict with this text.
inline void expect_claim_conflict(const DatabaseResult<RecordedTransitionResult>& result, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "expected: " << text;
  EXPECT_TRUE(result.error().is<DatabaseError::RecordedRuntimeConflict>()) << result.error().display();
  EXPECT_TRUE(result.error().display().ends_with(": " + std::string(text))) << result.error().display();
}

// Recorded with its completion, then every retry of the completed message.
inline void run_claimed_result_scenario(RunControlBench& bench) {
  DatabaseStore& store = bench.store();
  const RecordedRuntimeTransition t = claimed_test_step(claimed_test_scene(bench));
  auto first = report_for_test(store, claimed_test_handoff(), t);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_FALSE(first->idempotent);
  EXPECT_EQ(test_lane_status(store, "m1"), "completed");
  auto events = store.run(store_op::ListServerRunEvents{"r1", 0, 10}).value();
  EXPECT_EQ(persisted_transition_from_text(events.back().payload_json)->worker_handoff, claimed_test_handoff());

  // The identical retry: the stored answer, nothing written, the abort flag
  // not looked at.
  auto again = report_for_test(store, claimed_test_handoff(), t, true);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  RecordedTransitionResult expected = *first;
  expected.idempotent = true;
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(run_event_count(store), events.size());

  // Another worker, or another result, for the completed message.
  expect_claim_conflict(report_for_test(store, claimed_test_handoff("w2"), t),
                        R"(worker handoff "m1" retried with different result)");
  RecordedRuntimeTransition other = t;
  other.errors = {"changed"};
  expect_claim_conflict(report_for_test(store, claimed_test_handoff(), other),
                        R"(worker handoff "m1" retried with different result)");
  RecordedRuntimeTransition unknown = t;
  unknown.transition_id = "never";
  expect_claim_conflict(report_for_test(store, claimed_test_handoff(), unknown),
                        R"(completed worker lane message "m1" has no matching recorded result)");

  // A completed message whose transition was recorded without a handoff is
  // no retry of it.
  const RecordedRuntimeTransition plain = claimed_test_step(claimed_test_scene(bench));
  ASSERT_TRUE(store.run(store_op::ApplyRecordedRuntimeTransition{plain, false}));
  bench.sql("UPDATE {projected_lane_messages} SET status='completed' WHERE message_id='m1'");
  expect_claim_conflict(report_for_test(store, claimed_test_handoff(), plain),
                        R"(worker handoff "m1" retried with different result)");

  // An abort after the writes: nothing stays, the claim with it.
  const RecordedRuntimeTransition next = claimed_test_step(claimed_test_scene(bench));
  auto aborted = report_for_test(store, claimed_test_handoff(), next, true);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().display(), "transaction aborted: requested after recorded runtime worker handoff writes");
  EXPECT_EQ(test_lane_status(store, "m1"), "claimed");
  EXPECT_EQ(run_event_count(store), 1u);
}

// One refused report on the fresh scene: what is changed first, the
// conflict's text. Nothing is written.
struct ClaimRefusalCase {
  std::string name{};
  std::string lane_sql{};  // run on the scene's m1 ("" none)
  bool expire = false;
  void (*handoff_change)(RecordedWorkerHandoff&) = nullptr;
  void (*transition_change)(RecordedRuntimeTransition&) = nullptr;
  std::string conflict{};
};

inline const std::vector<ClaimRefusalCase>& claim_refusal_cases() {
  static const std::vector<ClaimRefusalCase> cases = [] {
    const std::string differs = R"(worker lane message "m1" run/step/correlation identity differs)";
    const std::string not_claimed = R"(worker lane message "m1" is not actively claimed by "w1")";
    std::vector<ClaimRefusalCase> out = {
        {"message id and correlation empty", "", false,
         [](RecordedWorkerHandoff& h) {
           h.message_id.clear();
           h.correlation_id.clear();
         },
         nullptr, "worker handoff message_id must not be empty"},
        {"claimed_by empty", "", false, [](RecordedWorkerHandoff& h) { h.claimed_by.clear(); }, nullptr,
         "worker handoff claimed_by must not be empty"},
        {"run_id empty", "", false, [](RecordedWorkerHandoff& h) { h.run_id.clear(); }, nullptr,
         "worker handoff run_id must not be empty"},
        {"step_id empty", "", false, [](RecordedWorkerHandoff& h) { h.step_id.clear(); }, nullptr,
         "worker handoff step_id must not be empty"},
        {"correlation_id empty", "", false, [](RecordedWorkerHandoff& h) { h.correlation_id.clear(); }, nullptr,
         "worker handoff correlation_id must not be empty"},
        {"no such message", "", false, [](RecordedWorkerHandoff& h) { h.message_id = "m\"9"; }, nullptr,
         R"(worker lane message "m\"9" does not exist)"},
        {"transition without node", "", false, nullptr, [](RecordedRuntimeTransition& t) { t.node_id.reset(); },
         differs},
        {"transition of another node", "", false, nullptr,
         [](RecordedRuntimeTransition& t) { t.node_id = "elsewhere"; }, differs},
        {"handoff of another run", "", false, [](RecordedWorkerHandoff& h) { h.run_id = "r2"; }, nullptr, differs},
        {"message without run", "run_id=NULL", false, nullptr, nullptr, differs},
        {"message of another step", "step_id='other'", false, nullptr, nullptr, differs},
        {"message without correlation", "correlation_id=NULL", false, nullptr, nullptr, differs},
        // The identity comes before the retry.
        {"completed message of another correlation", "status='completed', correlation_id='else'", false, nullptr,
         nullptr, differs},
        // A blank text is not empty: it passes the handoff test.
        {"blank worker", "", false, [](RecordedWorkerHandoff& h) { h.claimed_by = " "; }, nullptr,
         R"(worker lane message "m1" is not actively claimed by " ")"},
        {"claim of another worker", "claimed_by='w2'", false, nullptr, nullptr, not_claimed},
        {"claim of nobody", "claimed_by=NULL", false, nullptr, nullptr, not_claimed},
        {"lease run out", "", true, nullptr, nullptr, not_claimed},
        {"no lease", "lease_until=NULL", false, nullptr, nullptr, not_claimed},
        {"another worker reporting", "", false, [](RecordedWorkerHandoff& h) { h.claimed_by = "w9"; }, nullptr,
         R"(worker lane message "m1" is not actively claimed by "w9")"},
    };
    for (const char* status : {"pending", "failed", "cancelled", "dead-letter", "Claimed"}) {
      out.push_back(ClaimRefusalCase{.name = std::string("status ") + status,
                                     .lane_sql = std::string("status='") + status + "'",
                                     .conflict = not_claimed});
    }
    return out;
  }();
  return cases;
}

inline void run_claim_refusals(RunControlBench& bench) {
  DatabaseStore& store = bench.store();
  for (const ClaimRefusalCase& c : claim_refusal_cases()) {
    SCOPED_TRACE(c.name);
    RecordedRuntimeTransition t = claimed_test_step(claimed_test_scene(bench));
    if (!c.lane_sql.empty()) bench.sql("UPDATE {projected_lane_messages} SET " + c.lane_sql + " WHERE message_id='m1'");
    if (c.expire) bench.expire_claim("m1");
    RecordedWorkerHandoff h = claimed_test_handoff();
    if (c.handoff_change != nullptr) c.handoff_change(h);
    if (c.transition_change != nullptr) c.transition_change(t);
    expect_claim_conflict(report_for_test(store, h, t), c.conflict);
    EXPECT_EQ(run_event_count(store), 1u);
  }
}

inline void run_claimed_result_cases(RunControlBench& bench) {
  run_claimed_result_scenario(bench);
  run_claim_refusals(bench);
}

inline void run_resume_cases(RunControlBench& bench) {
  for (const ResumeCase& c : resume_cases()) run_resume_case(bench, c);
  run_resume_refusals(bench);
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_RUN_CONTROL_TESTING_H_
