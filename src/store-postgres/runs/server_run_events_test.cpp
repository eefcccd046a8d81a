#include "store-postgres/runs/server_run_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store-postgres/core/test_support.h"
#include "store-postgres/runs/payload_field_sql.h"
#include "store-postgres/runs/test_support.h"
#include "store/first_run_events_testing.h"
#include "store/recorded_runtime_rules.h"
#include "store/run_event_batch_testing.h"

namespace marnivole {
namespace server_run_events_test {

using pg_testing::stored_start;

class ServerRunEventTest : public pg_testing::PgStoreTest {
 protected:
  DatabaseResult<ServerRunEvent> append(std::string run, std::string type, std::string payload) {
    return store().run(store_op::AppendServerRunEvent{std::move(run), std::move(type), std::move(payload)});
  }
  std::int64_t appended(std::string run, std::string type = "run.created", std::string payload = "{}") {
    auto event = append(std::move(run), std::move(type), std::move(payload));
    EXPECT_TRUE(event.has_value()) << event.error().display();
    return event ? event->seq : -1;
  }
  std::vector<std::int64_t> seqs(std::string run, std::int64_t after, std::uint64_t limit = 500) {
    auto events = store().run(store_op::ListServerRunEvents{std::move(run), after, limit});
    EXPECT_TRUE(events.has_value()) << events.error().display();
    std::vector<std::int64_t> out;
    if (events) {
      for (const ServerRunEvent& event : *events) out.push_back(event.seq);
    }
    return out;
  }
  std::int64_t latest(std::string run) {
    auto latest = store().transaction(
        [&](PostgresUnitOfWork& uow) { return latest_server_run_event_seq(uow.tx(), uow.tables(), run); });
    EXPECT_TRUE(latest.has_value()) << latest.error().display();
    return latest.value_or(-1);
  }
  DatabaseResult<std::optional<StoredTransition>> lookup(std::string transition_id) {
    return store().transaction(
        [&](PostgresUnitOfWork& uow) { return recorded_transition_by_id(uow.tx(), uow.tables(), transition_id); });
  }
  static ::testing::AssertionResult absent(const DatabaseResult<std::optional<StoredTransition>>& found) {
    if (!found) return ::testing::AssertionFailure() << found.error().display();
    if (*found) return ::testing::AssertionFailure() << "found at seq " << (*found)->second;
    return ::testing::AssertionSuccess();
  }
};

// One statement for every run: the same answers as one per run.
TEST_F(ServerRunEventTest, FirstEventsOfManyRunsEqualThePerRunListings) {
  testing::expect_first_run_events_equal_per_run_loop(store());
}

// Batches by count and by payload bytes (a running sum in the statement),
// continuing after a seq.
TEST_F(ServerRunEventTest, EventBatchesStopAtTheirLimitOrTheirBytes) {
  testing::expect_run_event_batches(store());
}

// The store's form is the server's (the test server is 16 or later); the
// form of older servers (whole payloads, no IS JSON) must answer the same.
TEST_F(ServerRunEventTest, NarrowFirstEventsAnswerWhatTheyNarrow) {
  pg_testing::PostgresServerRunBench bench(store(), admin(), [&](std::string_view name) { return table(name); });
  auto before_16 = [&](const store_op::ListFirstServerRunEventFields& op) {
    return store().transaction([&](PostgresUnitOfWork& uow) {
      return first_server_run_event_fields(uow.tx(), uow.tables(), op, kPayloadFieldSqlServerVersion - 1);
    });
  };
  testing::expect_narrow_first_run_events_equal_full_reads(
      store(), [&](std::string_view statement) { bench.sql(statement); }, {{"before PostgreSQL 16", before_16}});
}

// Small payloads fetched whole, the fields of larger ones taken out in SQL,
// and the form of older servers: the same fields.
TEST_F(ServerRunEventTest, EventFieldBatchesAnswerThePayloadsFields) {
  pg_testing::PostgresServerRunBench bench(store(), admin(), [&](std::string_view name) { return table(name); });
  auto before_16 = [&](const store_op::ListServerRunEventFieldBatch& op) {
    return store().transaction([&](PostgresUnitOfWork& uow) {
      return server_run_event_field_batch(uow.tx(), uow.tables(), op, kPayloadFieldSqlServerVersion - 1);
    });
  };
  testing::expect_run_event_field_batches(
      store(), [&](std::string_view statement) { bench.sql(statement); }, {{"before PostgreSQL 16", before_16}});
}

// Appends, listings, the latest seq, texts that are not JSON and the
// transition-id key: the shared cases.
TEST_F(ServerRunEventTest, SharedEventCases) {
  pg_testing::PostgresServerRunBench bench(store(), admin(), [&](std::string_view name) { return table(name); });
  testing::run_run_event_cases(bench);
}

// A rolled-back append uses its seq up: the next one leaves a gap.
TEST_F(ServerRunEventTest, ARolledBackAppendLeavesAGap) {
  const std::int64_t a1 = appended("A");
  auto undone = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    EXPECT_TRUE(uow.run(store_op::AppendServerRunEvent{"A", "note", "{}"}).has_value());
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"undo"}));
  });
  EXPECT_FALSE(undone.has_value());
  EXPECT_EQ(latest("A"), a1);
  const std::int64_t a2 = appended("A", "workflow.usage.v1");
  EXPECT_GT(a2, a1 + 1);
  EXPECT_EQ(seqs("A", 0), (std::vector<std::int64_t>{a1, a2}));
}

