// Claimed transitions and worker effects against their lane messages.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/reducer.h"
#include "store-sqlite/core/test_support.h"
#include "store-sqlite/lanes/messages.h"

namespace marnivole {
namespace sqlite_worker_results_test {

using K = RecordedTransitionKind;

struct WorkerResultTest : testing::StoreFixture {
  RecordedWorkerHandoff handoff{"m1", "w1", "r1", "plan", "corr"};

  void SetUp() override {
    manual.set_seconds(1000);
    RecordedRuntimeTransition start = testing::recorded_transition(K::kStart, "t-start", 0, 0);
    start.user_turn_node_id = "turn";
    start.frontier = RuntimeFrontier{};
    start.frontier->pending.push_back(RuntimeFrontierToken{"plan", 0, "tok-1", std::nullopt});
    ASSERT_TRUE(store.run(store_op::ApplyRecordedRuntimeTransition{start, false}));
    NewProjectedLaneMessage m;
    m.message_id = "m1";
    m.namespace_name = "workflow";
    m.inbox_id = "workflow-runtime";
    m.conversation_id = "c1";
    m.recipient_id = "worker";
    m.sender_id = "server";
    m.msg_type = "workflow.step.execute";
    m.status = "pending";
    m.created_at = 1000;
    m.available_at = 1000;
    m.run_id = "r1";
    m.step_id = "plan";
    m.correlation_id = "corr";
    m.payload_json = R"({"workflow_id":"w1","conversation_id":"c1","token_id":"tok-1"})";
    ASSERT_TRUE(store.run(store_op::ProjectLaneMessage{m}));
    LaneMessageClaimFilter filter;
    filter.namespace_name = "workflow";
    filter.inbox_id = "workflow-runtime";
    filter.claimed_by = "w1";
    filter.limit = 1;
    filter.lease_seconds = 60;
    ASSERT_EQ(store.run(store_op::ClaimProjectedLaneMessages{filter}).value().size(), 1u);
  }

