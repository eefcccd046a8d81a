// Test support for the index-job queue of the PostgreSQL store: a fixture
// over a store on its own schema with short forms of the queue operations
// and direct reads and writes of the job rows (by the test's own
// connection), and the bench the shared index-job cases run on. Included by
// tests only.
#ifndef MARNIVOLE_STORE_POSTGRES_INDEX_JOBS_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_POSTGRES_INDEX_JOBS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "store-postgres/core/test_support.h"
#include "store-postgres/index_jobs/row.h"
#include "store/index_job_testing.h"
#include "store/run_control_testing.h"

namespace marnivole::pg_testing {

// The shared index-job cases on a test schema: statements through the admin
// connection, times of the server's NOW() (creation times from 2020-01-01).
class PostgresIndexJobBench final : public testing::IndexJobBench {
 public:
  using Table = std::function<std::string(std::string_view)>;
  PostgresIndexJobBench(PostgresStore& store, PgConnection& admin, Table table)
      : store_(store), admin_(admin), table_(std::move(table)) {}
  DatabaseStore& store() override { return store_; }
  void sql(std::string_view statement) override { must(admin_, testing::spell_tables(statement, table_)); }
  void lease(std::string_view job_id, testing::TestLease lease) override {
    const char* until = lease == testing::TestLease::kLive     ? "NOW()+interval '1 hour'"
                        : lease == testing::TestLease::kRanOut ? "NOW()-interval '1 second'"
                                                              : "NULL";
    must(admin_, "UPDATE " + table_("index_jobs") + " SET lease_until=" + until + " WHERE job_id=$1",
         {PgParam::text(job_id)});
  }
  void due_later(std::string_view job_id) override {
    must(admin_, "UPDATE " + table_("index_jobs") + " SET next_run_at=NOW()+interval '1 hour' WHERE job_id=$1",
         {PgParam::text(job_id)});
  }
  void created(std::string_view job_id, std::int64_t rank) override {
    must(admin_,
         "UPDATE " + table_("index_jobs") +
             " SET created_at='2020-01-01 00:00:00+00'::timestamptz + $2 * interval '1 second' WHERE job_id=$1",
         {PgParam::text(job_id), PgParam::int8(rank)});
  }
  bool time_in_store_form(const StoreTime& time) override { return time.if_text() != nullptr; }
  std::string engine_error_prefix() override { return "PostgreSQL operation failed: "; }
  std::optional<std::string> applied_job_id(std::string_view namespace_name, std::string_view key) override {
    auto found = admin_.query_one("SELECT last_job_id FROM " + table_("index_applied_state") +
                                      " WHERE namespace=$1 AND coalesce_key=$2",
                                  {PgParam::text(namespace_name), PgParam::text(key)});
    EXPECT_TRUE(found.has_value()) << found.error().display();
    if (!found) return std::nullopt;
    auto text = found->row(0).optional_text(0);
    return text && *text ? std::optional<std::string>(std::string(**text)) : std::nullopt;
  }

 private:
  PostgresStore& store_;
  PgConnection& admin_;
  Table table_;
};

class IndexJobTest : public PgStoreTest {
 protected:
  // The bench of the shared index-job cases on this test's schema.
  PostgresIndexJobBench bench() {
    return PostgresIndexJobBench(store(), admin(), [this](std::string_view name) { return table(name); });
  }

  static NewIndexJob new_job(std::string job_id, std::string entity_id = "e1", std::string ns = "default") {
    return testing::index_test_job(std::move(job_id), std::move(entity_id), std::move(ns));
  }

  // Enqueues through the store form; the stored job id.
  std::string enqueue(const NewIndexJob& job) {
    auto id = store().run(store_op::EnqueueIndexJob{.job = job});
    EXPECT_TRUE(id.has_value()) << id.error().display();
    return id ? *id : std::string();
  }
  std::string enqueue(std::string job_id, std::string entity_id = "e1", std::string ns = "default") {
    return enqueue(new_job(std::move(job_id), std::move(entity_id), std::move(ns)));
  }

  std::vector<IndexJob> claim(std::uint64_t limit, std::int64_t lease_seconds = 60,
                              std::optional<std::string> ns = "default") {
    auto jobs = store().run(
        store_op::ClaimIndexJobs{.limit = limit, .lease_seconds = lease_seconds, .namespace_name = std::move(ns)});
    EXPECT_TRUE(jobs.has_value()) << jobs.error().display();
    return jobs ? std::move(*jobs) : std::vector<IndexJob>();
  }

  // Enqueues one job in a namespace of its own ("ns-" job_id) and claims
  // it; the claimed record.
  IndexJob claimed(std::string job_id, std::string entity_id = "e1", std::int64_t lease_seconds = 60) {
    const std::string ns = "ns-" + job_id;
    enqueue(job_id, std::move(entity_id), ns);
    auto jobs = claim(1, lease_seconds, ns);
    EXPECT_TRUE(jobs.size() == 1 && jobs[0].job_id == job_id) << job_id;
    return jobs.size() == 1 ? jobs[0] : IndexJob();
  }

  static std::vector<std::string> ids(const std::vector<IndexJob>& jobs) {
    std::vector<std::string> out;
    for (const IndexJob& job : jobs) out.push_back(job.job_id);
    return out;
  }

  // The job as stored, read by the test's connection.
  std::optional<IndexJob> stored(std::string_view job_id) {
    auto rows = admin().query_opt("SELECT " + index_job_columns() + " FROM " + jobs() + " WHERE job_id=$1",
                                  {PgParam::text(job_id)});
    EXPECT_TRUE(rows.has_value()) << rows.error().display();
    if (!rows || rows->empty()) return std::nullopt;
    auto job = index_job_from_row(rows->row(0));
    EXPECT_TRUE(job.has_value()) << job.error().display();
    return job ? std::optional<IndexJob>(std::move(*job)) : std::nullopt;
  }

  // Runs a statement on the test's connection; "{}" is the job table.
  void sql(std::string_view pattern, std::initializer_list<PgParam> params = {}) {
    must(admin(), compose_sql(pattern, {jobs()}), params);
  }
  // The bigint of a one-row query on the test's connection; "{}" is the job table.
  std::int64_t count(std::string_view pattern, std::initializer_list<PgParam> params = {}) {
    return scalar(admin(), compose_sql(pattern, {jobs()}), params);
  }
  // True when the one-row boolean query holds on conn; "{}" is the job table.
  bool holds(PgConnection& conn, std::string_view pattern, std::initializer_list<PgParam> params = {}) {
    auto rows = conn.query_one(compose_sql(pattern, {jobs()}), params);
    EXPECT_TRUE(rows.has_value()) << pattern << ": " << rows.error().display();
    if (!rows) return false;
    auto value = rows->row(0).boolean(0);
    EXPECT_TRUE(value.has_value()) << value.error().display();
    return value && *value;
  }

  // Waits until a statement naming this test's schema waits on a lock.
  bool statement_waits_on_lock() {
    for (int i = 0; i < 2500; ++i) {
      if (scalar(admin(),
                 "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND position($1 in query) > 0",
                 {PgParam::text(schema_)}) > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::string jobs() const { return table("index_jobs"); }
};

// A body's way of asking for a rollback.
inline DatabaseError rollback_please() { return postgres_error(DatabaseError::TransactionAborted{"test rollback"}); }

}  // namespace marnivole::pg_testing

#endif  // MARNIVOLE_STORE_POSTGRES_INDEX_JOBS_TEST_SUPPORT_H_
