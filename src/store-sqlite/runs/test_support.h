// Test support of the SQLite run tests: a store fixture with short forms of
// the server-run read and the run-event append. Included by tests only.
#ifndef MARNIVOLE_STORE_SQLITE_RUNS_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_SQLITE_RUNS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store-sqlite/core/test_support.h"

namespace marnivole::sqlite_run_testing {

struct RunsTest : testing::StoreFixture {
  std::optional<ServerRun> get(std::string id) { return store.run(store_op::GetServerRun{id}).value(); }
  ServerRunEvent append(std::string run, std::string type = "run.created", std::string payload = "{}") {
    return store.run(store_op::AppendServerRunEvent{run, type, payload}).value();
  }
};

}  // namespace marnivole::sqlite_run_testing

#endif  // MARNIVOLE_STORE_SQLITE_RUNS_TEST_SUPPORT_H_