  RecordedWorkerSuccessEffect effect(std::string id = "e1") {
    RecordedWorkerSuccessEffect e;
    e.contract_version = 1;
    e.effect_id = std::move(id);
    return e;
  }
  DatabaseResult<RecordedTransitionResult> apply_effect(const RecordedWorkerHandoff& h,
                                                        const RecordedWorkerSuccessEffect& e) {
    return store.run(store_op::ApplyClaimedRecordedWorkerEffect{h, e});
  }
  DatabaseResult<RecordedTransitionResult> apply_claimed(const RecordedWorkerHandoff& h,
                                                         const RecordedRuntimeTransition& t, bool abort = false) {
    return store.run(store_op::ApplyClaimedRecordedRuntimeTransition{h, t, abort});
  }
  RecordedRuntimeTransition step() {
    RecordedRuntimeTransition t = testing::recorded_transition(K::kRecordedStepSuccess, "t-step", 1, 1);
    t.node_id = "plan";
    t.token_id = "tok-1";
    t.frontier = RuntimeFrontier{};
    return t;
  }
  std::string status() { return store.run(store_op::GetProjectedLaneMessage{"m1"}).value()->status; }
  static std::string error_of(const DatabaseResult<RecordedTransitionResult>& r) {
    return r ? "(succeeded)" : r.error().display();
  }
};

// The effect's retries and refusals are the shared table
// (store/worker_effect_testing.h, run in run_control_test.cpp).

// How often each statement of the connection has run, by its SQL text.
std::map<std::string, int> statement_runs(SqliteConnection& conn) {
  std::map<std::string, int> runs;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn.handle(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(conn.handle(), stmt)) {
    runs[sqlite3_sql(stmt)] += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_RUN, 0);
  }
  return runs;
}

// The statements that ran on the connection since `before` was counted, with
// how often; those that did not run are left out.
std::map<std::string, int> statement_runs_since(SqliteConnection& conn, const std::map<std::string, int>& before) {
  std::map<std::string, int> ran;
  for (const auto& [sql, runs] : statement_runs(conn)) {
    const int delta = runs - (before.contains(sql) ? before.at(sql) : 0);
    if (delta != 0) ran[sql] = delta;
  }
  return ran;
}

TEST_F(WorkerResultTest, AnEffectReadsTheRunItsStateAndLatestSeqOnce) {
  // Recording the effect's transition reads nothing again that the effect
  // read just before: no write comes between.
  std::map<std::string, int> ran;
  auto applied = store.immediate([&](SqliteUnitOfWork& uow) {
    const auto before = statement_runs(uow.connection());
    auto result = uow.run(store_op::ApplyClaimedRecordedWorkerEffect{handoff, effect()});
    ran = statement_runs_since(uow.connection(), before);
    return result;
  });
  ASSERT_TRUE(applied) << applied.error().display();
  const auto runs_of = [&](std::string_view prefix) {
    int delta = 0;
    for (const auto& [sql, runs] : ran) {
      if (sql.starts_with(prefix)) delta += runs;
    }
    return delta;
  };
  EXPECT_EQ(runs_of("SELECT run_id, conversation_id, workflow_id"), 1);
  EXPECT_EQ(runs_of("SELECT COALESCE(MAX(seq), 0) FROM server_run_events"), 1);
  EXPECT_EQ(runs_of("SELECT namespace, key, payload_json"), 1);
  EXPECT_EQ(runs_of("INSERT INTO server_run_events"), 1);
}

// What one transaction of a step and its completion leaves, read inside it.
struct CompletedRun {
  RecordedTransitionResult completion;
  std::optional<ServerRun> run;
  std::vector<ServerRunEvent> events;
  std::optional<NamedProjection> state;
  std::map<std::string, int> completion_runs;  // statement runs of the completion
};

// The run r1 as the transaction now reads it: its row, events and current state.
void read_back_run(SqliteUnitOfWork& uow, CompletedRun& out) {
  out.run = uow.run(store_op::GetServerRun{"r1"}).value();
  out.events = uow.run(store_op::ListServerRunEvents{"r1", 0, 500}).value();
  out.state = uow.run(store_op::GetNamedProjection{std::string(kRuntimeCurrentStateNamespace), "r1"}).value();
}

// The completion of a step that left nothing unfinished.
RecordedRuntimeTransition completion_of(const RecordedTransitionResult& step) {
  const RecordedRuntimeState& state = step.reduced.state;
  RecordedRuntimeTransition complete;
  complete.contract_version = 1;
  complete.transition_id = "complete-step";
  complete.expected_event_seq = step.event_seq;
  complete.kind = K::kComplete;
  complete.run_id = state.run_id;
  complete.workflow_id = state.workflow_id;
  complete.conversation_id = state.conversation_id;
  complete.step_seq = state.last_step_seq;
  complete.node_id = state.last_node_id;
  complete.token_id = state.last_token_id;
  complete.frontier = RuntimeFrontier{};
  return complete;
}

TEST_F(WorkerResultTest, TheCompletionTakesWhatTheStepWrote) {
  // Both step forms, each completed with and without the step's basis, each
  // in a transaction rolled back after its rows are read: the same answer
  // and rows, and with the basis the run row, state and latest seq are not
  // read again.
  for (const bool as_effect : {true, false}) {
    SCOPED_TRACE(as_effect ? "effect" : "claimed transition");
    const auto step_and_complete = [&](bool hand_on) {
      CompletedRun out;
      auto done = store.immediate([&](SqliteUnitOfWork& uow) -> DatabaseResult<void> {
        std::optional<RecordedRunBasis> written;
        auto stepped = as_effect ? uow.run(store_op::ApplyClaimedRecordedWorkerEffect{handoff, effect(), &written})
                                 : uow.run(store_op::ApplyClaimedRecordedRuntimeTransition{handoff, step(), false,
                                                                                           &written});
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        // The basis is the run as it now reads.
        EXPECT_TRUE(written.has_value());
        if (written) {
          EXPECT_EQ(written->run, uow.run(store_op::GetServerRun{"r1"}).value());
          EXPECT_EQ(written->state, uow.run(store_op::ReadRecordedRuntimeState{"r1", "w1", "c1"}).value());
          EXPECT_EQ(written->latest_event_seq, stepped->event_seq);
        }
        const auto before = statement_runs(uow.connection());
        auto completed = uow.run(store_op::ApplyRecordedRuntimeTransition{
            completion_of(*stepped), false, hand_on && written ? &*written : nullptr});
        if (!completed) return std::unexpected(std::move(completed.error()));
        out.completion_runs = statement_runs_since(uow.connection(), before);
        out.completion = std::move(*completed);
        read_back_run(uow, out);
        return std::unexpected(sqlite_store_error_value(DatabaseError::TransactionAborted{"rolled back"}));
      });
      EXPECT_FALSE(done.has_value());
      return out;
    };
    const CompletedRun read = step_and_complete(false);
    const CompletedRun handed = step_and_complete(true);
    EXPECT_EQ(handed.completion, read.completion);
    EXPECT_FALSE(handed.completion.idempotent);
    EXPECT_EQ(handed.completion.reduced.state.status, RecordedRunStatus::kCompleted);
    EXPECT_EQ(handed.run, read.run);
    EXPECT_EQ(handed.events, read.events);
    EXPECT_EQ(handed.state, read.state);
    const auto runs_of = [](const CompletedRun& run, std::string_view prefix) {
      int total = 0;
      for (const auto& [sql, runs] : run.completion_runs) {
        if (sql.starts_with(prefix)) total += runs;
      }
      return total;
    };
    // The projection read also answers whether a newer transition exists.
    for (const std::string_view read_only : {"SELECT run_id, conversation_id, workflow_id",
                                             "SELECT COALESCE(MAX(seq), 0) FROM server_run_events",
                                             "SELECT namespace, key, payload_json"}) {
      SCOPED_TRACE(read_only);
      EXPECT_GE(runs_of(read, read_only), 1);
      EXPECT_EQ(runs_of(handed, read_only), 0);
    }
    // The rest is the same statements: the lookup by id and the writes.
    std::map<std::string, int> rest = read.completion_runs;
    for (auto it = rest.begin(); it != rest.end();) {
      const bool a_read = it->first.starts_with("SELECT run_id, conversation_id, workflow_id") ||
                          it->first.starts_with("SELECT COALESCE(MAX(seq), 0)") ||
                          it->first.starts_with("SELECT namespace, key, payload_json") ||
                          it->first.starts_with("SELECT EXISTS");
      it = a_read ? rest.erase(it) : std::next(it);
    }
    EXPECT_EQ(handed.completion_runs, rest);
  }
}

// The lease boundary under the store's clock (lease 1060): a second later
// it is not live; equal to now it is.
TEST_F(WorkerResultTest, TheLeaseIsLiveUpToItsLastSecond) {
  manual.set_seconds(1061);
  EXPECT_EQ(error_of(apply_effect(handoff, effect())),
            "recorded runtime transition conflict: worker lane message \"m1\" is not actively claimed by \"w1\"");
  manual.set_seconds(1060);
  EXPECT_TRUE(apply_effect(handoff, effect()));
}

// A start recorded with the run row and the reduction its caller made in the
// same transaction: the same answer and rows as without them, and the row is
// not read again.
struct HandedStartTest : testing::StoreFixture {};

TEST_F(HandedStartTest, TheStartTakesTheRowAndReductionItIsHanded) {
  RecordedRuntimeTransition start = testing::recorded_transition(K::kStart, "start-r1", 0, 0);
  start.user_turn_node_id = "turn";
  for (const bool with_row : {false, true}) {
    SCOPED_TRACE(with_row ? "queued row" : "no row");
    if (with_row) {
      ASSERT_TRUE(store.run(store_op::CreateServerRun{ServerRunCreate{"r1", "c1", "w1", {}, "turn", "queued"}}));
    }
    const auto record = [&](bool hand_over) {
      CompletedRun out;
      auto done = store.immediate([&](SqliteUnitOfWork& uow) -> DatabaseResult<void> {
        const std::optional<ServerRun> run = uow.run(store_op::GetServerRun{"r1"}).value();
        const ReducedRecordedTransition first = reduce_recorded_transition(nullptr, start).value();
        store_op::ApplyRecordedRuntimeTransition op{start, false};
        if (hand_over) {
          op.run_row = &run;
          op.first_reduction = &first;
        }
        const auto before = statement_runs(uow.connection());
        auto recorded = uow.run(op);
        if (!recorded) return std::unexpected(std::move(recorded.error()));
        out.completion_runs = statement_runs_since(uow.connection(), before);
        out.completion = std::move(*recorded);
        read_back_run(uow, out);
        return std::unexpected(sqlite_store_error_value(DatabaseError::TransactionAborted{"rolled back"}));
      });
      EXPECT_FALSE(done.has_value());
      return out;
    };
    const CompletedRun read = record(false);
    const CompletedRun handed = record(true);
    EXPECT_EQ(handed.completion, read.completion);
    EXPECT_EQ(handed.run, read.run);
    EXPECT_EQ(handed.events, read.events);
    EXPECT_EQ(handed.state, read.state);
    const auto row_reads = [](const CompletedRun& run) {
      int total = 0;
      for (const auto& [sql, runs] : run.completion_runs) {
        if (sql.starts_with("SELECT run_id, conversation_id, workflow_id")) total += runs;
      }
      return total;
    };
    EXPECT_EQ(row_reads(read), 1);
    EXPECT_EQ(row_reads(handed), 0);
  }
}

}  // namespace sqlite_worker_results_test
}  // namespace marnivole
