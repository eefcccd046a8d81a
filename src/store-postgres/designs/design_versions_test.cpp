// Workflow design snapshots and deltas on the PostgreSQL store, against the
// live test server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>

#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace design_versions_test {

using pg_testing::same_error;

// The range tests compare refusals with this value through same_error; display() puts "PostgreSQL
// operation failed: " in front of the text.
const DatabaseError kTooWide = backend_error("workflow design schema version exceeds PostgreSQL INTEGER");
// A body's way of asking for a rollback.
const DatabaseError kRollback = postgres_error(DatabaseError::TransactionAborted{"test rollback"});

// The helpers go through the store's own operations, one run() each, while rows() counts over the
// admin connection and so sees what is really in the tables. A failed operation is reported with
// EXPECT, so the test carries on after it.
class DesignVersionsTest : public pg_testing::PgStoreTest {
 protected:
  // The defaults give a snapshot of schema version 1 at seq 0 with an empty JSON object, so a test
  // names only what it is about.
  void put(std::string workflow_id, std::int64_t version, std::int64_t schema_version = 1, std::int64_t seq = 0,
           std::string payload = "{}") {
    auto done = store().run(store_op::PutWorkflowDesignSnapshot{.workflow_id = std::move(workflow_id),
                                                                .version = version,
                                                                .seq = seq,
                                                                .payload_json = std::move(payload),
                                                                .schema_version = schema_version});
    // The message is evaluated only when the expectation fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(done.has_value()) << done.error().display();
  }
  // An empty return with no reported failure means the read succeeded and found no match; an
  // operation that failed also returns empty, but has already failed the test.
  std::optional<WorkflowDesignSnapshot> snapshot(std::string workflow_id, std::int64_t max_version,
                                                 std::int64_t schema_version = 1) {
    auto got = store().run(store_op::GetWorkflowDesignSnapshot{
        .workflow_id = std::move(workflow_id), .max_version = max_version, .schema_version = schema_version});
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got ? *got : std::nullopt;
  }
  // Keeps only the version, so one expectation can tell which snapshot was chosen, or that none
  // was.
  std::optional<std::int64_t> snapshot_version(std::string workflow_id, std::int64_t max_version,
                                               std::int64_t schema_version = 1) {
    auto got = snapshot(std::move(workflow_id), max_version, schema_version);
    return got ? std::optional<std::int64_t>(got->version) : std::nullopt;
  }
  // The other numbers derive from the version: delta(5) has prev_version 4 and target_seq 50.
  // Distinct values let a read-back notice two columns being swapped.
  static WorkflowDesignDeltaWrite delta(std::int64_t version, std::int64_t schema_version = 1,
                                        std::string forward = R"({"f":1})") {
    return WorkflowDesignDeltaWrite{.version = version,
                                    .prev_version = version - 1,
                                    .target_seq = version * 10,
                                    .forward_json = std::move(forward),
                                    .inverse_json = R"({"i":1})",
                                    .schema_version = schema_version};
  }
  void put_delta(std::string workflow_id, WorkflowDesignDeltaWrite write) {
    auto done = store().run(store_op::PutWorkflowDesignDelta{.workflow_id = std::move(workflow_id), .delta = write});
    EXPECT_TRUE(done.has_value()) << done.error().display();
  }
  std::optional<WorkflowDesignDelta> get_delta(std::string workflow_id, std::int64_t version,
                                               std::int64_t schema_version = 1) {
    auto got = store().run(store_op::GetWorkflowDesignDelta{
        .workflow_id = std::move(workflow_id), .version = version, .schema_version = schema_version});
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got ? *got : std::nullopt;
  }
  // Counts the whole table, over all workflows and schema versions, so the exact counts below rely
  // on a test starting with empty tables.
  std::int64_t rows(std::string_view name) { return pg_testing::scalar(admin(), "SELECT count(*) FROM " + table(name)); }
};

// ---- snapshots ---------------------------------------------------------------------

