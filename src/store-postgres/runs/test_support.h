// Test support for the run operations: the transitions of run r1 the tests
// apply, built on runtime/recorded_transition_testing.h, and the bench the
// shared server-run cases run on. Included by tests only.
#ifndef MARNIVOLE_STORE_POSTGRES_RUNS_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_POSTGRES_RUNS_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/recorded_transition_testing.h"
#include "store-postgres/core/test_support.h"
#include "store-postgres/runs/server_run_events.h"
#include "store/run_control_testing.h"
#include "store/server_run_testing.h"

namespace marnivole::pg_testing {

using testing::frontier_token;

// A transition of r1 (workflow w1, conversation c1) with user turn "turn-1".
inline RecordedRuntimeTransition transition_of(RecordedTransitionKind kind, std::string transition_id,
                                               std::int64_t step_seq, std::int64_t expected_event_seq) {
  RecordedRuntimeTransition t =
      testing::recorded_transition(kind, std::move(transition_id), expected_event_seq, step_seq);
  t.user_turn_node_id = "turn-1";
  return t;
}

// The start of r1 as it is stored, with another transition id when given.
inline PersistedRecordedTransition stored_start(std::string transition_id = "start-r1") {
  return testing::persisted_first(transition_of(RecordedTransitionKind::kStart, std::move(transition_id), 0, 0));
}

// The shared server-run cases on a test schema: statements through the admin
// connection (`table` qualifies a table name), the latest seq in a
// transaction of the store.
class PostgresServerRunBench final : public testing::ServerRunBench {
 public:
  using Table = std::function<std::string(std::string_view)>;
  PostgresServerRunBench(PostgresStore& store, PgConnection& admin, Table table)
      : store_(store), admin_(admin), table_(std::move(table)) {}
  DatabaseStore& store() override { return store_; }
  void sql(std::string_view statement) override { must(admin_, testing::spell_tables(statement, table_)); }
  std::int64_t clock_ms() override { return unix_epoch_millis().value(); }
  std::int64_t latest_event_seq(std::string_view run_id) override {
    return store_
        .transaction([&](PostgresUnitOfWork& uow) {
          return latest_server_run_event_seq(uow.tx(), uow.tables(), std::string(run_id));
        })
        .value();
  }
  std::string engine_error_prefix() override { return "PostgreSQL operation failed: "; }

 private:
  PostgresStore& store_;
  PgConnection& admin_;
  Table table_;
};

}  // namespace marnivole::pg_testing

#endif  // MARNIVOLE_STORE_POSTGRES_RUNS_TEST_SUPPORT_H_
