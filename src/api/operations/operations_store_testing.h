// Test support of the operator view tests: the store of each backend of the
// runtime lane tests (api/runs/runtime_lane_testing.h), raw statements on
// its tables for the rows the store itself would not write (payloads that
// are not JSON) and for fixed times, and the short forms of the writes the
// tests make. Header-only; for tests.
#ifndef MARNIVOLE_API_OPERATIONS_OPERATIONS_STORE_TESTING_H_
#define MARNIVOLE_API_OPERATIONS_OPERATIONS_STORE_TESTING_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/runs/runtime_lane_testing.h"
#include "store/run_control_testing.h"
#include "store/store_testing.h"

namespace marnivole::testing {

class OperationsStoreTest : public RuntimeLaneTest {
 public:
  using RuntimeLaneTest::store;

  // Runs one statement; "{name}" stands for the store's table `name`.
  void sql(std::string_view statement) {
    if (PostgresStore* postgres = postgres_store()) {
      auto done = postgres->run_transaction([&](PostgresUnitOfWork& uow) {
        const std::string text = spell_tables(statement, [&](std::string_view name) {
          return uow.tables().quoted_schema + ".\"" + std::string(name) + "\"";
        });
        return uow.tx().batch(text);
      });
      ASSERT_TRUE(done.has_value()) << done.error().display() << ": " << statement;
      return;
    }
    const std::string text = spell_tables(statement, [](std::string_view name) { return std::string(name); });
    auto conn = configured_connection(sqlite_store()->path());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    ASSERT_TRUE((*conn)->execute_batch(text.c_str())) << text;
  }

  void create_run(const std::string& run_id, std::string_view status) {
    ASSERT_TRUE(store().run(store_op::CreateServerRun{
        .run = {run_id, "c-" + run_id, "wf", std::nullopt, "turn-" + run_id, std::string(status)},
        .with_next = false}));
  }
  // An event written through the store (its payload must be JSON).
  void append(const std::string& run_id, std::string_view type, std::string_view payload) {
    auto appended = store().run(store_op::AppendServerRunEvent{run_id, std::string(type), std::string(payload)});
    ASSERT_TRUE(appended.has_value()) << appended.error().display() << ": " << payload;
  }
  void project_message(NewProjectedLaneMessage message) {
    auto done = store().run(store_op::ProjectLaneMessage{.message = std::move(message), .with_next = false});
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
};

}  // namespace marnivole::testing

#endif  // MARNIVOLE_API_OPERATIONS_OPERATIONS_STORE_TESTING_H_