TEST_F(DesignVersionsTest, TheNewestSnapshotAtOrBelowAVersionOfOneSchemaVersion) {
  // The gaps matter: a bound of 8 must fall back to 5, 9 must match itself, and 1 lies below
  // everything stored.
  for (std::int64_t version : {2, 5, 9}) put("wf", version);
  EXPECT_EQ(snapshot_version("wf", 8), 5);
  EXPECT_EQ(snapshot_version("wf", 9), 9);
  EXPECT_EQ(snapshot_version("wf", 1), std::nullopt);
  // The largest int64 works as a bound meaning "the newest", with no overflow in the query.
  EXPECT_EQ(snapshot_version("wf", std::numeric_limits<std::int64_t>::max()), 9);

  // The schema version filters before the newest is picked: with bound 10, schema version 1 yields
  // 5 although version 7 is newer, and schema version 3 has no match at all.
  put("mixed", 5, 1);
  put("mixed", 7, 2);
  EXPECT_EQ(snapshot_version("mixed", 10, 1), 5);
  EXPECT_EQ(snapshot_version("mixed", 10, 2), 7);
  EXPECT_EQ(snapshot_version("mixed", 10, 3), std::nullopt);

  EXPECT_EQ(snapshot_version("none", 10), std::nullopt);
  EXPECT_EQ(snapshot_version("WF", 10), std::nullopt);  // ids compare exactly
  // An empty workflow id is an ordinary key, stored and found like the rest.
  put("", 1);
  EXPECT_EQ(snapshot_version("", 1), 1);
}

TEST_F(DesignVersionsTest, APutReplacesItsVersionWhateverTheSchemaVersion) {
  // Read before the put, so it is a lower bound for created_at_ms; the reading after the second
  // put is the upper bound. The test thus needs the stored time to agree with this process's
  // clock.
  auto before = unix_epoch_millis();
  put("wf", 3, 1, 10, R"({"a":1})");
  auto first = snapshot("wf", 3);
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->created_at_ms, *before);
  put("wf", 3, 1, 11, R"({"a":2})");
  const WorkflowDesignSnapshot second = *snapshot("wf", 3);
  EXPECT_EQ(second.workflow_id, "wf");
  EXPECT_EQ(second.seq, 11);
  EXPECT_EQ(second.payload_json, R"({"a":2})");
  EXPECT_GE(second.created_at_ms, first->created_at_ms);
  EXPECT_LE(second.created_at_ms, *unix_epoch_millis());
  // Two puts of version 3 leave one row, so the second overwrote seq, payload and time instead of
  // adding a row.
  EXPECT_EQ(rows("workflow_design_snapshots"), 1);

  // A row is identified by workflow and version alone. Putting version 3 under schema version 2
  // therefore takes the place of the schema version 1 row, which can no longer be read.
  put("wf", 3, 2, 12);
  EXPECT_EQ(rows("workflow_design_snapshots"), 1);
  EXPECT_EQ(snapshot("wf", 3, 1), std::nullopt);
  EXPECT_EQ(snapshot("wf", 3, 2)->seq, 12);
}

