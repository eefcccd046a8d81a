/*
 * Checks the pure function that folds one recorded transition into a run's state, by comparing its
 * output records, digests and errors with literal values. A start is reduced against a null prior;
 * the state it returns is then passed by pointer as the prior of the next transition, so tests
 * build a history by chaining calls. Small helpers fill in a valid transition and unwrap either
 * the new state or the error, and a test then changes just the fields it is about. Two table tests
 * pin the lifecycle and the order of the checks, and the last test holds the separate start check
 * to the verdict of the full reduction. The tests share only constants and helpers, so they can
 * run in any order.
 */
#include "runtime/reducer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json_reader.h"
#include "json/json_testing.h"
#include "json/json_writer.h"
#include "runtime/recorded_transition_testing.h"
#include "runtime/runtime_digest.h"

namespace marnivole {
namespace reducer_test {

using K = RecordedTransitionKind;
using S = RecordedRunStatus;
using E = RecordedRuntimeError;

// Member order as compact_json prints the frontier inside the state object. That printer keeps an
// object's own order, while state_json and the digests sort keys, so expectations must pick the
// matching constant.
constexpr const char* kEmptyFrontier =
    R"({"pending":[],"suspended":[],"join_node_ids":[],"join_outstanding":[],"join_waiters":{}})";
// The same, keys sorted.
constexpr const char* kCanonicalEmptyFrontier =
    R"({"join_node_ids":[],"join_outstanding":[],"join_waiters":{},"pending":[],"suspended":[]})";

using testing::object;

using testing::frontier_token;

// The transition id is derived from the step sequence, so step 3 gets "t3". The expected records
// below rely on the identity r1, w1, c1 that the shared helper fills in.
RecordedRuntimeTransition transition(K kind, std::int64_t step_seq) {
  return testing::recorded_transition(kind, "t" + std::to_string(step_seq), 0, step_seq);
}

// Names the token the transition moves. The parent is left alone, so this matches a frontier token
// only if that token has no parent either; tests with a parent set it themselves.
RecordedRuntimeTransition step(K kind, std::int64_t step_seq, std::string node, std::string id) {
  RecordedRuntimeTransition t = transition(kind, step_seq);
  t.node_id = std::move(node);
  t.token_id = std::move(id);
  return t;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
// caller goes on with a default state, so later failures in the same test may only follow from the
// first one.
RecordedRuntimeState reduce_ok(const RecordedRuntimeState* prior, const RecordedRuntimeTransition& t) {
  auto reduced = reduce_recorded_transition(prior, t);
  EXPECT_TRUE(reduced.has_value()) << (reduced ? "" : reduced.error().display());
  return reduced ? reduced->state : RecordedRuntimeState{};
}

// On unexpected success it returns an error that no caller here expects, so the caller's own
// comparison fails too instead of reading an error that does not exist.
E reduce_error(const RecordedRuntimeState* prior, const RecordedRuntimeTransition& t) {
  auto reduced = reduce_recorded_transition(prior, t);
  EXPECT_FALSE(reduced.has_value());
  return reduced ? E::EmptyTransitionId() : reduced.error();
}

// A run started with a frontier holding one pending token (plan, tok-1).
RecordedRuntimeState started_with_pending() {
  // The start uses step 0 but leaves last_step_seq at -1, so callers may follow it with a step
  // success at sequence 0 or higher.
  RecordedRuntimeTransition start = transition(K::kStart, 0);
  start.frontier = RuntimeFrontier{};
  start.frontier->pending.push_back(frontier_token("plan", "tok-1"));
  return reduce_ok(nullptr, start);
}

TEST(Reducer, StartYieldsTheDocumentedRecords) {
  RecordedRuntimeTransition start = transition(K::kStart, 0);
  start.initial_state = object(R"({"x": 1})");
  auto reduced = reduce_recorded_transition(nullptr, start);
  ASSERT_TRUE(reduced.has_value()) << reduced.error().display();
  const RecordedRuntimeState& s = reduced->state;
  EXPECT_EQ(s.status, S::kRunning);
  // A start does not count as a completed step. With -1 here, a first step success at sequence 0
  // still advances.
  EXPECT_EQ(s.last_step_seq, -1);
  EXPECT_EQ(s.frontier, RuntimeFrontier{});
  // The frontier is mirrored into the state object under "_rt_join", appended after the caller's
  // keys.
  EXPECT_EQ(compact_json(JsonValue(s.state)), std::string(R"({"x":1,"_rt_join":)") + kEmptyFrontier + "}");
  EXPECT_EQ(compact_json(JsonValue(reduced->checkpoint)),
            R"({"entity_type":"workflow_checkpoint","run_id":"r1","workflow_id":"w1","conversation_id":"c1",)"
            R"("step_seq":0,"node_id":"wf_ckpt|r1|0"})");
  // accepted_step_seq comes from the transition, hence 0 although last_step_seq is -1. While a run
  // is not terminal, terminal_node_id names the checkpoint of that step.
  EXPECT_EQ(compact_json(JsonValue(reduced->run_status)),
            R"({"run_id":"r1","workflow_id":"w1","conversation_id":"c1","status":"running","terminal":false,)"
            R"("terminal_node_id":"wf_ckpt|r1|0","accepted_step_seq":0})");
  EXPECT_EQ(reduced->server_status, "running");
  EXPECT_EQ(reduced->contract_version, 1u);
  EXPECT_EQ(reduced->checkpoint_schema_version, 1u);
  EXPECT_EQ(reduced->transition_id, "t0");
  // Here keys are sorted by byte, and "_" (0x5F) comes before "x" (0x78), so the frontier moves to
  // the front compared with the state printed above.
  EXPECT_EQ(reduced->state_json, std::string(R"({"_rt_join":)") + kCanonicalEmptyFrontier + R"(,"x":1})");
  EXPECT_FALSE(reduced->result.has_value());
  EXPECT_TRUE(reduced->errors.empty());
}

// Pins the exact bytes that are hashed. Unset optionals are written as null and empty lists as [],
// so adding, dropping or renaming a field changes the digest even when the field is unset.
TEST(Reducer, StartDigestsMatchAnIndependentComputation) {
  RecordedRuntimeTransition start = transition(K::kStart, 0);
  // Overrides the "t0" the helper derives from step 0, because the hashed text below contains
  // "t1".
  start.transition_id = "t1";
  start.initial_state = object(R"({"x": 1})");
  auto reduced = reduce_recorded_transition(nullptr, start);
  ASSERT_TRUE(reduced.has_value());
  // sha256 of {"contract_version":1,"conversation_id":"c1","errors":[],"expected_event_seq":0,"frontier":null,
  // "initial_state":{"x":1},"kind":"start","node_id":null,"parent_token_id":null,"result":null,
  // "resume_payload":null,"run_id":"r1","state_schema":{},"state_update":[],"step_seq":0,"token_id":null,
  // "transition_id":"t1","update":null,"user_id":null,"user_turn_node_id":null,"wait_reason":null,
  // "workflow_id":"w1"}
  EXPECT_EQ(reduced->transition_digest, "874ce4341718afcf4d4670f7de2976cc25ece2df829049673886631052c56f93");
  // sha256 of {"contract_version":1,"conversation_id":"c1","frontier":F,"last_node_id":null,
  // "last_parent_token_id":null,"last_step_seq":-1,"last_token_id":null,"resume_payload":null,"run_id":"r1",
  // "state":{"_rt_join":F,"x":1},"static_routes":[],"status":"running","user_turn_node_id":null,
  // "wait_reason":null,"workflow_id":"w1"} with F the empty frontier, keys sorted.
  EXPECT_EQ(reduced->state_digest, "a4a1db2ddea7d5d16b1093c5939e0c455f8e27b78662cee6e83812dde515127a");
}

// Prior states for the lifecycle table: pending (n, tp), suspended (n, ts).
RecordedRuntimeState prior_with(S status) {
  // Filled in by hand instead of by reductions, so that any status can be combined with leftover
  // tokens, even a terminal one. The identity must equal the helper's r1, w1, c1, or the identity
  // check would answer before the lifecycle check.
  RecordedRuntimeState prior;
  prior.contract_version = 1;
  prior.run_id = "r1";
  prior.workflow_id = "w1";
  prior.conversation_id = "c1";
  prior.status = status;
  // Below the step sequence 1 used by lifecycle_transition(), so both the strict and the
  // non-strict sequence rule pass.
  prior.last_step_seq = 0;
  // One token in each list, on the same node but with different ids, lets a single prior serve a
  // suspend (tp) as well as a resume (ts).
  prior.frontier.pending.push_back(frontier_token("n", "tp"));
  prior.frontier.suspended.push_back(frontier_token("n", "ts"));
  return prior;
}

// A transition of `kind` that passes every check but the lifecycle against
// prior_with(): the step kinds move their token as their kind requires.
RecordedRuntimeTransition lifecycle_transition(K kind) {
  // Sequence 1 follows the 0 in prior_with(). The frontier given for a suspend or resume is the
  // complete new one, not a difference, so it must also list the token that does not move.
  RecordedRuntimeTransition t = transition(kind, 1);
  switch (kind) {
    case K::kRecordedStepSuccess:
      t.node_id = "n";
      t.token_id = "tp";
      break;
    case K::kSuspend:
      t.node_id = "n";
      t.token_id = "tp";
      t.frontier = RuntimeFrontier{};
      // tp leaves pending and joins ts, which was suspended already. Leaving tp in pending would
      // be refused as TokenNotInFrontier.
      t.frontier->suspended = {frontier_token("n", "tp"), frontier_token("n", "ts")};
      break;
    case K::kResumeResult:
      t.node_id = "n";
      t.token_id = "ts";
      t.frontier = RuntimeFrontier{};
      // The reverse move: ts returns to pending beside tp, and nothing stays suspended.
      t.frontier->pending = {frontier_token("n", "tp"), frontier_token("n", "ts")};
      break;
    default:
      break;
  }
  return t;
}

// Runs 7 kinds against 6 prior conditions, 42 cells. A cell holding a status must succeed with it;
// a cell holding an int must fail with that error variant. For example, kCancel in column 2
// (suspended) gives kCancelled, while kComplete there gives kIllegal.
TEST(Reducer, LifecycleTable) {
  // Row: kind; columns: no prior, running, suspended, completed, failed,
  // cancelled. An entry is the new status or the error variant's index.
  using Entry = std::variant<S, int>;
  // Only the variant's index is compared, so one constant covers a whole group of cells whose
  // errors carry different kinds or status names.
  constexpr int kStart = E::index_of<E::StartWithPriorState>, kMissing = E::index_of<E::MissingPriorState>,
                kIllegal = E::index_of<E::IllegalTransition>, kImmutable = E::index_of<E::TerminalStateImmutable>;
  const struct {
    K kind;
    Entry entries[6];
  } rows[] = {
      {K::kStart, {S::kRunning, kStart, kStart, kStart, kStart, kStart}},
      {K::kRecordedStepSuccess, {kMissing, S::kRunning, kIllegal, kImmutable, kImmutable, kImmutable}},
      {K::kSuspend, {kMissing, S::kSuspended, kIllegal, kImmutable, kImmutable, kImmutable}},
      {K::kResumeResult, {kMissing, kIllegal, S::kRunning, kImmutable, kImmutable, kImmutable}},
      {K::kCancel, {kMissing, S::kCancelled, S::kCancelled, kImmutable, kImmutable, kImmutable}},
      {K::kComplete, {kMissing, S::kCompleted, kIllegal, kImmutable, kImmutable, kImmutable}},
      {K::kFail, {kMissing, S::kFailed, S::kFailed, kImmutable, kImmutable, kImmutable}},
  };
  // Must stay in the order of the entries in each row, since both are indexed by c. The nullopt
  // column stands for calling with a null prior.
  const std::optional<S> columns[] = {std::nullopt, S::kRunning,  S::kSuspended,
                                      S::kCompleted, S::kFailed, S::kCancelled};
  for (const auto& row : rows) {
    for (int c = 0; c < 6; ++c) {
      std::optional<RecordedRuntimeState> prior;
      if (columns[c]) prior = prior_with(*columns[c]);
      // For cancel, complete and fail this carries no frontier, and the reduction then empties it.
      // That is why they succeed although prior_with() holds two tokens.
      RecordedRuntimeTransition t = lifecycle_transition(row.kind);
      if (row.kind == K::kStart) t.frontier.reset();
      // Terminal kinds need a frontier free of work; the prior one is not.
      auto reduced = reduce_recorded_transition(prior ? &*prior : nullptr, t);
      const std::string where = std::string(transition_kind_json(row.kind)) + " from column " + std::to_string(c);
      if (const S* status = std::get_if<S>(&row.entries[c])) {
        ASSERT_TRUE(reduced.has_value()) << where << ": " << reduced.error().display();
        EXPECT_EQ(reduced->state.status, *status) << where;
        EXPECT_EQ(reduced->run_status.find("status")->as_string(), run_status_json(*status)) << where;
      } else {
        ASSERT_FALSE(reduced.has_value()) << where;
        EXPECT_EQ(reduced.error().index(), std::get<int>(row.entries[c])) << where;
        // MissingPriorState has no prior status to name, and StartWithPriorState is built without
        // one, so both are left out of the text check.
        if (prior && !reduced.error().is<E::StartWithPriorState>()) {
          // The prior status named in the text.
          EXPECT_NE(reduced.error().display().find(run_status_display_name(*columns[c])), std::string::npos)
              << reduced.error().display();
        }
      }
    }
  }
}

// Follows one token through a start and a step. The step is accepted because 0 is greater than the
// initial -1, and the token stays pending until some transition supplies a new frontier.
TEST(Reducer, StepSuccessAfterStart) {
  RecordedRuntimeState started = started_with_pending();
  EXPECT_EQ(started.frontier.pending.size(), 1u);
  RecordedRuntimeState after = reduce_ok(&started, step(K::kRecordedStepSuccess, 0, "plan", "tok-1"));
  EXPECT_EQ(after.last_step_seq, 0);
  EXPECT_EQ(after.last_node_id, "plan");
  EXPECT_EQ(after.last_token_id, "tok-1");
  EXPECT_FALSE(after.last_parent_token_id.has_value());
  // The frontier is carried over unchanged without one in the transition.
  EXPECT_EQ(after.frontier, started.frontier);

  // A step success must go strictly beyond the last sequence; repeating 0 after 0 is refused even
  // for the same token.
  EXPECT_EQ(reduce_error(&after, step(K::kRecordedStepSuccess, 0, "plan", "tok-1")), E::StepSequenceMustAdvance(0, 0));
  // The sequence is fine here, so the check gets as far as the token, and the frontier still holds
  // only tok-1.
  EXPECT_EQ(reduce_error(&after, step(K::kRecordedStepSuccess, 1, "plan", "tok-2")), E::TokenNotInFrontier());
  // Without any frontier in the start, the first step finds no token.
  RecordedRuntimeState bare = reduce_ok(nullptr, transition(K::kStart, 0));
  // Sequence 0 passes against the bare start's -1, which leaves the empty frontier as the only
  // reason to refuse.
  EXPECT_EQ(reduce_error(&bare, step(K::kRecordedStepSuccess, 0, "plan", "tok-1")), E::TokenNotInFrontier());
}

// Node and token id are not enough to match: the frontier token has parent "p", so a transition
// without a parent misses it. Setting the same parent makes the match succeed, and the parent is
// then recorded as the last one.
TEST(Reducer, TokenMatchingHonoursParents) {
  RecordedRuntimeTransition start = transition(K::kStart, 0);
  start.frontier = RuntimeFrontier{};
  start.frontier->pending.push_back(frontier_token("a", "t", "p", 4));
  RecordedRuntimeState started = reduce_ok(nullptr, start);
  EXPECT_EQ(reduce_error(&started, step(K::kRecordedStepSuccess, 1, "a", "t")), E::TokenNotInFrontier());
  RecordedRuntimeTransition with_parent = step(K::kRecordedStepSuccess, 1, "a", "t");
  with_parent.parent_token_id = "p";
  RecordedRuntimeState after = reduce_ok(&started, with_parent);
  EXPECT_EQ(after.last_parent_token_id, "p");
}

TEST(Reducer, TerminalKinds) {
  RecordedRuntimeState started = started_with_pending();
  // Sequences may have gaps: 3 is accepted directly after -1.
  RecordedRuntimeState running = reduce_ok(&started, step(K::kRecordedStepSuccess, 3, "plan", "tok-1"));

  // A complete with the current step sequence, no frontier: emptied.
  auto completed = reduce_recorded_transition(&running, transition(K::kComplete, 3));
  ASSERT_TRUE(completed.has_value()) << completed.error().display();
  EXPECT_EQ(completed->server_status, "succeeded");
  EXPECT_EQ(completed->state.frontier, RuntimeFrontier{});
  EXPECT_EQ(compact_json(JsonValue(completed->run_status)),
            R"({"run_id":"r1","workflow_id":"w1","conversation_id":"c1","status":"completed","terminal":true,)"
            R"("terminal_node_id":"wf_completed|r1","accepted_step_seq":3})");
  // The checkpoint keeps its per-step name even for a terminal transition; only terminal_node_id
  // switches to the "wf_completed" form, which has no step in it.
  EXPECT_EQ(completed->checkpoint.find("node_id")->as_string(), "wf_ckpt|r1|3");
  EXPECT_EQ(reduce_error(&completed->state, transition(K::kCancel, 4)), E::TerminalStateImmutable("Completed"));

  // A frontier that is given is checked as it stands and not emptied. The same pending token that
  // was dropped above, when no frontier was given, is now an error.
  RecordedRuntimeTransition keeps_work = transition(K::kComplete, 4);
  keeps_work.frontier = running.frontier;
  EXPECT_EQ(reduce_error(&running, keeps_work), E::TerminalWithUnfinishedWork());
  RecordedRuntimeTransition counter = transition(K::kFail, 4);
  counter.frontier = RuntimeFrontier{};
  // The two join lists run in parallel, one counter for each node. A counter of 1 is unfinished
  // work even with no token pending or suspended.
  counter.frontier->join_node_ids = {"j"};
  counter.frontier->join_outstanding = {1};
  EXPECT_EQ(reduce_error(&running, counter), E::TerminalWithUnfinishedWork());
  // Join nodes with zero counters and no waiters are no unfinished work.
  counter.frontier->join_outstanding = {0};
  auto failed = reduce_recorded_transition(&running, counter);
  ASSERT_TRUE(failed.has_value()) << failed.error().display();
  EXPECT_EQ(failed->server_status, "failed");
  EXPECT_EQ(failed->run_status.find("terminal_node_id")->as_string(), "wf_failed|r1");

  auto cancelled = reduce_recorded_transition(&running, transition(K::kCancel, 5));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->server_status, "cancelled");
  EXPECT_EQ(cancelled->run_status.find("terminal_node_id")->as_string(), "wf_cancelled|r1");
  // Terminal kinds may repeat the current sequence, as the complete at 3 did above, but may not go
  // below it: 2 after 3 is refused.
  EXPECT_EQ(reduce_error(&running, transition(K::kComplete, 2)), E::StepSequenceRegresses(3, 2));
}

// A suspend has to show its token under suspended in the new frontier, and a resume has to show it
// back under pending. The run is taken through both moves, with the refused variants beside each.
TEST(Reducer, SuspendAndResume) {
  RecordedRuntimeState started = started_with_pending();
  // Without a frontier the prior one is carried over, and there the token is still pending, so it
  // does not count as suspended. Passing that same frontier explicitly, as below, gives the same
  // refusal.
  EXPECT_EQ(reduce_error(&started, step(K::kSuspend, 1, "plan", "tok-1")), E::TokenNotInFrontier());
  RecordedRuntimeTransition stays = step(K::kSuspend, 1, "plan", "tok-1");
  stays.frontier = started.frontier;
  EXPECT_EQ(reduce_error(&started, stays), E::TokenNotInFrontier());

  RecordedRuntimeTransition suspend = step(K::kSuspend, 1, "plan", "tok-1");
  suspend.frontier = RuntimeFrontier{};
  suspend.frontier->suspended.push_back(frontier_token("plan", "tok-1"));
  suspend.wait_reason = "approval";
  suspend.resume_payload = JsonValue("ask");
  auto suspended = reduce_recorded_transition(&started, suspend);
  ASSERT_TRUE(suspended.has_value()) << suspended.error().display();
  EXPECT_EQ(suspended->state.status, S::kSuspended);
  EXPECT_EQ(suspended->state.wait_reason, "approval");
  // The reason is stored twice: as a field of the record and as a key in the state object. The two
  // part ways on resume.
  EXPECT_EQ(suspended->state.state.find("wait_reason")->as_string(), "approval");
  EXPECT_EQ(suspended->server_status, "suspended");
  EXPECT_EQ(suspended->run_status.find("terminal_node_id")->as_string(), "wf_ckpt|r1|1");

  // A step success while suspended, and a complete, are illegal.
  EXPECT_EQ(reduce_error(&suspended->state, transition(K::kComplete, 2)).display(),
            "recorded runtime transition Complete is illegal from status Suspended");

  RecordedRuntimeTransition resume = step(K::kResumeResult, 2, "plan", "tok-1");
  resume.frontier = RuntimeFrontier{};
  resume.frontier->pending.push_back(frontier_token("plan", "tok-1"));
  resume.resume_payload = object(R"({"approved":true})");
  auto resumed = reduce_recorded_transition(&suspended->state, resume);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  EXPECT_EQ(resumed->state.status, S::kRunning);
  EXPECT_FALSE(resumed->state.wait_reason.has_value());
  // Resuming clears the record's field but not the key in the state object, so a wait_reason found
  // there does not prove that the run is still waiting.
  EXPECT_EQ(resumed->state.state.find("wait_reason")->as_string(), "approval");
  // The resume's payload takes the place of the "ask" sent with the suspend.
  EXPECT_EQ(resumed->state.resume_payload, JsonValue(object(R"({"approved":true})")));

  // A resume that leaves the token suspended is refused.
  RecordedRuntimeTransition still = resume;
  // Everything else equals the resume accepted above, so the frontier alone causes the refusal.
  still.frontier = suspend.frontier;
  EXPECT_EQ(reduce_error(&suspended->state, still), E::TokenNotInFrontier());

  // A step success carries the prior wait reason and resume payload over.
  RecordedRuntimeState after = reduce_ok(&resumed->state, step(K::kRecordedStepSuccess, 3, "plan", "tok-1"));
  EXPECT_EQ(after.resume_payload, resumed->state.resume_payload);
  EXPECT_FALSE(after.wait_reason.has_value());
  // A cancel from suspended yields cancelled.
  EXPECT_EQ(reduce_ok(&suspended->state, transition(K::kCancel, 1)).status, S::kCancelled);
}

TEST(Reducer, RoutesComeFromTheInitialState) {
  RecordedRuntimeTransition start = transition(K::kStart, 0);
  // The routes key comes first of three on purpose. It is taken out of the state and the last key
  // fills its slot, so routes, x, y becomes y, x before "_rt_join" is appended. Readers of the
  // state object cannot count on the caller's key order surviving.
  start.initial_state = object(R"({"_rt_routes":[{"source_node_id":"a","target_node_id":"b"}],"x":1,"y":2})");
  RecordedRuntimeState started = reduce_ok(nullptr, start);
  ASSERT_EQ(started.static_routes.size(), 1u);
  // Only the two named fields are set; the rest of the route must equal a default-constructed one,
  // as the JSON leaves them out.
  RuntimeStaticRoute expected;
  expected.source_node_id = "a";
  expected.target_node_id = "b";
  EXPECT_EQ(started.static_routes[0], expected);
  // Swap removal: the last key took the place of "_rt_routes".
  EXPECT_EQ(compact_json(JsonValue(started.state)), std::string(R"({"y":2,"x":1,"_rt_join":)") + kEmptyFrontier + "}");

  // Later transitions copy the table.
  RecordedRuntimeTransition later = transition(K::kCancel, 1);
  EXPECT_EQ(reduce_ok(&started, later).static_routes, started.static_routes);

  // A table that does not read fails before the token identity is examined.
  start.initial_state = object(R"({"_rt_routes":5})");
  // An empty node id would fail the identity rule by itself. Both expectations below still get the
  // route error, so the table is read first.
  start.node_id = "";
  EXPECT_EQ(reduce_error(nullptr, start).display(),
            "cannot encode recorded runtime JSON: invalid type: integer `5`, expected a sequence");
  start.initial_state = object(R"({"_rt_routes":[{"source_node_id":"a"}]})");
  EXPECT_EQ(reduce_error(nullptr, start).display(),
            "cannot encode recorded runtime JSON: missing field `target_node_id`");
}

TEST(Reducer, IdentityAndValues) {
  RecordedRuntimeState started = started_with_pending();
  // A cancel needs neither node nor token, so the changed identity field is the only thing wrong
  // with it.
  RecordedRuntimeTransition t = transition(K::kCancel, 1);
  t.run_id = "r2";
  EXPECT_EQ(reduce_error(&started, t).display(), "recorded runtime run_id mismatch: expected \"r1\", got \"r2\"");
  t = transition(K::kCancel, 1);
  t.workflow_id = "w2";
  EXPECT_EQ(reduce_error(&started, t), E::IdentityMismatch("workflow_id", "w1", "w2"));
  t = transition(K::kCancel, 1);
  t.conversation_id = "c2";
  EXPECT_EQ(reduce_error(&started, t), E::IdentityMismatch("conversation_id", "c1", "c2"));

  t = transition(K::kCancel, 1);
  // The negative event sequence shares its error with a negative step_seq.
  t.expected_event_seq = -1;
  EXPECT_EQ(reduce_error(&started, t), E::NegativeStepSequence());

  // initial_state on a non-start is illegal before any step-sequence check.
  t = step(K::kRecordedStepSuccess, 0, "plan", "tok-1");
  t.initial_state = JsonObject{};
  // With the last sequence at 5, the 0 in t breaks the sequence rule as well; the error must still
  // be the one for initial_state.
  RecordedRuntimeState advanced = reduce_ok(&started, step(K::kRecordedStepSuccess, 5, "plan", "tok-1"));
  EXPECT_EQ(reduce_error(&advanced, t), E::IllegalTransition(K::kRecordedStepSuccess, "Running"));
}

// Step success, suspend and resume need a non-empty node and token. Other kinds may leave both
// out, but a field that is present must not be empty, and that goes for the parent with any kind.
// Fields are examined in the order node, token, parent, so a start with three empty strings
// reports node_id.
TEST(Reducer, TransitionIdentityRule) {
  struct Case {
    K kind;
    std::optional<std::string> node, token, parent;
    // Empty means the identity is accepted.
    std::optional<E> error;
  };
  const Case cases[] = {
      {K::kSuspend, "n", std::nullopt, std::nullopt, E::MissingTransitionField(K::kSuspend, "token_id")},
      {K::kSuspend, std::nullopt, std::nullopt, std::nullopt, E::MissingTransitionField(K::kSuspend, "node_id")},
      {K::kResumeResult, "", "t", std::nullopt, E::MissingTransitionField(K::kResumeResult, "node_id")},
      {K::kRecordedStepSuccess, "n", "", std::nullopt,
       E::MissingTransitionField(K::kRecordedStepSuccess, "token_id")},
      {K::kRecordedStepSuccess, "n", "t", "", E::MissingTransitionField(K::kRecordedStepSuccess, "parent_token_id")},
      {K::kRecordedStepSuccess, "n", "t", "p", std::nullopt},
      {K::kCancel, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {K::kCancel, std::nullopt, "", std::nullopt, E::MissingTransitionField(K::kCancel, "token_id")},
      {K::kStart, "", "", "", E::MissingTransitionField(K::kStart, "node_id")},
      {K::kFail, std::nullopt, std::nullopt, "", E::MissingTransitionField(K::kFail, "parent_token_id")},
  };
  for (const Case& c : cases) {
    RecordedRuntimeTransition t = transition(c.kind, 1);
    t.node_id = c.node;
    t.token_id = c.token;
    t.parent_token_id = c.parent;
    auto checked = require_transition_identity(t);
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
  RecordedRuntimeTransition t = transition(K::kSuspend, 1);
  t.node_id = "n";
  // Goes through the whole reducer this time: sequence 1 is valid after the start's -1, so the
  // missing token is what gets reported.
  RecordedRuntimeState started = started_with_pending();
  EXPECT_EQ(reduce_error(&started, t).display(), "recorded runtime transition Suspend requires token_id");
}

// Each case breaks two rules; the one checked first must be reported.
TEST(Reducer, CheckOrder) {
  RecordedRuntimeState running = started_with_pending();
  // Its last sequence is 4. Cases against it therefore choose 0, 3, 4 or 5 to fall below, repeat
  // or pass that value.
  RecordedRuntimeState advanced = reduce_ok(&running, step(K::kRecordedStepSuccess, 4, "plan", "tok-1"));
  RecordedRuntimeState completed = prior_with(S::kCompleted);
  // Starts from a valid transition at sequence 1 and applies the edit, so the rules broken are the
  // ones visible in the case.
  const auto broken = [](K kind, auto&& edit) {
    RecordedRuntimeTransition t = transition(kind, 1);
    edit(t);
    return t;
  };
  struct Case {
    const char* name;
    const RecordedRuntimeState* prior;
    RecordedRuntimeTransition t;
    E error;
  };
  // Neighbouring cases chain into one order: version, ids, sign, conflicting updates, presence of
  // a prior, identity, terminal status, legality, sequence, identity rule, and then updates,
  // frontier and unfinished work. For example, a step success at 4 after 4 that also lacks a node
  // reports the sequence. Moving a check in the reducer changes which error callers see, and
  // should fail here.
  const Case cases[] = {
      {"version before ids", nullptr, broken(K::kStart, [](auto& t) { t.contract_version = 2; t.run_id = ""; }),
       E::UnsupportedContractVersion(2, 1)},
      {"transition id before run id", nullptr,
       broken(K::kStart, [](auto& t) { t.transition_id = ""; t.run_id = ""; }), E::EmptyField("transition_id")},
      {"run id before workflow id", nullptr, broken(K::kStart, [](auto& t) { t.run_id = ""; t.workflow_id = ""; }),
       E::EmptyField("run_id")},
      {"conversation id before sign", nullptr,
       broken(K::kStart, [](auto& t) { t.conversation_id = ""; t.step_seq = -1; }), E::EmptyField("conversation_id")},
      {"sign before conflict", nullptr,
       broken(K::kStart, [](auto& t) {
         t.step_seq = -1;
         t.update = JsonObject{};
         t.state_update.push_back(RecordedStateUpdate{"u", {}, RecordedStateUpdateForm::kPair});
       }),
       E::NegativeStepSequence()},
      {"conflict before prior", nullptr,
       broken(K::kCancel, [](auto& t) {
         t.update = JsonObject{};
         t.state_update.push_back(RecordedStateUpdate{"u", {}, RecordedStateUpdateForm::kPair});
       }),
       E::ConflictingStateUpdates()},
      {"start with prior before terminal test", &completed, broken(K::kStart, [](auto&) {}),
       E::StartWithPriorState()},
      {"missing prior before identity", nullptr, broken(K::kSuspend, [](auto&) {}), E::MissingPriorState(K::kSuspend)},
      {"identity before terminal test", &completed, broken(K::kCancel, [](auto& t) { t.run_id = "x"; }),
       E::IdentityMismatch("run_id", "r1", "x")},
      {"terminal before initial state", &completed,
       broken(K::kCancel, [](auto& t) { t.initial_state = JsonObject{}; }), E::TerminalStateImmutable("Completed")},
      {"illegal before step sequence", &advanced, broken(K::kResumeResult, [](auto& t) { t.step_seq = 0; }),
       E::IllegalTransition(K::kResumeResult, "Running")},
      {"regress before identity rule", &advanced,
       broken(K::kCancel, [](auto& t) {
         t.step_seq = 3;
         t.token_id = "";
       }),
       E::StepSequenceRegresses(4, 3)},
      {"must advance before identity rule", &advanced,
       broken(K::kRecordedStepSuccess, [](auto& t) { t.step_seq = 4; }), E::StepSequenceMustAdvance(4, 4)},
      {"identity rule before token placement", &advanced,
       broken(K::kRecordedStepSuccess, [](auto& t) { t.step_seq = 5; t.node_id = "plan"; }),
       E::MissingTransitionField(K::kRecordedStepSuccess, "token_id")},
      {"unfinished work before anything after", &advanced,
       broken(K::kCancel, [](auto& t) {
         t.step_seq = 5;
         t.frontier = RuntimeFrontier{};
         t.frontier->suspended.push_back(RuntimeFrontierToken{"n", 0, "t", std::nullopt});
       }),
       E::TerminalWithUnfinishedWork()},
      {"identity rule before state updates", &running,
       broken(K::kCancel, [](auto& t) {
         t.node_id = "";
         t.state_update.push_back(RecordedStateUpdate{"z", {}, RecordedStateUpdateForm::kPair});
       }),
       E::MissingTransitionField(K::kCancel, "node_id")},
      {"state updates before frontier", &running,
       broken(K::kCancel, [](auto& t) {
         t.state_update.push_back(RecordedStateUpdate{"z", {}, RecordedStateUpdateForm::kPair});
         t.frontier = RuntimeFrontier{};
         t.frontier->join_outstanding = {1};
       }),
       E::UnsupportedStateUpdate("z")},
      {"frontier before unfinished work", &running,
       broken(K::kCancel, [](auto& t) {
         t.frontier = RuntimeFrontier{};
         t.frontier->pending.push_back(RuntimeFrontierToken{"n", -1, "t", std::nullopt});
       }),
       E::InvalidFrontier("pending/suspended", "mask must be non-negative")},
  };
  for (const Case& c : cases) {
    auto reduced = reduce_recorded_transition(c.prior, c.t);
    ASSERT_FALSE(reduced.has_value()) << c.name;
    EXPECT_EQ(reduced.error(), c.error) << c.name << ": " << reduced.error().display();
    // A digest the caller computed changes neither the order nor the error.
    if (auto digest = transition_digest(c.t)) {
      auto with_digest = reduce_recorded_transition(c.prior, c.t, std::move(*digest));
      ASSERT_FALSE(with_digest.has_value()) << c.name;
      EXPECT_EQ(with_digest.error(), c.error) << c.name;
    }
  }
}

TEST(Reducer, StateObjectEdits) {
  RecordedRuntimeState started = started_with_pending();
  RecordedRuntimeTransition t = step(K::kRecordedStepSuccess, 1, "plan", "tok-1");
  // The object's entries are merged into the state, except that "_deps" and "dream_deps" must not
  // appear there afterwards; "kept" shows that the rest of the same object got through.
  t.state_update.push_back(RecordedStateUpdate{"u", object(R"({"_deps":[1],"dream_deps":2,"kept":true})"),
                                               RecordedStateUpdateForm::kObject});
  RecordedRuntimeState after = reduce_ok(&started, t);
  EXPECT_EQ(after.state.find("_deps"), nullptr);
  EXPECT_EQ(after.state.find("dream_deps"), nullptr);
  EXPECT_NE(after.state.find("kept"), nullptr);

  // An empty state_update list with an update is allowed.
  RecordedRuntimeTransition plain = step(K::kRecordedStepSuccess, 2, "plan", "tok-1");
  // update merges its keys directly. It conflicts with state_update only when that list has
  // entries, as the conflict cases in CheckOrder do.
  plain.update = object(R"({"n":1})");
  EXPECT_EQ(reduce_ok(&after, plain).state.find("n")->as_u64(), 1u);
}

TEST(Reducer, ErrorsLeaveThePriorUntouchedAndOutputIsDeterministic) {
  RecordedRuntimeState started = started_with_pending();
  // A separate value to compare with, since the reducer receives a pointer to the original.
  const RecordedRuntimeState copy = started;
  RecordedRuntimeTransition t = step(K::kRecordedStepSuccess, 1, "plan", "tok-1");
  t.state_update.push_back(RecordedStateUpdate{"u", object(R"({"a":1})"), RecordedStateUpdateForm::kPair});
  // The first update sets a to 1, so this append then meets a number instead of an array. The
  // failure comes after one update has already been applied, which is what would expose a reducer
  // that edits the prior in place.
  t.state_update.push_back(RecordedStateUpdate{"a", object(R"({"a":2})"), RecordedStateUpdateForm::kPair});
  EXPECT_EQ(reduce_error(&started, t), E::StateFieldNotArray("a", "append"));
  EXPECT_EQ(compact_json(record_to_value(started)), compact_json(record_to_value(copy)));

  // Drops the failing append and keeps the update that sets a, so the same transition now
  // succeeds.
  t.state_update.pop_back();
  t.result = JsonValue("done");
  t.errors = {"warn"};
  auto first = reduce_recorded_transition(&started, t);
  auto second = reduce_recorded_transition(&started, t);
  // Passing the digest in must be no more than a shortcut: the serialized result has to equal the
  // one where the reducer computes it.
  auto given_digest = reduce_recorded_transition(&started, t, transition_digest(t).value());
  ASSERT_TRUE(first && second && given_digest);
  EXPECT_EQ(record_to_text(*first), record_to_text(*second));
  EXPECT_EQ(record_to_text(*first), record_to_text(*given_digest));
  EXPECT_EQ(first->result, JsonValue("done"));
  EXPECT_EQ(first->errors, std::vector<std::string>{"warn"});
  EXPECT_EQ(compact_json(record_to_value(started)), compact_json(record_to_value(copy)));
}

TEST(Reducer, StateJsonIsCanonicalWithoutAsciiEscaping) {
  RecordedRuntimeTransition start = transition(K::kStart, 0);
  start.initial_state = object(R"({"z":"é","a":[{"y":1,"b":2}]})");
  auto reduced = reduce_recorded_transition(nullptr, start);
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->state_json,
            std::string(R"({"_rt_join":)") + kCanonicalEmptyFrontier + R"(,"a":[{"b":2,"y":1}],"z":"é"})");
}

// The start check gives the full reduction's verdict, refusal for refusal.
TEST(Reducer, StartCheckAgreesWithTheReduction) {
  struct Case {
    const char* name;
    bool refused;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(RecordedRuntimeTransition&);
  };
  const Case cases[] = {
      {"a plain start", false, [](RecordedRuntimeTransition&) {}},
      {"initial state with routes and a frontier", false,
       [](RecordedRuntimeTransition& t) {
         t.initial_state = object(R"({"_rt_routes":[{"source_node_id":"a","target_node_id":"b"}],"x":"é"})");
         t.frontier = RuntimeFrontier{};
         t.frontier->pending.push_back(frontier_token("plan", "tok-1"));
       }},
      {"a result and errors", false, [](RecordedRuntimeTransition& t) { t.result = JsonValue("r"), t.errors = {"e"}; }},
      {"another contract version", true, [](RecordedRuntimeTransition& t) { t.contract_version = 2; }},
      {"no transition id", true, [](RecordedRuntimeTransition& t) { t.transition_id.clear(); }},
      {"no conversation", true, [](RecordedRuntimeTransition& t) { t.conversation_id.clear(); }},
      {"a negative step", true, [](RecordedRuntimeTransition& t) { t.step_seq = -1; }},
      {"routes that are no list", true,
       [](RecordedRuntimeTransition& t) { t.initial_state = object(R"({"_rt_routes":1})"); }},
      {"an empty parent token", true, [](RecordedRuntimeTransition& t) { t.parent_token_id = ""; }},
      {"a repeated join", true,
       [](RecordedRuntimeTransition& t) {
         t.frontier = RuntimeFrontier{};
         t.frontier->join_node_ids = {"j", "j"};
       }},
      {"a terminal kind first", true, [](RecordedRuntimeTransition& t) { t.kind = K::kComplete; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh valid start, so no edit leaks into the next one.
    RecordedRuntimeTransition start = transition(K::kStart, 0);
    c.change(start);
    const auto reduced = reduce_recorded_transition(nullptr, start);
    const auto checked = check_start_transition(start);
    // Pins the reducer's own verdict first. Agreement alone would also hold if both functions
    // wrongly accepted or refused the case.
    EXPECT_EQ(!reduced, c.refused);
    // Stops the test on disagreement, since the comparison below reads an error from both results
    // and needs both to have been refused.
    ASSERT_EQ(checked.has_value(), reduced.has_value());
    if (!reduced) {
      EXPECT_EQ(checked.error(), reduced.error());
    }
  }
}

}  // namespace reducer_test
}  // namespace marnivole
