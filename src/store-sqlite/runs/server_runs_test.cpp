// Server runs and recorded runtime transitions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

#include "store-sqlite/runs/run_rows.h"
#include "store-sqlite/runs/server_runs.h"
#include "store-sqlite/runs/test_support.h"
#include "store/recorded_transition_steps.h"

namespace marnivole {
namespace sqlite_runs_test {

using K = RecordedTransitionKind;

ServerRunCreate new_run(std::string id, std::string conversation = "c1", std::string workflow = "w1") {
  return ServerRunCreate{std::move(id), std::move(conversation), std::move(workflow), "u1", "turn-1", "queued"};
}

// An update of the status alone, with one field set by `set`.
template <class Set>
ServerRunUpdate status_update(std::string status, Set set) {
  ServerRunUpdate update;
  update.status = std::move(status);
  set(update);
  return update;
}
ServerRunUpdate status_update(std::string status) {
  return status_update(std::move(status), [](ServerRunUpdate&) {});
}

using sqlite_run_testing::RunsTest;

TEST_F(RunsTest, CreateGetAndUpdate) {
  EXPECT_FALSE(get("r1"));
  manual.set_ms(5000);
  ASSERT_TRUE(store.run(store_op::CreateServerRun{new_run("r1")}));
  ServerRun expected{"r1", "c1", "w1", "u1", "turn-1", std::nullopt, "queued", false, std::nullopt, std::nullopt,
                     5000, 5000, std::nullopt, std::nullopt};
  EXPECT_EQ(get("r1"), expected);
  auto again = store.run(store_op::CreateServerRun{new_run("r1", "other")});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "SQLite operation failed: UNIQUE constraint failed: server_runs.run_id");
  EXPECT_EQ(get("r1"), expected);

  manual.set_ms(6000);
  ServerRunUpdate full{"running", "a1", R"({"ok":1})", R"(["e"])", 10, 20, true};
  ASSERT_TRUE(store.run(store_op::UpdateServerRun{"r1", full}));
  EXPECT_EQ(get("r1")->cancel_requested, true);
  // Everything absent: cleared, except the flag; updated_at moves.
  manual.set_ms(7000);
  ASSERT_TRUE(store.run(store_op::UpdateServerRun{"r1", status_update("x")}));
  ServerRun cleared = expected;
  cleared.status = "x";
  cleared.cancel_requested = true;
  cleared.updated_at_ms = 7000;
  EXPECT_EQ(get("r1"), cleared);
  ASSERT_TRUE(store.run(store_op::UpdateServerRun{"r1", status_update("x", [](auto& u) { u.cancel_requested = false; })}));
  EXPECT_FALSE(get("r1")->cancel_requested);
  // An unknown run: no error, no row.
  ASSERT_TRUE(store.run(store_op::UpdateServerRun{"nobody", status_update("x")}));
  EXPECT_FALSE(get("nobody"));
}

TEST_F(RunsTest, TextsThatAreNotJsonAreRefusedBeforeAnyStatement) {
  ASSERT_TRUE(store.run(store_op::CreateServerRun{new_run("r1")}));
  auto bad_event = store.run(store_op::AppendServerRunEvent{"r1", "note", "not json"});
  ASSERT_FALSE(bad_event);
  EXPECT_TRUE(bad_event.error().is<DatabaseError::InvalidPayload>());
  auto bad_result = store.run(store_op::UpdateServerRun{"r1", status_update("s", [](auto& u) { u.result_json = "{"; })});
  ASSERT_FALSE(bad_result);
  EXPECT_TRUE(bad_result.error().is<DatabaseError::InvalidPayload>());
  auto bad_error = store.run(store_op::UpdateServerRun{"r1", status_update("s", [](auto& u) { u.error_json = "[1,"; })});
  EXPECT_TRUE(bad_error.error().is<DatabaseError::InvalidPayload>());
  EXPECT_EQ(get("r1")->status, "queued");
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_run_events"), 0);
}

TEST_F(RunsTest, Listing) {
  EXPECT_TRUE(store.run(store_op::ListServerRuns{}).value().empty());
  manual.set_ms(100);
  ASSERT_TRUE(store.run(store_op::CreateServerRun{new_run("a")}));
  ASSERT_TRUE(store.run(store_op::CreateServerRun{new_run("b", "c2")}));
  manual.set_ms(200);
  ASSERT_TRUE(store.run(store_op::CreateServerRun{new_run("c", "c1", "w2")}));
  ASSERT_TRUE(store.run(store_op::UpdateServerRun{"c", status_update("done")}));
  using Text = std::optional<std::string>;
  auto ids = [&](Text status, Text workflow, Text conversation, std::uint64_t limit = 100) {
    std::vector<std::string> out;
    store_op::ListServerRuns op;
    op.status = std::move(status);
    op.workflow_id = std::move(workflow);
    op.conversation_id = std::move(conversation);
    op.limit = limit;
    auto runs = store.run(op);
    EXPECT_TRUE(runs) << runs.error().display();
    if (!runs) return out;
    for (const auto& run : *runs) out.push_back(run.run_id);
    return out;
  };
  using V = std::vector<std::string>;
  const Text none;
  EXPECT_EQ(ids(none, none, none), (V{"c", "b", "a"}));  // newest first, equal times by run_id descending
  EXPECT_EQ(ids(none, none, none, 2), (V{"c", "b"}));
  EXPECT_EQ(ids(none, none, none, std::numeric_limits<std::uint64_t>::max()), (V{"c", "b", "a"}));
  EXPECT_EQ(ids("queued", none, "c1"), (V{"a"}));
  EXPECT_EQ(ids(none, "w2", none), (V{"c"}));
  EXPECT_EQ(ids("done", "w2", "c1"), (V{"c"}));
  EXPECT_EQ(ids("", none, none), (V{}));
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