TEST_F(DesignVersionsTest, SchemaVersionsMustFitInteger) {
  // Both ends of the 32-bit range are accepted. The two rounds write the same workflow and
  // version, so the second replaces the first and each table ends with one row, which the counts
  // further down rely on.
  for (std::int64_t ok : {std::int64_t{2147483647}, std::int64_t{-2147483648LL}}) {
    put("wf", 1, ok);
    EXPECT_EQ(snapshot("wf", 1, ok)->schema_version, ok);
    put_delta("wf", delta(1, ok));
    EXPECT_EQ(get_delta("wf", 1, ok)->schema_version, ok);
  }
  // One step past either end is refused by all four operations. The reads must fail as well, not
  // report a miss, even though "wf" version 1 exists.
  for (std::int64_t wide : {std::int64_t{2147483648LL}, std::int64_t{-2147483649LL}}) {
    auto put_refused = store().run(store_op::PutWorkflowDesignSnapshot{.workflow_id = "wide", .version = 1,
                                                                       .payload_json = "{}", .schema_version = wide});
    ASSERT_FALSE(put_refused.has_value());
    EXPECT_TRUE(same_error(put_refused.error(), kTooWide));
    auto get_refused = store().run(
        store_op::GetWorkflowDesignSnapshot{.workflow_id = "wf", .max_version = 1, .schema_version = wide});
    ASSERT_FALSE(get_refused.has_value());
    EXPECT_TRUE(same_error(get_refused.error(), kTooWide));
    auto delta_refused = store().run(store_op::PutWorkflowDesignDelta{.workflow_id = "wide", .delta = delta(1, wide)});
    ASSERT_FALSE(delta_refused.has_value());
    EXPECT_TRUE(same_error(delta_refused.error(), kTooWide));
    auto delta_read_refused =
        store().run(store_op::GetWorkflowDesignDelta{.workflow_id = "wf", .version = 1, .schema_version = wide});
    ASSERT_FALSE(delta_read_refused.has_value());
    EXPECT_TRUE(same_error(delta_read_refused.error(), kTooWide));
  }
  EXPECT_EQ(kTooWide.display(), "PostgreSQL operation failed: workflow design schema version exceeds PostgreSQL INTEGER");
  // Still the single "wf" row from the accepted values: the refused puts under "wide" stored
  // nothing.
  EXPECT_EQ(rows("workflow_design_snapshots"), 1);
  EXPECT_EQ(rows("workflow_design_version_deltas"), 1);

  // A refused put inside a transaction leaves it usable.
  auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    // PostgreSQL rejects further statements in a transaction once one has failed, until a
    // rollback. The next put can succeed only if this refusal did not leave the transaction in
    // that failed state.
    auto refused = uow.run(store_op::PutWorkflowDesignSnapshot{.workflow_id = "tx", .version = 1,
                                                               .payload_json = "{}", .schema_version = 1LL << 40});
    EXPECT_FALSE(refused.has_value());
    // This result becomes the body's result, so the transaction commits in spite of the earlier
    // refusal; the read after it confirms the row.
    return uow.run(store_op::PutWorkflowDesignSnapshot{.workflow_id = "tx", .version = 1, .payload_json = "{}",
                                                       .schema_version = 1});
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(snapshot_version("tx", 1), 1);
}

// ---- deltas --------------------------------------------------------------------------

TEST_F(DesignVersionsTest, DeltasAreReadByExactVersionAndSchemaVersion) {
  put_delta("wf", delta(3));
  put_delta("wf", delta(5));
  // Version 3 is stored, but a delta read does not fall back to a lower version as a snapshot read
  // does.
  EXPECT_EQ(get_delta("wf", 4), std::nullopt);
  const WorkflowDesignDelta five = *get_delta("wf", 5);
  EXPECT_EQ(five.workflow_id, "wf");
  EXPECT_EQ(five.version, 5);
  EXPECT_EQ(five.prev_version, 4);
  EXPECT_EQ(five.target_seq, 50);
  EXPECT_EQ(five.forward_json, R"({"f":1})");
  EXPECT_EQ(five.inverse_json, R"({"i":1})");
  EXPECT_EQ(five.schema_version, 1);
  // The write carries no time, so a positive value shows that one was filled in on the way to the
  // table.
  EXPECT_GT(five.created_at_ms, 0);

  // Stored as given: a prev_version not below version, of no stored version,
  // texts that are not JSON.
  WorkflowDesignDeltaWrite odd = delta(7);
  // No version 100 is stored for this workflow, so the put succeeds only if nothing ties
  // prev_version to an existing row or to an order.
  odd.prev_version = 100;
  odd.target_seq = -1;
  odd.forward_json = "not json";
  odd.inverse_json = "";
  put_delta("wf", odd);
  const WorkflowDesignDelta seven = *get_delta("wf", 7);
  EXPECT_EQ(seven.prev_version, 100);
  EXPECT_EQ(seven.target_seq, -1);
  EXPECT_EQ(seven.forward_json, "not json");
  EXPECT_EQ(seven.inverse_json, "");
}

TEST_F(DesignVersionsTest, ADeltaPutReplacesItsVersion) {
  put_delta("wf", delta(4, 1, R"({"first":1})"));
  put_delta("wf", delta(4, 1, R"({"second":1})"));
  EXPECT_EQ(rows("workflow_design_version_deltas"), 1);
  EXPECT_EQ(get_delta("wf", 4)->forward_json, R"({"second":1})");
  // As with snapshots, the schema version is not part of a delta's identity: version 4 moves to
  // schema version 2 and a read under 1 finds nothing.
  put_delta("wf", delta(4, 2));
  EXPECT_EQ(rows("workflow_design_version_deltas"), 1);
  EXPECT_EQ(get_delta("wf", 4, 1), std::nullopt);
  EXPECT_EQ(get_delta("wf", 4, 2)->schema_version, 2);
}

