/*
 * Runs the run-control cases shared between stores against PostgreSQL, and adds those that need
 * this server: aborted transactions, scan counts and races between connections. A test usually
 * records a start for r1, projects a lane message, claims it by a direct update and reports the
 * step under that claim; what came of it is read back through the store or the admin connection.
 * The shared cases reach the same schema through a bench, which turns their table placeholders
 * into real names. Event seqs keep rising within a schema, so transitions are built on the run's
 * latest event and not on fixed numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "store-postgres/core/test_support.h"
#include "store-postgres/lanes/messages.h"
#include "store-postgres/runs/run_rows.h"
#include "store-postgres/runs/test_support.h"
#include "store/recorded_runtime_rules.h"
#include "store/recorded_transition_steps.h"
#include "store/run_control_rules.h"
#include "store/recorded_state_read_testing.h"
#include "store/recorded_transition_refusal_testing.h"
#include "store/run_control_testing.h"
#include "store/run_recording_testing.h"
#include "store/worker_effect_testing.h"

namespace marnivole {
namespace run_control_test {

using K = RecordedTransitionKind;
using pg_testing::must;
using pg_testing::scalar;
using pg_testing::frontier_token;
using pg_testing::transition_of;

// The shared cases on this schema: statements through the admin connection.
class PostgresRunControlBench final : public testing::RunControlBench {
 public:
  using Sql = std::function<void(std::string_view)>;
  using Claim = std::function<void(std::string_view, std::string_view)>;
  // Holds the store by reference and keeps both callbacks, so the bench must not outlive the
  // fixture they come from.
  PostgresRunControlBench(DatabaseStore& store, Sql sql, Claim claim)
      : store_(store), sql_(std::move(sql)), claim_(std::move(claim)) {}
  // Puts the end of the lease one second into the past by the server's clock, so a case need not
  // wait for a lease to run out. The name in braces is replaced by the schema's table name in the
  // sql callback.
  void expire_claim(std::string_view message_id) override {
    sql_("UPDATE {projected_lane_messages} SET lease_until=NOW()-interval '1 second' WHERE message_id='" +
         std::string(message_id) + "'");
  }
  DatabaseStore& store() override { return store_; }
  void sql(std::string_view statement) override { sql_(statement); }
  std::int64_t clock_ms() override { return unix_epoch_millis().value(); }
  void claim(std::string_view message_id, std::string_view worker) override { claim_(message_id, worker); }
  // Makes each insert into the events table fail through a trigger that raises. Calls must
  // alternate: switching on twice fails on the existing trigger, and switching off without one
  // fails on the DROP.
  void fail_event_inserts(bool on) override {
    if (!on) {
      sql_("DROP TRIGGER fail_event_inserts ON {server_run_events}");
      return;
    }
    // Switching off drops the trigger but leaves the function, hence OR REPLACE for the next time.
    // The $f$ quoting lets the body hold single quotes as they are.
    sql_("CREATE OR REPLACE FUNCTION {fail_event_inserts}() RETURNS trigger LANGUAGE plpgsql AS "
         "$f$BEGIN RAISE EXCEPTION 'the disk is gone'; END$f$");
    sql_("CREATE TRIGGER fail_event_inserts BEFORE INSERT ON {server_run_events} FOR EACH ROW "
         "EXECUTE FUNCTION {fail_event_inserts}()");
  }

 private:
  DatabaseStore& store_;
  Sql sql_;
  Claim claim_;
};

// Its helpers belong together: start() puts plan/tok-1 in the frontier, step() consumes that
// token, and handoff() names the claim that project("m1") and claim_by("m1", "w1") set up.
// Changing a name in one of them breaks the match with the others.
class RunControlTest : public pg_testing::PgStoreTest {
 protected:
  // r1 started with one pending token plan/tok-1.
  RecordedTransitionResult start(std::vector<RuntimeFrontierToken> pending = {frontier_token("plan", "tok-1")}) {
    // Step sequence 0 on top of event 0: a start has nothing before it.
    RecordedRuntimeTransition t = transition_of(K::kStart, "start-r1", 0, 0);
    t.frontier = RuntimeFrontier{};
    t.frontier->pending = std::move(pending);
    return must_apply(t);
  }
  RecordedTransitionResult must_apply(const RecordedRuntimeTransition& t) {
    auto result = store().run(store_op::ApplyRecordedRuntimeTransition{t, false});
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result ? *result : RecordedTransitionResult{};
  }
  // The step of plan/tok-1 at the run's latest event.
  RecordedRuntimeTransition step() {
    // latest() is read when step() is called, so the transition is tied to the event that is
    // newest at that moment. Build it after the start and before anything that may add an event to
    // the run.
    RecordedRuntimeTransition t = transition_of(K::kRecordedStepSuccess, "step-1", 1, latest());
    t.node_id = "plan";
    t.token_id = "tok-1";
    // An empty frontier: after this step no token is pending, so the run can be completed next.
    t.frontier = RuntimeFrontier{};
    return t;
  }
  void project(std::string id, std::string msg_type = "workflow.step.execute",
               std::optional<std::string> payload = "{}", std::int64_t created_at = 100) {
    testing::project_test_lane(store(), std::move(id), std::move(msg_type), std::move(payload), created_at);
  }
  // `assignments` goes into the statement as SQL text, so string values in it need their own
  // quotes; the id is bound as a parameter.
  void set_lane(std::string_view id, std::string_view assignments) {
    must(admin(), "UPDATE " + table("projected_lane_messages") + " SET " + std::string(assignments) +
                      " WHERE message_id=$1",
         {PgParam::text(id)});
  }
  // Writes the claim straight into the row instead of claiming through the store, so the test
  // picks the message and the worker. The lease of an hour keeps it from running out during a
  // test.
  void claim_by(std::string_view id, std::string_view worker) {
    set_lane(id, "status='claimed', claimed_by='" + std::string(worker) + "', lease_until=NOW()+interval '1 hour'");
  }
  static RecordedWorkerHandoff handoff(std::string worker = "w1") {
    return RecordedWorkerHandoff{"m1", std::move(worker), "r1", "plan", "corr"};
  }
  DatabaseResult<RecordedTransitionResult> report(const RecordedWorkerHandoff& h, const RecordedRuntimeTransition& t,
                                                  bool abort = false) {
    return store().run(store_op::ApplyClaimedRecordedRuntimeTransition{h, t, abort});
  }
  // A failed lookup and a message that is not there both give <missing>, which a comparison with a
  // real status then shows.
  std::string lane_status(std::string_view id) {
    auto found = store().run(store_op::GetProjectedLaneMessage{std::string(id)});
    return found && *found ? (*found)->status : "<missing>";
  }
  // No value means there is no such run; a failed read throws from value() and fails the test.
  std::optional<ServerRun> run_row() { return store().run(store_op::GetServerRun{"r1"}).value(); }
  std::int64_t latest() {
    return scalar(admin(), "SELECT COALESCE(MAX(seq),0) FROM " + table("server_run_events") + " WHERE run_id='r1'");
  }
  std::int64_t count(std::string_view name) { return scalar(admin(), "SELECT count(*) FROM " + table(name)); }
  // Empties every table a run writes.
  void clear_runs() {
    // TRUNCATE leaves sequences running unless told to restart them, so event seqs do not begin
    // again at 1 after this.
    must(admin(), "TRUNCATE " + table("server_runs") + "," + table("server_run_events") + "," +
                      table("named_projections") + "," + table("projected_lane_messages"));
  }
  // The shared cases (store/run_control_testing.h) on this schema.
  PostgresRunControlBench shared_bench() {
    // The callbacks capture this fixture, so the bench is for use within the test that asked for
    // it. spell_tables puts the names from table() into each statement before it runs.
    return PostgresRunControlBench(
        store(),
        [&](std::string_view statement) {
          must(admin(), testing::spell_tables(statement, [&](std::string_view name) { return table(name); }));
        },
        [&](std::string_view id, std::string_view worker) { claim_by(id, worker); });
  }
  static void expect_conflict(const DatabaseResult<RecordedTransitionResult>& result, std::string_view text) {
    ASSERT_FALSE(result.has_value()) << "expected: " << text;
    EXPECT_EQ(result.error().display(), "recorded runtime conflict: " + std::string(text));
  }
};

// An empty handoff is refused before the first read: even on an aborted
// transaction.
TEST_F(RunControlTest, AnEmptyHandoffIsRefusedBeforeAnyRead) {
  start();
  project("m1");
  claim_by("m1", "w1");
  // Everything else about the claim is valid, so the empty message_id is the one thing left to
  // refuse.
  RecordedWorkerHandoff empty = handoff();
  empty.message_id.clear();
  auto refused = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    // After a failed statement PostgreSQL refuses all others until the transaction ends, so a read
    // made before the handoff check would bring that error instead of the conflict expected below.
    // step() still works here because it reads through admin(), not through this transaction.
    EXPECT_FALSE(uow.tx().query("SELECT * FROM no_such_table").has_value());
    auto r = uow.run(store_op::ApplyClaimedRecordedRuntimeTransition{empty, step(), false});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "recorded runtime conflict: worker handoff message_id must not be empty");
}

// An aborted claimed result made both its writes inside the transaction.
TEST_F(RunControlTest, AnAbortAfterTheWritesKeepsTheClaim) {
  start();
  project("m1");
  claim_by("m1", "w1");
  auto inside = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    PostgresRunRows rows(uow.tx(), uow.tables());
    // Called directly on this transaction's rows, with abort set, so the test can look at the
    // writes after the abort is answered and before the rollback.
    auto r = apply_claimed_transition(rows, handoff(), step(), true);
    EXPECT_FALSE(r.has_value());
    // The start and the step. The step's event and the completed message are not committed, so
    // they must be read through uow.tx(); another connection would not see them.
    EXPECT_EQ(scalar(uow.tx(), "SELECT count(*) FROM " + table("server_run_events")), 2);
    EXPECT_EQ(scalar(uow.tx(), "SELECT count(*) FROM " + table("projected_lane_messages") +
                                   " WHERE status='completed'"),
              1);
    return std::unexpected(std::move(r.error()));
  });
  EXPECT_FALSE(inside.has_value());
}

// ---- the completion after a step, in the step's transaction ----

// The index and sequential scans this transaction has started on a table of
// the schema (the server's per-transaction table statistics).
std::int64_t scans_in_transaction(PgConnection& tx, const std::string& qualified) {
  // The counters add up over the whole transaction, so callers take the difference of two
  // readings. Either count may be NULL, idx_scan for one on a table without indexes, and a NULL
  // would swallow the other in the sum.
  return scalar(tx,
                "SELECT (COALESCE(seq_scan,0)+COALESCE(idx_scan,0))::int8 FROM pg_stat_xact_user_tables "
                "WHERE relid = to_regclass($1)",
                {PgParam::text(qualified)});
}

TEST_F(RunControlTest, TheCompletionTakesWhatTheStepWrote) {
  // Both step forms, each completed with and without the step's basis, each
  // in a transaction rolled back after its rows are read: the same answer
  // and rows (times aside), and with the basis the completion scans no run
  // row, projection or event for the reads the step made.
  struct Completed {
    RecordedTransitionResult completion;
    std::optional<ServerRun> run;
    std::vector<std::pair<std::string, std::string>> events;  // type, payload
    std::optional<NamedProjection> state;
    std::map<std::string, std::int64_t> scans;  // by table, the completion's
  };
  start();
  project("m1", "workflow.step.execute", R"({"workflow_id":"w1","conversation_id":"c1","token_id":"tok-1"})");
  claim_by("m1", "w1");
  const std::vector<std::string> tables = {"server_runs", "server_run_events", "named_projections"};
  for (const bool as_effect : {true, false}) {
    SCOPED_TRACE(as_effect ? "effect" : "claimed transition");
    // Each call ends in a rollback, so the next one finds the same start and the same claimed
    // message again. hand_on decides whether the completion gets the step's basis or has to read
    // for itself.
    const auto step_and_complete = [&](bool hand_on) {
      Completed out;
      auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
        std::optional<RecordedRunBasis> written;
        RecordedWorkerSuccessEffect effect;
        effect.contract_version = 1;
        effect.effect_id = "e1";
        auto stepped = as_effect ? uow.run(store_op::ApplyClaimedRecordedWorkerEffect{handoff(), effect, &written})
                                 : uow.run(store_op::ApplyClaimedRecordedRuntimeTransition{handoff(), step(), false,
                                                                                           &written});
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        EXPECT_TRUE(written.has_value());
        // The basis must equal what fresh reads in the same transaction answer, or a completion
        // built on it would differ from one that reads. These reads come before the counters are
        // noted and so are not charged to the completion.
        if (written) {
          EXPECT_EQ(written->run, uow.run(store_op::GetServerRun{"r1"}).value());
          EXPECT_EQ(written->state, uow.run(store_op::ReadRecordedRuntimeState{"r1", "w1", "c1"}).value());
          EXPECT_EQ(written->latest_event_seq, stepped->event_seq);
        }
        const RecordedRuntimeState& state = stepped->reduced.state;
        // The completion continues the step: its step sequence, node and token come from the state
        // the step left, and its base is the event the step wrote.
        RecordedRuntimeTransition complete = transition_of(K::kComplete, "complete-step", state.last_step_seq,
                                                           stepped->event_seq);
        complete.user_turn_node_id.reset();
        complete.node_id = state.last_node_id;
        complete.token_id = state.last_token_id;
        complete.frontier = RuntimeFrontier{};
        std::map<std::string, std::int64_t> before;
        // Noted right before the completion, and compared right after it, before the reads that
        // fill `out`: a read moved in between would be counted as the completion's.
        for (const std::string& name : tables) before[name] = scans_in_transaction(uow.tx(), table(name));
        // A null basis makes the completion read the run, its state and its events itself.
        auto completed = uow.run(
            store_op::ApplyRecordedRuntimeTransition{complete, false, hand_on && written ? &*written : nullptr});
        if (!completed) return std::unexpected(std::move(completed.error()));
        for (const std::string& name : tables) out.scans[name] = scans_in_transaction(uow.tx(), table(name)) - before[name];
        out.completion = std::move(*completed);
        out.run = uow.run(store_op::GetServerRun{"r1"}).value();
        const std::vector<ServerRunEvent> events = uow.run(store_op::ListServerRunEvents{"r1", 0, 500}).value();
        for (const ServerRunEvent& event : events) {
          out.events.emplace_back(event.event_type, event.payload_json);
        }
        out.state = uow.run(store_op::GetNamedProjection{std::string(kRuntimeCurrentStateNamespace), "r1"}).value();
        // An error as the callback's answer rolls the transaction back, though all went well.
        return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"rolled back"}));
      });
      // This holds for an early error as well as for the planned one. An early error leaves
      // out.run empty, and the ASSERT on both runs below catches that.
      EXPECT_FALSE(done.has_value());
      return out;
    };
    Completed read = step_and_complete(false);
    Completed handed = step_and_complete(true);
    // Event seqs come from a sequence that a rollback does not give back, so
    // the second transaction's seqs (and the digests over them) are higher;
    // all else is the same.
    const ReducedRecordedTransition& got = handed.completion.reduced;
    const ReducedRecordedTransition& want = read.completion.reduced;
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.state_digest, want.state_digest);
    EXPECT_EQ(got.state_json, want.state_json);
    EXPECT_EQ(got.server_status, want.server_status);
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(got.errors, want.errors);
    EXPECT_FALSE(handed.completion.idempotent);
    EXPECT_EQ(got.state.status, RecordedRunStatus::kCompleted);
    ASSERT_TRUE(handed.run && read.run);
    // The two completions ran at different times. finished_at_ms is cleared only where it is set,
    // so a run that lacks it still compares as different.
    for (Completed* c : {&read, &handed}) {
      c->run->updated_at_ms = 0;
      if (c->run->finished_at_ms) c->run->finished_at_ms = 0;
    }
    EXPECT_EQ(handed.run, read.run);
    // Only the number of events is compared, since their payloads depend on the seqs.
    EXPECT_EQ(handed.events.size(), read.events.size());
    ASSERT_TRUE(handed.state && read.state);
    EXPECT_EQ(handed.state->payload, read.state->payload);
    // Without the basis the completion reads the run row (by its key), the
    // current-state projection and the run's events (the latest seq, the
    // newer-transition probe) besides what it writes; with it only the
    // writes and the lookup by transition id remain.
    EXPECT_EQ(read.scans["server_runs"] - handed.scans["server_runs"], 1);
    // Differences are compared because the completion's own writes scan these tables too, equally
    // often on both sides. For server_runs that is 2 scans without the basis and 1 with it.
    EXPECT_EQ(read.scans["named_projections"] - handed.scans["named_projections"], 1);
    EXPECT_EQ(read.scans["server_run_events"] - handed.scans["server_run_events"], 2);
    EXPECT_EQ(handed.scans["server_runs"], 1);  // the row update
  }
}

// ---- cancellation ----

TEST_F(RunControlTest, SharedCancelCases) {
  PostgresRunControlBench bench = shared_bench();
  testing::run_cancel_cases(bench);
}

TEST_F(RunControlTest, SharedClaimedResultCases) {
  PostgresRunControlBench bench = shared_bench();
  testing::run_claimed_result_cases(bench);
}

// Cancelling a recorded run, still going or ended, is in the shared cancel
// cases.

// ---- resume ----

class ResumeTest : public RunControlTest {
 protected:
  // r1 suspended at wait/tok-s (parent p when given), with the node ops given.
  RecordedTransitionResult suspend(std::optional<std::string> parent, std::string ops_json) {
    RecordedRuntimeTransition s = transition_of(K::kStart, "start-r1", 0, 0);
    // `ops_json` is pasted in as JSON text and must parse on its own: [] gives
    // {"_rt_node_ops":[]}, and an empty string gives an empty initial state.
    s.initial_state = parse_json(ops_json.empty() ? "{}" : R"({"_rt_node_ops":)" + ops_json + "}")->as_object();
    s.frontier = RuntimeFrontier{};
    s.frontier->pending = {frontier_token("wait", "tok-s", parent)};
    const RecordedTransitionResult started = must_apply(s);
    // Step 1 on top of the start's event, which must therefore be recorded first.
    RecordedRuntimeTransition t = transition_of(K::kSuspend, "suspend-1", 1, started.event_seq);
    t.node_id = "wait";
    t.token_id = "tok-s";
    t.parent_token_id = parent;
    // A fresh frontier drops the pending entry; the same token, with the same parent, then stands
    // under suspended, where a resume can find it.
    t.frontier = RuntimeFrontier{};
    t.frontier->suspended = {frontier_token("wait", "tok-s", parent)};
    return must_apply(t);
  }
  DatabaseResult<RecordedTransitionResult> resume(std::string node = "wait", std::string tok = "tok-s",
                                                  std::optional<JsonValue> payload = JsonValue("answer")) {
    return store().run(store_op::ResumeRecordedRuntimeToken{"r1", "w1", "c1", std::move(node), std::move(tok),
                                                            std::move(payload)});
  }
  std::vector<ProjectedLaneMessage> messages() {
    LaneMessageFilter filter;
    return store().run(store_op::ListProjectedLaneMessages{.filter = filter, .run_id = std::nullopt}).value();
  }
};

TEST_F(RunControlTest, SharedWorkerEffectCases) {
  PostgresRunControlBench bench = shared_bench();
  testing::run_worker_effect_cases(bench);
}

TEST_F(RunControlTest, SharedStateReadCases) {
  PostgresRunControlBench bench = shared_bench();
  testing::run_state_read_cases(bench, DatabaseBackend::kPostgres);
}

TEST_F(RunControlTest, SharedRecordingCases) {
  PostgresRunControlBench bench = shared_bench();
  testing::run_recording_cases(bench);
}

TEST_F(RunControlTest, SharedTransitionRefusalCases) {
  PostgresRunControlBench bench = shared_bench();
  testing::run_transition_refusal_cases(bench);
}

TEST_F(RunControlTest, SharedResumeCases) {
  PostgresRunControlBench bench = shared_bench();
  testing::run_resume_cases(bench);
}

// The step message is stamped in whole seconds of the store's clock.
TEST_F(ResumeTest, TheStepMessageTakesTheStoreClock) {
  suspend(std::nullopt, "");
  // Taken before the resume and rounded down, so a stamp made later on the same clock cannot be
  // smaller: 1700000123456 ms becomes 1700000123. A stamp in milliseconds would be about a
  // thousand times larger and break the upper limit below.
  const std::int64_t before = *unix_epoch_millis() / 1000;
  auto resumed = resume();
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  const std::vector<ProjectedLaneMessage> lane = messages();
  ASSERT_EQ(lane.size(), 1u);
  EXPECT_EQ(lane[0].created_at, lane[0].available_at);
  EXPECT_GE(lane[0].created_at, before);
  EXPECT_LT(lane[0].created_at, before + 100);  // seconds, not milliseconds
}

TEST_F(ResumeTest, AStepSequenceAtTheTopIsRefusedByTheReducer) {
  suspend(std::nullopt, "");
  // Put the top step sequence into the current state (projection and event).
  const RecordedRuntimeState state = *store().run(store_op::ReadRecordedRuntimeState{"r1", "w1", "c1"}).value();
  // The top value is set on a copy in memory, and both functions are called directly on it; the
  // stored run stays as suspend() left it.
  RecordedRuntimeState top = state;
  top.last_step_seq = std::numeric_limits<std::int64_t>::max();
  auto resume_at_top = resume_transition(DatabaseBackend::kPostgres, top, "r1", "w1", "c1", "wait", "tok-s",
                                         std::nullopt, 5);
  ASSERT_TRUE(resume_at_top.has_value());
  // One more than the top value would overflow a signed integer, which is undefined. The
  // transition stays at the top instead, and the refusal is left to the reducer, which must not
  // accept a step that does not advance.
  EXPECT_EQ(resume_at_top->step_seq, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(reduce_recorded_transition(&top, *resume_at_top).has_value());
}

// ---- races: one lock order, never a deadlock ----

TEST_F(RunControlTest, CancelAgainstAClaimedResultEndsInASerialOutcome) {
  constexpr int kRounds = 25;
  // Which side wins is up to the scheduler, so the race is run many times from empty tables, and
  // either outcome is accepted as long as the rows agree with it.
  for (int round = 0; round < kRounds; ++round) {
    clear_runs();
    start();
    project("m1");
    claim_by("m1", "w1");
    // Built before the threads start: step() reads the latest event, and the cancel may already
    // have added one by the time the worker runs.
    const RecordedRuntimeTransition t = step();
    std::barrier sync(2);
    // Both results begin as errors, so a call that did not run cannot pass for a success. Each
    // thread writes only its own result, and they are read after both joins, so no lock is needed.
    DatabaseResult<RecordedTransitionResult> reported = std::unexpected(backend_error("not run"));
    DatabaseResult<void> cancelled = std::unexpected(backend_error("not run"));
    std::thread worker([&] {
      sync.arrive_and_wait();
      reported = report(handoff(), t);
    });
    std::thread canceller([&] {
      sync.arrive_and_wait();
      cancelled = store().run(store_op::RequestServerRunCancel{"r1"});
    });
    worker.join();
    canceller.join();
    // The cancel must succeed in either order; only the worker's report may lose.
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().display();
    EXPECT_EQ(run_row()->status, "cancelled");
    if (reported) {
      // The result first: the step is recorded, then the cancel on top.
      EXPECT_EQ(lane_status("m1"), "completed");
      // The start, the step and the cancel. When the cancel wins there are two, because the
      // refused report leaves no event.
      EXPECT_EQ(count("server_run_events"), 3);
    } else {
      // The cancel first: the claim is gone.
      EXPECT_EQ(reported.error().display(),
                R"(recorded runtime conflict: worker lane message "m1" is not actively claimed by "w1")");
      EXPECT_EQ(lane_status("m1"), "cancelled");
      EXPECT_EQ(count("server_run_events"), 2);
    }
  }
}

TEST_F(RunControlTest, CancelAgainstAStartEndsInASerialOutcome) {
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    clear_runs();
    // The run exists but has no recorded start yet, so both sides have reason to record one: the
    // starter directly, and the cancel because it needs a start to cancel on.
    ASSERT_TRUE(store().run(store_op::CreateServerRun{ServerRunCreate{"r1", "c1", "w1", std::nullopt, "turn-1",
                                                                      "queued"}}));
    project("exec", "workflow.run.execute", R"({"turn_node_id":"turn-1"})");
    // The start the run service would record: the same as the cancel's bootstrap.
    const RecordedRuntimeTransition start = cancel_bootstrap_start(*run_row(), *parse_json(R"({})"), 0);
    // Holds both threads until the other has arrived, so neither gets a head start from being
    // created first.
    std::barrier sync(2);
    DatabaseResult<RecordedTransitionResult> started = std::unexpected(backend_error("not run"));
    DatabaseResult<void> cancelled = std::unexpected(backend_error("not run"));
    std::thread starter([&] {
      sync.arrive_and_wait();
      started = store().run(store_op::ApplyRecordedRuntimeTransition{start, false});
    });
    std::thread canceller([&] {
      sync.arrive_and_wait();
      cancelled = store().run(store_op::RequestServerRunCancel{"r1"});
    });
    starter.join();
    canceller.join();
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().display();
    ASSERT_TRUE(started.has_value()) << started.error().display();  // recorded, or answered from the record
    EXPECT_EQ(run_row()->status, "cancelled");
    // One start and one cancel in either order. If the cancel wins it records the start too, and
    // the starter's identical one is then answered from the record without a third event.
    EXPECT_EQ(count("server_run_events"), 2);
  }
}

}  // namespace run_control_test
}  // namespace marnivole
