// Test support of the SQLite run tests: a store fixture with short forms of
// the server-run read and the run-event append, and the bench the shared
// server-run cases run on. Included by tests only.
#ifndef MARNIVOLE_STORE_SQLITE_RUNS_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_SQLITE_RUNS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "store-sqlite/core/test_support.h"
#include "store-sqlite/runs/server_run_events.h"
#include "store/run_control_testing.h"
#include "store/server_run_testing.h"

namespace marnivole::sqlite_run_testing {

struct RunsTest : testing::StoreFixture {
  std::optional<ServerRun> get(std::string id) { return store.run(store_op::GetServerRun{id}).value(); }
  ServerRunEvent append(std::string run, std::string type = "run.created", std::string payload = "{}") {
    return store.run(store_op::AppendServerRunEvent{run, type, payload}).value();
  }
};

// The shared server-run cases on this file: statements and the latest seq
// through a plain connection, the fixture's clock.
struct SqliteServerRunBench final : testing::ServerRunBench {
  explicit SqliteServerRunBench(RunsTest& test) : test(test) {}
  DatabaseStore& store() override { return test.store; }
  void sql(std::string_view statement) override {
    const std::string text = testing::spell_tables(statement, [](std::string_view name) { return std::string(name); });
    ASSERT_TRUE(test.raw()->execute_batch(text.c_str())) << text;
  }
  std::int64_t clock_ms() override { return test.manual.clock().unix_epoch_millis().value(); }
  std::int64_t latest_event_seq(std::string_view run_id) override {
    return latest_server_run_event_seq(*test.raw(), run_id).value();
  }
  std::string engine_error_prefix() override { return "SQLite operation failed: "; }
  RunsTest& test;
};

}  // namespace marnivole::sqlite_run_testing

#endif  // MARNIVOLE_STORE_SQLITE_RUNS_TEST_SUPPORT_H_
