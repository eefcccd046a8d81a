#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "store-postgres/core/test_support.h"
#include "store/entity_projection.h"
#include "store/entity_recovery_testing.h"

namespace marnivole {
namespace entity_recovery_test {

using pg_testing::must;
using pg_testing::same_error;
using pg_testing::scalar;

// SHA-256 in lowercase hexadecimal, computed here on its own.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  char byte[3];
  for (unsigned char b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    hex += byte;
  }
  return hex;
}

EntityRecoveryRequest recovery(std::uint64_t batch_limit, bool abort = false) {
  return EntityRecoveryRequest{"events", "consumer", "projections", "checkpoint", batch_limit, abort};
}

EntityRebuildRequest rebuild(bool abort = false) {
  return EntityRebuildRequest{"events", "consumer", "projections", "checkpoint", abort};
}

class EntityRecoveryTest : public pg_testing::PgStoreTest {
 protected:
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
  DatabaseResult<EntityRecoveryReport> rebuild_now(EntityRebuildRequest request = rebuild()) {
    return store().run(store_op::RebuildEntityProjection{std::move(request)});
  }
  std::optional<NamedProjection> checkpoint() {
    return store().run(store_op::GetNamedProjection{"projections", "checkpoint"}).value();
  }
  std::int64_t cursor() { return store().run(store_op::CursorGet{"events", "consumer"}).value().last_seq; }
  std::int64_t cursor_rows() { return scalar(admin(), "SELECT count(*) FROM " + table("replay_cursors")); }
  std::int64_t payload_last_seq() {
    auto row = checkpoint();
    if (!row) return -1;
    const JsonValue* last_seq = row->payload.find("last_seq");
    return last_seq != nullptr ? last_seq->get_i64().value_or(-2) : -2;
  }
  // Everything that a call must leave alone when it changes nothing.
  std::string snapshot() {
    auto rows = admin().query(
        "SELECT coalesce((SELECT payload_json || updated_at_ms::text || last_authoritative_seq::text FROM " +
        table("named_projections") + "), '-') || '|' || coalesce((SELECT last_seq::text || updated_at::text FROM " +
        table("replay_cursors") + "), '-')");
    return rows ? std::string(*rows->row(0).text(0)) : std::string("?");
  }
};

TEST_F(EntityRecoveryTest, AnEmptyLogWritesTheEmptyCheckpoint) {
  auto report = recover(recovery(10));
  ASSERT_TRUE(report.has_value()) << report.error().display();
  const EntityProjection empty;
  EXPECT_EQ(*report, (EntityRecoveryReport{0, 0, 0, 0, true, empty.canonical_payload(), empty.digest()}));
  EXPECT_EQ(report->digest, sha256_hex(report->canonical_payload));
  auto row = checkpoint();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->last_authoritative_seq, 0);
  EXPECT_EQ(row->last_materialized_seq, 0);
  EXPECT_EQ(row->projection_schema_version, 1);
  EXPECT_EQ(row->materialization_status, "ready");
  EXPECT_EQ(JsonValue(row->payload), JsonValue(empty.payload()));
  EXPECT_EQ(cursor_rows(), 1);
  EXPECT_EQ(cursor(), 0);

  // A rebuild of the empty log writes the same and sets the cursor to 0.
  ASSERT_TRUE(store().run(store_op::LegacyCursorSet{"events", "consumer", 4}).has_value());
  auto rebuilt = rebuild_now();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().display();
  EXPECT_EQ(*rebuilt, (EntityRecoveryReport{0, 4, 0, 0, true, empty.canonical_payload(), empty.digest()}));
  EXPECT_EQ(cursor(), 0);
  EXPECT_EQ(payload_last_seq(), 0);
}