// ---- clearing --------------------------------------------------------------------------

TEST_F(DesignVersionsTest, AClearRemovesOneWorkflowFromItsOwnTableOnly) {
  // Two workflows with two versions each make 4 rows in either table. The schema version follows
  // the version, so a clear that touched only one schema version would leave a row behind.
  for (const char* workflow : {"wf", "other"}) {
    for (std::int64_t version : {1, 2}) {
      put(workflow, version, version);
      put_delta(workflow, delta(version, version));
    }
  }
  // Runs one clear first in a transaction that is rolled back, then for real, then once more on
  // nothing. It expects 4 rows in its own table at the start, and untouched_rows is the count the
  // other table must keep.
  auto check = [&](const auto& clear, std::string_view own, std::string_view untouched, std::int64_t untouched_rows) {
    // Through the unit of work, then rolled back: everything stays.
    auto rolled_back = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      EXPECT_TRUE(uow.run(clear).has_value());
      // The clear itself succeeded; returning an error is what makes run_transaction roll it back.
      return std::unexpected(kRollback);
    });
    ASSERT_FALSE(rolled_back.has_value());
    EXPECT_EQ(rows(own), 4) << own;
    // Every version and schema version of the workflow goes, nothing else.
    ASSERT_TRUE(store().run(clear).has_value());
    // The 2 rows left of 4 must both belong to "other", which the query below confirms.
    EXPECT_EQ(rows(own), 2) << own;
    EXPECT_EQ(rows(untouched), untouched_rows) << own;
    EXPECT_EQ(pg_testing::scalar(admin(), "SELECT count(*) FROM " + table(own) + " WHERE workflow_id='other'"), 2);
    ASSERT_TRUE(store().run(clear).has_value());  // nothing left to clear
  };
  check(store_op::ClearWorkflowDesignSnapshots{.workflow_id = "wf"}, "workflow_design_snapshots",
        "workflow_design_version_deltas", 4);
  // The order of the two checks counts: the first has already cut the snapshots from 4 to 2, so 2
  // is what must stay untouched here.
  check(store_op::ClearWorkflowDesignDeltas{.workflow_id = "wf"}, "workflow_design_version_deltas",
        "workflow_design_snapshots", 2);
}

// The design lock holds off changes of the same design only (the schema in
// its key keeps parallel tests apart).
store_op::Lock design_lock(std::string workflow_id) {
  return store_op::Lock{.scope = StoreLockScope::kWorkflowDesign, .key = std::move(workflow_id)};
}

TEST_F(DesignVersionsTest, TheDesignLockSerialisesOneDesignOnly) {
  // The two promises fix the order: held tells the test that the first transaction has the lock,
  // and release lets that transaction end.
  std::promise<void> held;
  std::promise<void> release;
  // A thread of its own is needed: a deferred task would not start until get(), and the wait on
  // held below would never return.
  std::future<DatabaseResult<void>> first = std::async(std::launch::async, [&] {
    return store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      if (auto locked = uow.run(design_lock("wf1")); !locked) return locked;
      held.set_value();
      // The lock lasts as long as its transaction, so waiting inside the body keeps "wf1" locked
      // while the test tries the others.
      release.get_future().wait();
      return {};
    });
  });
  held.get_future().wait();

  // Runs on the test's own thread while "wf1" is still held. Were the two designs to share a lock,
  // this call would wait for a release that comes only later.
  auto other_design = store().run_transaction([](PostgresUnitOfWork& uow) { return uow.run(design_lock("wf2")); });
  EXPECT_TRUE(other_design.has_value());

  std::future<DatabaseResult<void>> second = std::async(std::launch::async, [&] {
    return store().run_transaction([](PostgresUnitOfWork& uow) { return uow.run(design_lock("wf1")); });
  });
  // A timeout means the second transaction is still waiting for "wf1" after 300 ms; without the
  // lock it would normally have finished by then.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Must come before first.get(), which would otherwise wait forever. The first transaction then
  // ends, its lock goes, and the second can finish.
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
}

}  // namespace design_versions_test
}  // namespace marnivole
