/*
 * Tests entity recovery and rebuild against a live PostgreSQL store. Most cases come from shared
 * tables, which reach this schema through a bench that turns their table names into the schema's
 * own. The tests written out here cover what depends on this store: two consumers contending for
 * one projection's lock, and bad requests being refused before a connection is opened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store-postgres/core/test_support.h"
#include "store/entity_recovery_testing.h"
#include "store/run_control_testing.h"

namespace marnivole {
namespace entity_recovery_test {

// Recovery and rebuild requests name the same cursor and the same projection, so they act on one
// checkpoint unless a test changes a field.
EntityRecoveryRequest recovery(std::uint64_t batch_limit, bool abort = false) {
  return EntityRecoveryRequest{"events", "consumer", "projections", "checkpoint", batch_limit, abort};
}

EntityRebuildRequest rebuild(bool abort = false) {
  return EntityRebuildRequest{"events", "consumer", "projections", "checkpoint", abort};
}

class EntityRecoveryTest : public pg_testing::PgStoreTest {
 protected:
  // Both ends are included. For i = 2 the event is "e2", the entity "n2" and the payload
  // {"id":"n2","rank":2}. A failed append ends this helper, not the calling test.
  void append_entities(int from, int to) {
    for (int i = from; i <= to; ++i) {
      const std::string id = "n" + std::to_string(i);
      auto appended = store().run(store_op::RawAppend{"events", "e" + std::to_string(i), "node", id, "ADD",
                                                      R"({"id":")" + id + R"(","rank":)" + std::to_string(i) + "}"});
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
    }
  }
  DatabaseResult<EntityRecoveryReport> recover(EntityRecoveryRequest request) {
    return store().run(store_op::RecoverEntityProjection{std::move(request)});
  }
};

// The shared cases on this schema: statements through the admin connection;
// the clock waited on until its millisecond moves (the cursor's time has
// finer steps).
class PostgresEntityRecoveryBench final : public testing::EntityRecoveryBench {
 public:
  using Table = std::function<std::string(std::string_view)>;
  // The store and the admin connection are held by reference and must outlive the bench; the table
  // function is its own copy.
  PostgresEntityRecoveryBench(PostgresStore& store, PgConnection& admin, Table table)
      : store_(store), admin_(admin), table_(std::move(table)) {}
  DatabaseStore& store() override { return store_; }
  void sql(std::string_view statement) override { pg_testing::must(admin_, spelled(statement)); }
  // Errors and an empty result come back as marked text, so a comparison in a shared case fails
  // with the cause in its message.
  std::string text(std::string_view query) override {
    auto rows = admin_.query(spelled(query));
    if (!rows) return "<error: " + rows.error().display() + ">";
    if (rows->empty()) return "<none>";
    auto value = rows->row(0).text(0);
    return value ? std::string(*value) : "<error: " + value.error().display() + ">";
  }
  void tick() override {
    const std::int64_t start = unix_epoch_millis().value();
    while (unix_epoch_millis().value() == start) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  // Statements from the shared cases pass through here before they run, since the real table names
  // depend on the test's schema.
  std::string spelled(std::string_view statement) const { return testing::spell_tables(statement, table_); }
  PostgresStore& store_;
  PgConnection& admin_;
  Table table_;
};

// Batches, an empty log, rebuilds, pruned logs, stored rows of other forms
// and events that do not fold: the shared table.
TEST_F(EntityRecoveryTest, SharedRecoveryCases) {
  PostgresEntityRecoveryBench bench(store(), admin(), [&](std::string_view name) { return table(name); });
  testing::run_entity_recovery_cases(bench);
}

// The refusals and aborts that change nothing: the shared table.
TEST_F(EntityRecoveryTest, SharedRefusalCases) { testing::run_entity_refusal_cases(store()); }

// The consumers differ, so their cursor locks do not collide; the lock on the common projection is
// what makes the second one wait.
TEST_F(EntityRecoveryTest, TwoConsumersOfOneProjectionRunOneAfterTheOther) {
  append_entities(1, 3);
  std::atomic<bool> first_recovered{false};
  std::atomic<bool> second_done{false};
  std::thread first([&] {
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      auto report = uow.run(store_op::RecoverEntityProjection{recovery(10)});
      if (!report) return std::unexpected(std::move(report.error()));
      // Set after the recovery but inside the open transaction, so the second recovery starts
      // while the first still holds its locks.
      first_recovered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The pause gives the second recovery 100 ms to slip through; the flag still being false
      // shows that it was blocked.
      EXPECT_FALSE(second_done);
      return {};
    });
    EXPECT_TRUE(done.has_value());
  });
  while (!first_recovered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EntityRecoveryRequest other = recovery(10);
  other.consumer = "other consumer";
  // Returns only once the first transaction has ended and let go of the projection lock, so it
  // reads the payload that was committed.
  auto second = recover(other);
  second_done = true;
  first.join();
  // The second compares its own cursor (0) with the payload the first wrote.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(),
            "invalid entity event payload: recovery projection cursor does not match durable replay cursor");
}

// Uses no fixture, because building a store from connection settings does not connect; the pool
// count at the end confirms it.
TEST(EntityRecoveryOpen, RequestsAreCheckedBeforeConnecting) {
  auto store = PostgresStore::from_dsn("host=127.0.0.1 port=1 connect_timeout=5", "s");
  ASSERT_TRUE(store.has_value());
  EntityRecoveryRequest empty_namespace = recovery(1);
  empty_namespace.namespace_name.clear();
  EntityRecoveryRequest nul_consumer = recovery(1);
  // The explicit length keeps the NUL byte in the string; built from the literal alone it would
  // end at "a".
  nul_consumer.consumer = std::string("a\0b", 3);
  EntityRebuildRequest nul_namespace = rebuild();
  nul_namespace.namespace_name = std::string("ev\0", 3);
  EntityRebuildRequest empty_key = rebuild();
  empty_key.projection_key.clear();
  const std::vector<std::pair<DatabaseResult<EntityRecoveryReport>, std::string>> cases = {
      {store->run(store_op::RecoverEntityProjection{recovery(0)}), "recovery batch limit must be positive"},
      {store->run(store_op::RecoverEntityProjection{empty_namespace}), "namespace must not be empty"},
      {store->run(store_op::RecoverEntityProjection{nul_consumer}), "consumer must not be empty or contain a NUL byte"},
      {store->run(store_op::RebuildEntityProjection{nul_namespace}),
       "namespace must not be empty or contain a NUL byte"},
      {store->run(store_op::RebuildEntityProjection{empty_key}),
       "projection key must not be empty or contain a NUL byte"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result.has_value()) << text;
    // The error must be of the Store kind, which sets a refused request apart from a failed
    // connection.
    ASSERT_NE(result.error().get<DatabaseError::Store>(), nullptr) << text;
    EXPECT_EQ(result.error().display(), text);
  }
  // None of the five requests opened a connection, so each was refused by the check that comes
  // first.
  EXPECT_EQ(store->pool().open_count(), 0u);
}

}  // namespace entity_recovery_test
}  // namespace marnivole