TEST_F(EntityRecoveryTest, WorkedExampleInBatches) {
  append_entities(1, 5);
  struct Call {
    std::uint64_t processed;
    std::int64_t prior;
    std::int64_t next;
    bool caught_up;
  };
  const std::vector<Call> calls = {{2, 0, 2, false}, {2, 2, 4, false}, {1, 4, 5, true}, {0, 5, 5, true}};
  for (const Call& call : calls) {
    const std::string before = snapshot();
    auto report = recover(recovery(2));
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->processed_count, call.processed);
    EXPECT_EQ(report->prior_cursor, call.prior);
    EXPECT_EQ(report->new_cursor, call.next);
    EXPECT_EQ(report->latest_authoritative_seq, 5);
    EXPECT_EQ(report->caught_up, call.caught_up);
    EXPECT_EQ(report->digest, sha256_hex(report->canonical_payload));
    EXPECT_EQ(cursor(), call.next);
    EXPECT_EQ(payload_last_seq(), call.next);
    EXPECT_EQ(checkpoint()->last_materialized_seq, call.next);
    EXPECT_EQ(checkpoint()->last_authoritative_seq, 5);
    if (call.processed == 0) {
      EXPECT_EQ(snapshot(), before);  // nothing written, not even the cursor's time
    }
  }
  // The folded state: five live entities.
  const std::optional<NamedProjection> folded = checkpoint();
  ASSERT_TRUE(folded.has_value());
  const JsonValue* entities = folded->payload.find("entities");
  ASSERT_NE(entities, nullptr);
  EXPECT_EQ(entities->as_object().size(), 5u);

  auto rebuilt = rebuild_now();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().display();
  EXPECT_EQ(rebuilt->processed_count, 5u);
  EXPECT_EQ(rebuilt->prior_cursor, 5);
  EXPECT_EQ(rebuilt->new_cursor, 5);
  EXPECT_TRUE(rebuilt->caught_up);
}

TEST_F(EntityRecoveryTest, MismatchedCheckpointsBlockRecoveryUntilARebuild) {
  append_entities(1, 4);
  // A cursor without a projection row.
  ASSERT_TRUE(store().run(store_op::LegacyCursorSet{"events", "consumer", 3}).has_value());
  const std::string kMismatch =
      "invalid entity event payload: recovery projection cursor does not match durable replay cursor";
  const std::string before = snapshot();
  auto refused = recover(recovery(10));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), kMismatch);
  EXPECT_EQ(snapshot(), before);

  // A checkpoint at 3 with the cursor at 2, whatever the row's own sequences.
  ASSERT_TRUE(rebuild_now().has_value());
  ASSERT_TRUE(store().run(store_op::PruneEntityEventsAfter{"events", 3}).has_value());
  ASSERT_TRUE(rebuild_now().has_value());
  ASSERT_TRUE(store().run(store_op::LegacyCursorSet{"events", "consumer", 2}).has_value());
  EXPECT_EQ(recover(recovery(10)).error().display(), kMismatch);
  append_entities(5, 6);
  auto rebuilt = rebuild_now();
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->new_cursor, 6);
  EXPECT_EQ(cursor(), 6);
  EXPECT_EQ(payload_last_seq(), 6);
  EXPECT_TRUE(recover(recovery(10)).has_value());
}

// The refusals and aborts that change nothing: the shared table.
TEST_F(EntityRecoveryTest, SharedRefusalCases) { testing::run_entity_refusal_cases(store()); }

TEST_F(EntityRecoveryTest, PrunedEventsBelowTheCursorAndGaps) {
  append_entities(1, 10);
  ASSERT_TRUE(recover(recovery(100)).has_value());
  EXPECT_EQ(store().run(store_op::PruneEntityEventsAfter{"events", 7}), 3u);
  const std::string before = snapshot();
  auto report = recover(recovery(100));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->processed_count, 0u);
  EXPECT_EQ(report->prior_cursor, 10);
  EXPECT_EQ(report->latest_authoritative_seq, 7);
  EXPECT_TRUE(report->caught_up);
  EXPECT_EQ(snapshot(), before);

  auto rebuilt = rebuild_now();
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->prior_cursor, 10);
  EXPECT_EQ(rebuilt->new_cursor, 7);
  EXPECT_EQ(cursor(), 7);

  // Gaps (the pruned 8 to 10, an unused allocation) fold without complaint.
  ASSERT_TRUE(store().run(store_op::AllocEventSeq{"events"}).has_value());  // 11, never stored
  append_entities(12, 12);                                                   // seq 12
  auto caught = recover(recovery(100));
  ASSERT_TRUE(caught.has_value()) << caught.error().display();
  EXPECT_EQ(caught->processed_count, 1u);
  EXPECT_EQ(caught->new_cursor, 12);
}

