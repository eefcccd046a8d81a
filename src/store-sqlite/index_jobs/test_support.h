// Test support of the SQLite index-job tests: a job builder and a fixture
// with short forms of enqueue, claim and read. Included by tests only.
#ifndef MARNIVOLE_STORE_SQLITE_INDEX_JOBS_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_SQLITE_INDEX_JOBS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store-sqlite/core/test_support.h"

namespace marnivole::sqlite_index_job_testing {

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
  std::vector<IndexJob> claim(std::uint64_t limit, std::int64_t lease = 60) {
    store_op::ClaimIndexJobs op;
    op.limit = limit;
    op.lease_seconds = lease;
    op.namespace_name = "ns";
    return store.run(op).value();
  }
  IndexJob get(const std::string& id) {
    store_op::ListIndexJobs op;
    op.namespace_name.reset();
    const auto jobs = store.run(op).value();
    for (const auto& j : jobs) {
      if (j.job_id == id) return j;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  void set(const std::string& sql) { ASSERT_TRUE(raw()->execute_batch(sql.c_str())); }
};

}  // namespace marnivole::sqlite_index_job_testing

#endif  // MARNIVOLE_STORE_SQLITE_INDEX_JOBS_TEST_SUPPORT_H_
