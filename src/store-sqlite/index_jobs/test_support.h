// Test support of the SQLite index-job tests: a job builder, a fixture with
// short forms of enqueue, claim and read, and the bench the shared index-job
// cases run on. Included by tests only.
#ifndef MARNIVOLE_STORE_SQLITE_INDEX_JOBS_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_SQLITE_INDEX_JOBS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store-sqlite/core/test_support.h"
#include "store/index_job_testing.h"
#include "store/run_control_testing.h"

namespace marnivole::sqlite_index_job_testing {

// The defaults give jobs that share one namespace and entity, so a test that needs independent
// jobs passes another entity, as the settlement tests do with "k" and "l".
inline NewIndexJob job(std::string id, std::string op = "UPSERT", std::optional<std::string> payload = std::nullopt,
                       std::string ns = "ns", std::string entity = "d1") {
  NewIndexJob j;
  j.job_id = std::move(id);
  j.namespace_name = std::move(ns);
  j.entity_kind = "doc";
  j.entity_id = std::move(entity);
  j.index_kind = "vec";
  j.op = std::move(op);
  j.payload_json = std::move(payload);
  return j;
}

struct IndexJobTest : testing::StoreFixture {
  std::string enqueue(NewIndexJob j) { return store.run(store_op::EnqueueIndexJob{std::move(j)}).value(); }
  // The namespace is fixed to "ns", the default of the job builder, and the lease runs 60 seconds
  // unless the test gives another.
  std::vector<IndexJob> claim(std::uint64_t limit, std::int64_t lease = 60) {
    store_op::ClaimIndexJobs op;
    op.limit = limit;
    op.lease_seconds = lease;
    op.namespace_name = "ns";
    return store.run(op).value();
  }
  IndexJob get(const std::string& id) {
    store_op::ListIndexJobs op;
    // Clearing the namespace keeps the listing from being tied to one namespace; the id is then
    // matched in memory.
    op.namespace_name.reset();
    const auto jobs = store.run(op).value();
    for (const auto& j : jobs) {
      if (j.job_id == id) return j;
    }
    // A missing job fails the test without stopping it; the empty job returned lets the caller's
    // later checks run.
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  // The assertion returns from this helper only, so after a failed statement the test is marked
  // failed but its body goes on.
  void set(const std::string& sql) { ASSERT_TRUE(raw()->execute_batch(sql.c_str())); }
};

// The shared index-job cases on this file: statements through a plain
// connection, times in seconds of the fixture's clock (creation times from
// second 1,000,000).
struct SqliteIndexJobBench final : testing::IndexJobBench {
  explicit SqliteIndexJobBench(IndexJobTest& test) : test(test) {}
  DatabaseStore& store() override { return test.store; }
  void sql(std::string_view statement) override {
    test.set(testing::spell_tables(statement, [](std::string_view name) { return std::string(name); }));
  }
  void lease(std::string_view job_id, testing::TestLease lease) override {
    // Stays empty for a lease that is neither live nor run out, which stores NULL. At clock second
    // 1000 a live lease ends at 4600 and a run-out one at 999, one second before now.
    std::optional<std::int64_t> until;
    if (lease == testing::TestLease::kLive) until = now_seconds() + 3600;
    if (lease == testing::TestLease::kRanOut) until = now_seconds() - 1;
    ASSERT_TRUE(test.raw()->execute("UPDATE index_jobs SET lease_until=?1 WHERE job_id=?2", until,
                                    std::string(job_id)));
  }
  void due_later(std::string_view job_id) override {
    ASSERT_TRUE(test.raw()->execute("UPDATE index_jobs SET next_run_at=?1 WHERE job_id=?2", now_seconds() + 3600,
                                    std::string(job_id)));
  }
  void created(std::string_view job_id, std::int64_t rank) override {
    ASSERT_TRUE(test.raw()->execute("UPDATE index_jobs SET created_at=?1 WHERE job_id=?2", 1'000'000 + rank,
                                    std::string(job_id)));
  }
  bool time_in_store_form(const StoreTime& time) override { return time.is_seconds(); }
  std::string engine_error_prefix() override { return "SQLite operation failed: "; }
  std::optional<std::string> applied_job_id(std::string_view namespace_name, std::string_view key) override {
    auto conn = test.raw();
    auto stmt = conn->prepare("SELECT last_job_id FROM index_applied_state WHERE namespace=?1 AND coalesce_key=?2");
    // The streamed error is evaluated only when the check fails, so error() is not called on a
    // good statement.
    EXPECT_TRUE(stmt) << stmt.error().display();
    // Binding has to come before the step, and an engine error from the step counts as no row.
    if (!stmt || !stmt->bind(std::string(namespace_name), std::string(key)) || !stmt->step().value_or(false)) {
      ADD_FAILURE() << "no applied state of " << namespace_name << " " << key;
      return std::nullopt;
    }
    // A NULL last_job_id gives nullopt without a test failure, which tells it apart from a missing
    // row.
    return stmt->optional_text(0).value();
  }
  std::int64_t now_seconds() { return test.manual.clock().unix_epoch_seconds().value(); }
  // Borrowed: store, clock and connections are reached through it, so the bench must not outlive
  // the fixture.
  IndexJobTest& test;
};

}  // namespace marnivole::sqlite_index_job_testing

#endif  // MARNIVOLE_STORE_SQLITE_INDEX_JOBS_TEST_SUPPORT_H_
