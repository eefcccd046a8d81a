// Run cancellation and token resume.
#include <gtest/gtest.h>

#include "contracts/stable_id.h"
#include "json/json_reader.h"
#include "store-sqlite/core/test_support.h"
#include "store/recorded_state_read_testing.h"
#include "store/recorded_transition_refusal_testing.h"
#include "store/run_control_testing.h"
#include "store/run_recording_testing.h"
#include "store/worker_effect_testing.h"

namespace marnivole {
namespace sqlite_run_control_test {

using K = RecordedTransitionKind;

struct RunControlTest : testing::StoreFixture {
  // Creates run r1 as queued. Without execute_payload no start message is projected at all, which
  // differs from a start message whose payload is NULL.
  void admit(std::optional<std::string> execute_payload, std::optional<std::string> turn = "turn-row") {
    ServerRunCreate run{"r1", "c1", "w1", std::nullopt, turn.value_or(""), "queued"};
    ASSERT_TRUE(store.run(store_op::CreateServerRun{run}));
    if (!turn) {
      // Sets the column to NULL after the insert. There is no WHERE, so every run in the table is
      // changed.
      ASSERT_TRUE(raw()->execute_batch("UPDATE server_runs SET user_turn_node_id = NULL"));
    }
    if (execute_payload) project("exec", "workflow.run.execute", execute_payload);
  }
  // Ties the message to run r1, the link by which a cancel or a search for the start payload finds
  // a run's messages.
  void project(std::string id, std::string type, std::optional<std::string> payload, std::string status = "pending") {
    NewProjectedLaneMessage m;
    m.message_id = std::move(id);
    m.namespace_name = "workflow";
    m.inbox_id = "workflow-runtime";
    m.conversation_id = "c1";
    m.recipient_id = "worker";
    m.sender_id = "server";
    m.msg_type = std::move(type);
    m.status = std::move(status);
    m.run_id = "r1";
    m.payload_json = std::move(payload);
    ASSERT_TRUE(store.run(store_op::ProjectLaneMessage{m}));
  }
  DatabaseResult<void> cancel() { return store.run(store_op::RequestServerRunCancel{"r1"}); }
  // Gives the ids of the recorded transitions among the first 100 events of r1, in the order
  // listed. A test with more events than that would not see the later ones.
  std::vector<std::string> transition_ids() {
    std::vector<std::string> ids;
    const auto events = store.run(store_op::ListServerRunEvents{"r1", 0, 100}).value();
    for (const auto& e : events) {
      // Events of other types are passed over before parsing, since the lookup below dereferences
      // "transition_id" without a test.
      if (e.event_type != "workflow.recorded_transition.v1") continue;
      ids.push_back(parse_json(e.payload_json).value().as_object().find("transition_id")->as_string());
    }
    return ids;
  }
  // The message must exist: the optional inside the store's answer is dereferenced unchecked.
  std::string lane_status(std::string id) {
    return store.run(store_op::GetProjectedLaneMessage{id}).value()->status;
  }
  ServerRun row() { return *store.run(store_op::GetServerRun{"r1"}).value(); }
};

struct SqliteRunControlBench final : testing::RunControlBench {
  explicit SqliteRunControlBench(RunControlTest& test) : test(test) {}
  DatabaseStore& store() override { return test.store; }
  void sql(std::string_view statement) override {
    const std::string text = testing::spell_tables(statement, [](std::string_view name) { return std::string(name); });
    ASSERT_TRUE(test.raw()->execute_batch(text.c_str())) << text;
  }
  // Sets the claim directly in the table. The lease is in seconds and lasts as long as the store
  // clock is not past 4000000000.
  void claim(std::string_view message_id, std::string_view worker) override {
    sql("UPDATE {projected_lane_messages} SET status='claimed', claimed_by='" + std::string(worker) +
        "', lease_until=4000000000 WHERE message_id='" + std::string(message_id) + "'");
  }
  // Moves only the lease and leaves status and claimed_by alone, so the row still looks claimed.
  // The lease counts as over only when the store clock reads 1700000000 or later.
  void expire_claim(std::string_view message_id) override {
    sql("UPDATE {projected_lane_messages} SET lease_until=1699999999 WHERE message_id='" + std::string(message_id) +
        "'");
  }
  std::int64_t clock_ms() override { return test.manual.clock().unix_epoch_millis().value(); }
  // Makes the event insert fail in the middle of a store operation, so the shared cases can look
  // at what remains of its other writes. The calls must alternate, on before off: a second CREATE
  // TRIGGER or a DROP without the trigger is itself an error.
  void fail_event_inserts(bool on) override {
    sql(on ? "CREATE TRIGGER fail_event_inserts BEFORE INSERT ON {server_run_events} "
             "BEGIN SELECT RAISE(ABORT, 'the disk is gone'); END"
           : "DROP TRIGGER fail_event_inserts");
  }
  RunControlTest& test;
};

TEST_F(RunControlTest, SharedCancelCases) {
  // The bench lives on the test's stack and borrows the fixture, so both share one store and one
  // clock for the whole run of cases.
  SqliteRunControlBench bench(*this);
  testing::run_cancel_cases(bench);
}

// The flag is stamped by the store's clock.
TEST_F(RunControlTest, QueuedRunWithoutStartMessageIsFlagged) {
  admit(std::nullopt);
  // Set after the run is created, so the 4242 checked below has to come from the cancel and not
  // from the insert.
  manual.set_ms(4242);
  ASSERT_TRUE(cancel());
  EXPECT_TRUE(transition_ids().empty());
  EXPECT_EQ(row().status, "cancelling");
  EXPECT_EQ(row().updated_at_ms, 4242);
}

// A run suspended at (n3, t1) after step 4.
struct ResumeTest : RunControlTest {
  // Records two transitions, a start that puts token t1 at n3 in the pending list and a suspend
  // that moves it to the suspended list.
  void SetUp() override {
    RecordedRuntimeTransition start = testing::recorded_transition(K::kStart, "t-start", 0, 3);
    start.user_turn_node_id = "turn";
    start.initial_state = parse_json(R"({"_rt_node_ops":{"other":"x"}})").value().as_object();
    start.frontier = RuntimeFrontier{};
    start.frontier->pending.push_back(RuntimeFrontierToken{"n3", 4, "t1", "p0"});
    ASSERT_TRUE(store.run(store_op::ApplyRecordedRuntimeTransition{start, false}));
    // Copying the start keeps the run's identity the same in both; the lines below replace what
    // differs.
    RecordedRuntimeTransition suspend = start;
    suspend.transition_id = "t-suspend";
    suspend.kind = K::kSuspend;
    // The start event took seq 1 in the fresh store, and the suspend names it as the event it
    // follows.
    suspend.expected_event_seq = 1;
    suspend.step_seq = 4;
    suspend.node_id = "n3";
    suspend.token_id = "t1";
    suspend.parent_token_id = "p0";
    // These two were set for the start alone, so the copies are cleared.
    suspend.initial_state.reset();
    suspend.user_turn_node_id.reset();
    suspend.wait_reason = "approval";
    // A fresh frontier drops the pending entry copied from the start; otherwise t1 would be both
    // pending and suspended.
    suspend.frontier = RuntimeFrontier{};
    suspend.frontier->suspended.push_back(RuntimeFrontierToken{"n3", 4, "t1", "p0"});
    auto suspended = store.run(store_op::ApplyRecordedRuntimeTransition{suspend, false});
    ASSERT_TRUE(suspended) << suspended.error().display();
  }
  // The defaults name the token SetUp suspended. The result is returned unchecked, so the caller
  // has to test it.
  DatabaseResult<RecordedTransitionResult> resume(std::string run = "r1", std::string token = "t1") {
    return store.run(store_op::ResumeRecordedRuntimeToken{std::move(run), "w1", "c1", "n3", std::move(token),
                                                          parse_json(R"({"ok":true})").value()});
  }
};

TEST_F(RunControlTest, SharedClaimedResultCases) {
  SqliteRunControlBench bench(*this);
  testing::run_claimed_result_cases(bench);
}

TEST_F(RunControlTest, SharedWorkerEffectCases) {
  SqliteRunControlBench bench(*this);
  testing::run_worker_effect_cases(bench);
}

TEST_F(RunControlTest, SharedStateReadCases) {
  SqliteRunControlBench bench(*this);
  testing::run_state_read_cases(bench, DatabaseBackend::kSqlite);
}

TEST_F(RunControlTest, SharedRecordingCases) {
  SqliteRunControlBench bench(*this);
  testing::run_recording_cases(bench);
}

TEST_F(RunControlTest, SharedTransitionRefusalCases) {
  SqliteRunControlBench bench(*this);
  testing::run_transition_refusal_cases(bench);
}

TEST_F(RunControlTest, SharedResumeCases) {
  SqliteRunControlBench bench(*this);
  testing::run_resume_cases(bench);
}

// The step message is stamped in whole seconds of the store's clock.
TEST_F(ResumeTest, TheStepMessageTakesTheStoreClock) {
  // Set after SetUp, so neither the start nor the suspend can have stamped 777.
  manual.set_seconds(777);
  auto resumed = resume();
  ASSERT_TRUE(resumed) << resumed.error().display();
  const std::string_view parts[] = {"r1", "t1", "n3", "6"};
  // Rebuilds the message id from its parts, as resume() is not asked for it. If the store derived
  // the id from other parts, the lookup would find nothing and the ASSERT below would stop the
  // test.
  const std::string id = "lane|" + uuid_hyphenated(stable_id("runtime.worker.request", parts));
  auto message = store.run(store_op::GetProjectedLaneMessage{id}).value();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->created_at, 777);
  EXPECT_EQ(message->available_at, 777);
}

}  // namespace sqlite_run_control_test
}  // namespace marnivole
