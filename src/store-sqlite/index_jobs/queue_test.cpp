// The index-job queue: enqueue, claims and tokens.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store-sqlite/index_jobs/test_support.h"

namespace marnivole {
namespace sqlite_index_jobs_test {

using sqlite_index_job_testing::IndexJobTest;
using sqlite_index_job_testing::job;
using sqlite_index_job_testing::SqliteIndexJobBench;

// The behaviour both stores share is one table (store/index_job_testing.h);
// the cases below it are this store's own.
TEST_F(IndexJobTest, SharedEnqueueCases) {
  // The shared cases reach the store only through the bench, which is built on this test's
  // fixture.
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_enqueue_cases(bench);
}

TEST_F(IndexJobTest, SharedOpFoldCases) {
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_op_fold_cases(bench);
}

TEST_F(IndexJobTest, SharedListingCases) {
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_listing_cases(bench);
}

TEST_F(IndexJobTest, SharedClaimCases) {
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_claim_cases(bench);
}

// A taken id without a pending job of its key inserts nothing and answers
// the id (the coalescing itself is the shared enqueue cases).
TEST_F(IndexJobTest, ATakenIdWithoutAPendingJobOfItsKeyChangesNothing) {
  manual.set_seconds(100);
  EXPECT_EQ(enqueue(job("j1")), "j1");
  // The claim moves j1 to DOING, so the checks below also show that the second enqueue does not
  // put it back to PENDING.
  ASSERT_EQ(claim(1).size(), 1u);
  // Entity d9 makes this a different job under the taken id. INSERT OR IGNORE drops it, so j1
  // keeps entity d1.
  EXPECT_EQ(enqueue(job("j1", "UPSERT", std::nullopt, "ns", "d9")), "j1");
  EXPECT_EQ(get("j1").entity_id, "d1");
  EXPECT_EQ(get("j1").status, "DOING");
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs"), 1);
}

TEST_F(IndexJobTest, ClaimDueJobsAndTokens) {
  manual.set_seconds(1000);
  // Each job has its own entity id; jobs with the same coalesce key would fold into one pending
  // row.
  for (const char* id : {"a", "b", "c", "d", "e"}) enqueue(job(id, "UPSERT", std::nullopt, "ns", id));
  set("UPDATE index_jobs SET next_run_at = 1000 WHERE job_id = 'a';"
      "UPDATE index_jobs SET next_run_at = 1001 WHERE job_id = 'b';"
      "UPDATE index_jobs SET status = 'DOING', lease_until = 1000 WHERE job_id = 'c';"
      "UPDATE index_jobs SET status = 'DOING', lease_until = 999 WHERE job_id = 'd';"
      "UPDATE index_jobs SET status = 'DONE' WHERE job_id = 'e';");
  EXPECT_TRUE(claim(0).empty());
  // At time 1000, a is due because next_run_at 1000 <= 1000, while b at 1001 is not. A lease must
  // be strictly past, so d with 999 is claimable and c with 1000 is not. The finished job e is
  // never a candidate.
  auto claimed = claim(10, 30);
  std::set<std::string> ids;
  for (const auto& j : claimed) ids.insert(j.job_id);
  EXPECT_EQ(ids, (std::set<std::string>{"a", "d"}));
  ASSERT_EQ(claimed.size(), 2u);
  // The token belongs to the claim call, so jobs claimed together share it.
  EXPECT_EQ(claimed[0].claim_token, claimed[1].claim_token);
  const std::string token = claimed[0].claim_token.value_or("");
  EXPECT_EQ(token.size(), 7u + 32u);
  EXPECT_TRUE(token.starts_with("sqlite-"));
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  // The lease ends at the claim time plus the requested seconds: 1000 + 30.
  EXPECT_EQ(claimed[0].lease_until, StoreTime::seconds(1030));
  EXPECT_EQ(claimed[0].status, "DOING");
  // A second later: b is due and c's lease has run out. Another token.
  manual.set_seconds(1001);
  // Now b passes with 1001 <= 1001 and c with 1000 < 1001, while a and d stay out because their
  // leases run to 1030.
  auto second = claim(10);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ((std::set<std::string>{second[0].job_id, second[1].job_id}), (std::set<std::string>{"b", "c"}));
  EXPECT_NE(second[0].claim_token, claimed[0].claim_token);
}

// Pending jobs and expired leases are read apart (through the status index)
// and merged in one order; finished jobs and other namespaces stay out.
TEST_F(IndexJobTest, ClaimMergesPendingAndExpiredInCreationOrder) {
  manual.set_seconds(1000);
  for (const char* id : {"old", "mid", "new", "other"}) {
    enqueue(job(id, "UPSERT", std::nullopt, std::string(id) == "other" ? "elsewhere" : "ns", id));
  }
  set("UPDATE index_jobs SET created_at = 1 WHERE job_id = 'mid';"
      "UPDATE index_jobs SET created_at = 2, status = 'DOING', lease_until = 10 WHERE job_id = 'old';"
      "UPDATE index_jobs SET created_at = 0 WHERE job_id = 'other';"
      "UPDATE index_jobs SET created_at = 3 WHERE job_id = 'new';");
  // These jobs are marked DONE with created_at 0, ahead of every job in ns that can be claimed, so
  // they would come first if the claim did not filter by status.
  for (int i = 0; i < 50; ++i) {
    enqueue(job("done" + std::to_string(i), "UPSERT", std::nullopt, "ns", "x" + std::to_string(i)));
  }
  set("UPDATE index_jobs SET status = 'DONE', created_at = 0 WHERE job_id LIKE 'done%';");
  std::vector<std::string> order;
  // Claiming one job at a time makes the order visible, since SQLite does not promise an order for
  // RETURNING rows. The creation times 1, 2 and 3 give mid, old, new, with old taken through its
  // expired lease, and the fourth claim finds nothing.
  for (int i = 0; i < 4; ++i) {
    for (const IndexJob& j : claim(1)) order.push_back(j.job_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"mid", "old", "new"}));
  store_op::ClaimIndexJobs everywhere;
  everywhere.limit = 5;
  everywhere.lease_seconds = 60;
  // Without a namespace the claim covers the whole table. The three jobs of ns are under lease by
  // now, so only the one from elsewhere is left.
  everywhere.namespace_name.reset();
  const auto rest = store.run(everywhere).value();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].job_id, "other");
}

