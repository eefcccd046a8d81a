// Settling claimed index jobs: guards, leases, failures, retries and requeue.
#include <gtest/gtest.h>

#include "store-sqlite/index_jobs/test_support.h"

namespace marnivole {
namespace sqlite_index_job_settlement_test {

using sqlite_index_job_testing::IndexJobTest;
using sqlite_index_job_testing::job;
using sqlite_index_job_testing::SqliteIndexJobBench;

// The behaviour both stores share is one table (store/index_job_testing.h);
// the cases below it are this store's own.
TEST_F(IndexJobTest, SharedDoneCases) {
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_done_cases(bench);
}

TEST_F(IndexJobTest, SharedFailureCases) {
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_failure_cases(bench);
}

TEST_F(IndexJobTest, SharedBumpCases) {
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_bump_cases(bench);
}

TEST_F(IndexJobTest, SharedRequeueCases) {
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_requeue_cases(bench);
}

TEST_F(IndexJobTest, SettlementGuardsAndLeases) {
  manual.set_seconds(1000);
  enqueue(job("j"));
  const std::string token = *claim(1, 10)[0].claim_token;
  EXPECT_FALSE(store.run(store_op::MarkIndexJobDone{"j", std::string("wrong")}).value());
  EXPECT_TRUE(store.run(store_op::RenewIndexJobLease{"j", token, 20}).value());
  EXPECT_EQ(get("j").lease_until, StoreTime::seconds(1020));
  manual.set_seconds(1020);  // lease ends exactly now: renewable
  EXPECT_TRUE(store.run(store_op::RenewIndexJobLease{"j", token, 0}).value());
  manual.set_seconds(1021);  // ended before now
  EXPECT_FALSE(store.run(store_op::RenewIndexJobLease{"j", token, 10}).value());
  EXPECT_TRUE(store.run(store_op::MarkIndexJobDone{"j", std::nullopt}).value());
  EXPECT_EQ(get("j").status, "DONE");
  EXPECT_FALSE(store.run(store_op::MarkIndexJobDone{"j", std::nullopt}).value());
  enqueue(job("p", "UPSERT", std::nullopt, "ns", "other"));
  EXPECT_FALSE(store.run(store_op::MarkIndexJobDone{"p", std::nullopt}).value());  // PENDING
}

TEST_F(IndexJobTest, FailuresRetriesAndRequeue) {
  manual.set_seconds(1000);
  enqueue(job("j"));
  claim(1);
  // Errors are cut to 2000 scalar values.
  std::string long_error;
  for (int i = 0; i < 2001; ++i) long_error += i % 2 == 0 ? "\xC3\xA9" : "x";
  ASSERT_TRUE(store.run(store_op::MarkIndexJobFailed{"j", long_error, false, std::nullopt}));
  IndexJob job_now = get("j");
  EXPECT_EQ(job_now.status, "DOING");
  EXPECT_FALSE(job_now.claim_token);
  EXPECT_EQ(job_now.last_error->size(), 3000u);  // 1000 two-byte + 1000 one-byte characters
  // Retry 9 of 10 fails the job; a negative delay with retries left is due now.
  set("UPDATE index_jobs SET retry_count = 8");
  ASSERT_TRUE(store.run(store_op::BumpRetryAndRequeue{"j", "e", -5, std::nullopt}));
  EXPECT_EQ(get("j").status, "PENDING");
  EXPECT_EQ(get("j").next_run_at, StoreTime::seconds(1000));
  claim(1);
  ASSERT_TRUE(store.run(store_op::BumpRetryAndRequeue{"j", "e", 30, std::nullopt}));
  job_now = get("j");
  EXPECT_EQ(job_now.status, "FAILED");
  EXPECT_EQ(job_now.retry_count, 10);
  EXPECT_FALSE(job_now.next_run_at);

  // Requeue at the tail: behind every job, with the new payload.
  enqueue(job("k", "UPSERT", std::nullopt, "ns", "k"));
  enqueue(job("l", "UPSERT", std::nullopt, "ns", "l"));
  set("UPDATE index_jobs SET created_at = 5000 WHERE job_id = 'l'");
  const std::string token = *claim(1)[0].claim_token;  // k
  ASSERT_TRUE(store.run(store_op::RequeueIndexJobAtTail{"k", R"({"v":2})", 0, token}));
  EXPECT_EQ(get("k").created_at, StoreTime::seconds(5001));
  EXPECT_EQ(get("k").payload_json, R"({"v":2})");
  EXPECT_EQ(claim(1)[0].job_id, "l");
  // Retry into a key that has a newer pending job: the unique index refuses.
  const std::string k_token = *claim(1)[0].claim_token;
  enqueue(job("k2", "UPSERT", std::nullopt, "ns", "k"));
  auto clash = store.run(store_op::BumpRetryAndRequeue{"k", "e", 0, k_token});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is<DatabaseError::Engine>());
}

}  // namespace sqlite_index_job_settlement_test
}  // namespace marnivole
