#include <gtest/gtest.h>

#include "json/json_reader.h"
#include "store-sqlite/core/test_support.h"
#include "store/entity_projection.h"
#include "store/entity_recovery_testing.h"

namespace marnivole {
namespace sqlite_entity_recovery_test {

struct RecoveryTest : testing::StoreFixture {
  std::int64_t manual_ms = 1'700'000'000'000;
  void append(std::string ns, int i, std::string op = "UPSERT") {
    const std::string id = "d" + std::to_string(i);
    ASSERT_TRUE(store.run(store_op::RawAppend{ns, "e" + std::to_string(i), "doc", id, op,
                                              R"({"entity":{"id":")" + id + R"("}})"}));
  }
  EntityRecoveryRequest request(std::uint64_t batch = 2, bool abort = false) {
    return EntityRecoveryRequest{"n", "c", "proj", "k", batch, abort};
  }
  DatabaseResult<EntityRecoveryReport> recover(EntityRecoveryRequest r) {
    return store.run(store_op::RecoverEntityProjection{std::move(r)});
  }
  DatabaseResult<EntityRecoveryReport> rebuild(bool abort = false) {
    return store.run(store_op::RebuildEntityProjection{EntityRebuildRequest{"n", "c", "proj", "k", abort}});
  }
  std::int64_t cursor() { return store.run(store_op::CursorGet{"n", "c"}).value().last_seq; }
  std::optional<NamedProjection> stored() { return store.run(store_op::GetNamedProjection{"proj", "k"}).value(); }
};

TEST_F(RecoveryTest, BatchesThroughABacklog) {
  for (int i = 1; i <= 3; ++i) append("n", i);
  struct Expect {
    std::uint64_t processed;
    std::int64_t prior, next;
    bool caught_up;
  };
  const Expect rounds[] = {{2, 0, 2, false}, {1, 2, 3, true}, {0, 3, 3, true}};
  for (const Expect& e : rounds) {
    manual.set_ms(manual_ms += 1000);
    auto report = recover(request());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->processed_count, e.processed);
    EXPECT_EQ(report->prior_cursor, e.prior);
    EXPECT_EQ(report->new_cursor, e.next);
    EXPECT_EQ(report->latest_authoritative_seq, 3);
    EXPECT_EQ(report->caught_up, e.caught_up);
    EXPECT_EQ(cursor(), e.next);
    auto projection = stored();
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->last_authoritative_seq, 3);
    EXPECT_EQ(projection->last_materialized_seq, e.next);
    // The report describes the stored projection.
    const EntityProjection folded = EntityProjection::from_payload(&projection->payload).value();
    EXPECT_EQ(folded.last_seq, e.next);
    EXPECT_EQ(report->canonical_payload, folded.canonical_payload());
    EXPECT_EQ(report->digest, folded.digest());
    if (e.processed == 0) {
      EXPECT_EQ(projection->updated_at_ms, manual_ms - 1000);  // nothing written
    }
  }
}

TEST_F(RecoveryTest, EmptyNamespaceWritesTheEmptyProjection) {
  auto report = recover(request());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->caught_up);
  auto projection = stored();
  ASSERT_TRUE(projection);
  EXPECT_EQ(projection->last_authoritative_seq, 0);
  EXPECT_EQ(projection->projection_schema_version, 1);
  EXPECT_EQ(projection->materialization_status, "ready");
  EXPECT_EQ(projection->payload, EntityProjection{}.payload());
  EXPECT_EQ(count("SELECT COUNT(*) FROM replay_cursors WHERE last_seq = 0"), 1);
}

// The refusals and aborts that change nothing: the shared table.
TEST_F(RecoveryTest, SharedRefusalCases) { testing::run_entity_refusal_cases(store); }

TEST_F(RecoveryTest, RebuildFoldsFromScratchAndSetsTheCursorBack) {
  for (int i = 1; i <= 4; ++i) append("n", i);
  ASSERT_TRUE(store.run(store_op::LegacyCursorSet{"n", "c", 10}));
  // A stored payload recover would refuse is overwritten.
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{
      "proj", "k", NamedProjectionWrite{parse_json(R"({"reducer":"other"})").value().as_object(), 0, 0, 1, "x"}}));
  auto report = rebuild();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->prior_cursor, 10);
  EXPECT_EQ(report->new_cursor, 4);
  EXPECT_EQ(report->processed_count, 4u);
  EXPECT_TRUE(report->caught_up);
  EXPECT_EQ(stored()->last_materialized_seq, 4);
  EXPECT_EQ(cursor(), 4);
  // Recover continues from there.
  append("n", 5);
  EXPECT_EQ(recover(request()).value().new_cursor, 5);
}

TEST_F(RecoveryTest, PrunedLogBelowTheCursorIsCaughtUp) {
  for (int i = 1; i <= 3; ++i) append("n", i);
  ASSERT_TRUE(recover(request(10)));
  ASSERT_TRUE(store.run(store_op::PruneEntityEventsAfter{"n", 1}));
  auto report = recover(request());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->processed_count, 0u);
  EXPECT_TRUE(report->caught_up);
  EXPECT_EQ(cursor(), 3);
}

TEST_F(RecoveryTest, BadEventsEndTheCall) {
  ASSERT_TRUE(store.run(store_op::RawAppend{"n", "e1", "doc", "d1", "UPSERT", "not json"}));
  EXPECT_TRUE(recover(request()).error().is<DatabaseError::InvalidPayload>());
  ASSERT_TRUE(store.run(store_op::RawAppend{"m", "e2", "doc", "d1", "FROB", "{}"}));
  auto unsupported = store.run(store_op::RebuildEntityProjection{EntityRebuildRequest{"m", "c", "p", "k", false}});
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().is<DatabaseError::Store>());
}

}  // namespace sqlite_entity_recovery_test
}  // namespace marnivole