TEST_F(ServerRunEventTest, TransitionIdsAreUniqueAmongRecordedTransitionsOnly) {
  const std::string text = persisted_transition_text(stored_start("t1"));
  const std::int64_t seq = appended("A", std::string(kRecordedTransitionEventType), text);

  auto found = lookup("t1");
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "absent" : found.error().display());
  EXPECT_EQ((*found)->first, stored_start("t1"));
  EXPECT_EQ((*found)->second, seq);
  EXPECT_TRUE(absent(lookup("never")));

  // A second recorded transition with that id fails, also for another run.
  for (const char* run : {"A", "B"}) {
    auto twice = append(run, std::string(kRecordedTransitionEventType), text);
    ASSERT_FALSE(twice.has_value()) << run;
    EXPECT_NE(twice.error().get<DatabaseError::Engine>(), nullptr) << twice.error().display();
  }
  // In an event of another type the id is accepted and never looked up.
  const std::string other = persisted_transition_text(stored_start("t2"));
  appended("A", "note", other);
  EXPECT_TRUE(absent(lookup("t2")));

  // Without a transition id (or null there): stored, never found, never colliding.
  for (const char* payload : {"{}", "{}", R"({"transition_id":null})", R"({"transition_id":null})", "[]"}) {
    appended("A", std::string(kRecordedTransitionEventType), payload);
  }
  EXPECT_TRUE(absent(lookup("")));
  EXPECT_TRUE(absent(lookup("null")));
}

TEST_F(ServerRunEventTest, TheLookupReadsStrictlyAndTheReplayLeniently) {
  std::string version_two = persisted_transition_text(stored_start("v2"));
  ASSERT_TRUE(version_two.starts_with(R"({"contract_version":1,)"));
  version_two.replace(20, 1, "2");
  std::string extra_key = persisted_transition_text(stored_start("extra"));
  extra_key.insert(1, R"("extra":1,)");
  appended("A", std::string(kRecordedTransitionEventType), version_two);
  appended("A", std::string(kRecordedTransitionEventType), extra_key);

  auto two = lookup("v2");
  ASSERT_TRUE(two.has_value() && two->has_value());
  EXPECT_EQ((*two)->first.contract_version, 2u);
  EXPECT_EQ(parse_runtime_event_payload(version_two), std::nullopt);

  auto extra = lookup("extra");
  ASSERT_FALSE(extra.has_value());
  EXPECT_NE(extra.error().get<DatabaseError::InvalidPayload>(), nullptr);
  EXPECT_TRUE(extra.error().display().starts_with("event payload is not valid JSON: ")) << extra.error().display();
  EXPECT_EQ(parse_runtime_event_payload(extra_key), std::nullopt);
}

}  // namespace server_run_events_test
}  // namespace marnivole