TEST_F(EntityRecoveryTest, EventsThatDoNotFoldFailTheCallAndChangeNothing) {
  append_entities(1, 1);
  ASSERT_TRUE(store().run(store_op::RawAppend{"events", "bad", "node", "x", "ADD", "not json"}).has_value());
  const std::string before = snapshot();
  auto bad_json = recover(recovery(10));
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_NE(bad_json.error().get<DatabaseError::InvalidPayload>(), nullptr);
  EXPECT_FALSE(rebuild_now().has_value());
  EXPECT_EQ(snapshot(), before);

  ASSERT_TRUE(store().run(store_op::PruneEntityEventsAfter{"events", 1}).has_value());
  ASSERT_TRUE(store().run(store_op::RawAppend{"events", "odd", "node", "x", "Upsertish", R"({"id":"x"})"}).has_value());
  auto unsupported = rebuild_now();
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().display(), "unsupported entity event operation \"Upsertish\"");
}

TEST_F(EntityRecoveryTest, StoredRowsServeByTheirPayloadAlone) {
  append_entities(1, 2);
  ASSERT_TRUE(rebuild_now().has_value());
  // Another status and schema version: still a checkpoint; a write resets them.
  must(admin(), "UPDATE " + table("named_projections") + " SET materialization_status = 'stale', "
                "projection_schema_version = 2");
  append_entities(3, 3);
  ASSERT_TRUE(recover(recovery(10)).has_value());
  EXPECT_EQ(checkpoint()->materialization_status, "ready");
  EXPECT_EQ(checkpoint()->projection_schema_version, 1);

  // A payload that is no entity projection blocks recovery; a rebuild
  // replaces it.
  must(admin(), "UPDATE " + table("named_projections") + " SET payload_json = '{\"reducer\":\"other\"}'");
  auto blocked = recover(recovery(10));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().display(), "invalid entity event payload: projection payload is not entity_event_v1");
  ASSERT_TRUE(rebuild_now().has_value());
  EXPECT_EQ(payload_last_seq(), 3);
}

TEST_F(EntityRecoveryTest, TwoConsumersOfOneProjectionRunOneAfterTheOther) {
  append_entities(1, 3);
  std::atomic<bool> first_recovered{false};
  std::atomic<bool> second_done{false};
  std::thread first([&] {
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      auto report = uow.run(store_op::RecoverEntityProjection{recovery(10)});
      if (!report) return std::unexpected(std::move(report.error()));
      first_recovered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(second_done);
      return {};
    });
    EXPECT_TRUE(done.has_value());
  });
  while (!first_recovered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EntityRecoveryRequest other = recovery(10);
  other.consumer = "other consumer";
  auto second = recover(other);
  second_done = true;
  first.join();
  // The second compares its own cursor (0) with the payload the first wrote.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(),
            "invalid entity event payload: recovery projection cursor does not match durable replay cursor");
}

TEST(EntityRecoveryOpen, RequestsAreCheckedBeforeConnecting) {
  auto store = PostgresStore::from_dsn("host=127.0.0.1 port=1 connect_timeout=5", "s");
  ASSERT_TRUE(store.has_value());
  EntityRecoveryRequest empty_namespace = recovery(1);
  empty_namespace.namespace_name.clear();
  EntityRecoveryRequest nul_consumer = recovery(1);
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
    ASSERT_NE(result.error().get<DatabaseError::Store>(), nullptr) << text;
    EXPECT_EQ(result.error().display(), text);
  }
  EXPECT_EQ(store->pool().open_count(), 0u);
}

}  // namespace entity_recovery_test
}  // namespace marnivole