TEST_F(IndexJobTest, TwoThreadsClaimDisjointJobsWithDistinctTokens) {
  manual.set_seconds(1000);
  for (int i = 0; i < 30; ++i) enqueue(job("j" + std::to_string(i), "UPSERT", std::nullopt, "ns", std::to_string(i)));
  // The second thread gets its own store handle, so the two claimers compete in the database and
  // not on one shared object.
  SqliteStore second = open_store();
  // Each thread appends only to its own vector, and both are read after the joins, so no lock is
  // needed.
  std::vector<IndexJob> got[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      SqliteStore& handle = t == 0 ? store : second;
      for (;;) {
        store_op::ClaimIndexJobs op;
        op.limit = 2;
        op.namespace_name = "ns";
        auto claimed = handle.run(op);
        // A failed ASSERT returns from the lambda only, which ends this thread's loop and still
        // lets the join finish.
        ASSERT_TRUE(claimed) << claimed.error().display();
        if (claimed->empty()) return;
        for (auto& j : *claimed) got[t].push_back(std::move(j));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> ids, tokens[2];
  for (int t = 0; t < 2; ++t) {
    for (const auto& j : got[t]) {
      // The insert reports false for an id already seen, which would mean that a job was claimed
      // twice.
      EXPECT_TRUE(ids.insert(j.job_id).second) << j.job_id;
      tokens[t].insert(*j.claim_token);
    }
  }
  // All 30 jobs were claimed, however they were split between the threads.
  EXPECT_EQ(ids.size(), 30u);
  for (const auto& token : tokens[0]) EXPECT_FALSE(tokens[1].contains(token));
}

}  // namespace sqlite_index_jobs_test
}  // namespace marnivole
