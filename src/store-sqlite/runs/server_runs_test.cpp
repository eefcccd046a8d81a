// Server runs and recorded runtime transitions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store-sqlite/runs/run_rows.h"
#include "store-sqlite/runs/server_runs.h"
#include "store-sqlite/runs/test_support.h"
#include "store/recorded_transition_steps.h"

namespace marnivole {
namespace sqlite_runs_test {

using K = RecordedTransitionKind;

using sqlite_run_testing::RunsTest;
using sqlite_run_testing::SqliteServerRunBench;

TEST_F(RunsTest, SharedCreateCases) {
  SqliteServerRunBench bench(*this);
  testing::run_run_create_cases(bench);
}

TEST_F(RunsTest, SharedUpdateCases) {
  SqliteServerRunBench bench(*this);
  testing::run_run_update_cases(bench);
}

TEST_F(RunsTest, SharedNotJsonCases) {
  SqliteServerRunBench bench(*this);
  testing::run_not_json_cases(bench);
}

TEST_F(RunsTest, SharedListingCases) {
  SqliteServerRunBench bench(*this);
  testing::run_run_listing_cases(bench);
}

// A taken run id is refused by the table's key, named in the answer.
TEST_F(RunsTest, ATakenRunIdNamesTheKey) {
  const ServerRunCreate run{"r1", "c1", "w1", "u1", "turn-1", "queued"};
  ASSERT_TRUE(store.run(store_op::CreateServerRun{run}));
  auto again = store.run(store_op::CreateServerRun{run});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "SQLite operation failed: UNIQUE constraint failed: server_runs.run_id");
}

// ---------------------------------------------------------------------------
// Recorded transitions

RecordedRuntimeTransition start(std::int64_t expected = 0) {
  RecordedRuntimeTransition t = testing::recorded_transition(K::kStart, "t-start", expected);
  t.user_turn_node_id = "turn-1";
  t.user_id = "u1";
  t.frontier = RuntimeFrontier{};
  t.frontier->pending.push_back(RuntimeFrontierToken{"plan", 0, "tok-1", std::nullopt});
  return t;
}

RecordedRuntimeTransition step_success(std::int64_t expected, std::string id = "t-step") {
  RecordedRuntimeTransition t = testing::recorded_transition(K::kRecordedStepSuccess, std::move(id), expected, 1);
  t.node_id = "plan";
  t.token_id = "tok-1";
  t.frontier = RuntimeFrontier{};
  return t;
}

struct TransitionTest : RunsTest {};

// The recordings' success paths (start, steps, terminal transitions, the
// pending cancel flag, repeats, the state read after every write) are the
// shared table (store/run_recording_testing.h, run in run_control_test.cpp),
// its refusals store/recorded_transition_refusal_testing.h and its state
// reads store/recorded_state_read_testing.h.

// A connection keeps its statements prepared; one whose plan depends on a
// bound value is prepared afresh by SQLite on every run, which costs a parse
// and a plan per transition. None of the recorded runtime's statements may
// be of that kind.
TEST_F(TransitionTest, CachedStatementsAreNeverPreparedAgain) {
  auto conn = raw();
  const StoreClock clock = manual.clock();
  SqliteRunRows rows(*conn, clock);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(record_transition(rows, start(), {}));
  }
  ASSERT_TRUE(record_transition(rows, step_success(1), {}));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(read_recorded_state(rows, "r1", "w1", "c1").value());
  }
  ASSERT_TRUE(conn->execute_batch("DELETE FROM named_projections WHERE namespace = 'workflow_runtime_current_state'"));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(read_recorded_state(rows, "r1", "w1", "c1").value());
  }
  int statements = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn->handle(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(conn->handle(), stmt)) {
    ++statements;
    EXPECT_EQ(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0), 0) << sqlite3_sql(stmt);
  }
  EXPECT_GT(statements, 5);
}

}  // namespace sqlite_runs_test
}  // namespace marnivole
