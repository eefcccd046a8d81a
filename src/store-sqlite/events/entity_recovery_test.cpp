#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "store-sqlite/core/test_support.h"
#include "store/entity_recovery_testing.h"
#include "store/run_control_testing.h"

namespace marnivole {
namespace sqlite_entity_recovery_test {

struct RecoveryTest : testing::StoreFixture {
  std::int64_t manual_ms = 1'700'000'000'000;
};

// The shared cases on this file: statements through a plain connection, a
// clock moved on by a second (the cursor's time is in whole seconds).
struct SqliteEntityRecoveryBench final : testing::EntityRecoveryBench {
  explicit SqliteEntityRecoveryBench(RecoveryTest& test) : test(test) {}
  DatabaseStore& store() override { return test.store; }
  static std::string spelled(std::string_view statement) {
    return testing::spell_tables(statement, [](std::string_view name) { return std::string(name); });
  }
  void sql(std::string_view statement) override {
    const std::string text = spelled(statement);
    ASSERT_TRUE(test.raw()->execute_batch(text.c_str())) << text;
  }
  std::string text(std::string_view query) override {
    auto conn = test.raw();
    auto stmt = conn->prepare(spelled(query));
    if (!stmt) return "<error: " + stmt.error().display() + ">";
    auto row = stmt->step();
    if (!row) return "<error: " + row.error().display() + ">";
    if (!*row) return "<none>";
    auto value = stmt->text(0);
    return value ? *value : "<error: " + value.error().display() + ">";
  }
  void tick() override { test.manual.set_ms(test.manual_ms += 1000); }
  RecoveryTest& test;
};

// Batches, an empty log, rebuilds, pruned logs, stored rows of other forms
// and events that do not fold: the shared table.
TEST_F(RecoveryTest, SharedRecoveryCases) {
  SqliteEntityRecoveryBench bench(*this);
  testing::run_entity_recovery_cases(bench);
}

// The refusals and aborts that change nothing: the shared table.
TEST_F(RecoveryTest, SharedRefusalCases) { testing::run_entity_refusal_cases(store); }

}  // namespace sqlite_entity_recovery_test
}  // namespace marnivole
