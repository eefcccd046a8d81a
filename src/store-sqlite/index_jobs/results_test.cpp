// Accepted index-job results and applied fingerprints.
#include <gtest/gtest.h>

#include "contracts/sha_digest.h"

#include "store-sqlite/index_jobs/test_support.h"

namespace marnivole {
namespace sqlite_index_job_results_test {

using sqlite_index_job_testing::IndexJobTest;
using sqlite_index_job_testing::job;
using sqlite_index_job_testing::SqliteIndexJobBench;

// The behaviour both stores share is one table (store/index_job_testing.h);
// the cases below it are this store's own.
TEST_F(IndexJobTest, SharedRenewalCases) {
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_renewal_cases(bench);
}

TEST_F(IndexJobTest, SharedResultCases) {
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_result_cases(bench);
}

TEST_F(IndexJobTest, SharedFingerprintCases) {
  SqliteIndexJobBench bench(*this);
  testing::run_index_job_fingerprint_cases(bench);
}

TEST_F(IndexJobTest, ResultsAndFingerprints) {
  manual.set_seconds(1000);
  enqueue(job("j"));
  const std::string token = *claim(1, 10)[0].claim_token;
  const std::string result = R"({"vectors":3})";
  const std::string digest = sha256_hex(result);
  auto accept = [&](std::string job_id, std::string tok, std::string json, std::string sha) {
    return store.run(store_op::AcceptIndexJobResult{std::move(job_id), std::move(tok), std::move(json), std::move(sha)});
  };
  // A digest that is not the result's: refused before any statement.
  auto wrong = accept("j", token, result, "ab");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "transaction aborted: result_sha256 does not match result_json");
  EXPECT_EQ(accept("j", "other", result, digest).value().status, "rejected");
  EXPECT_EQ(accept("nope", token, result, digest).value().status, "rejected");
  manual.set_seconds(1010);  // lease ends exactly now
  auto accepted = accept("j", token, result, digest).value();
  EXPECT_EQ(accepted, (AcceptedIndexJobResult{"accepted", result, digest, StoreTime::seconds(1010)}));
  const std::string other = R"({"vectors":4})";
  auto existing = accept("j", token, other, sha256_hex(other)).value();
  EXPECT_EQ(existing, (AcceptedIndexJobResult{"existing", result, digest, StoreTime::seconds(1010)}));
  EXPECT_EQ(store.run(store_op::GetIndexJobResult{"j"}).value(), existing);
  EXPECT_FALSE(store.run(store_op::GetIndexJobResult{"nope"}).value());

  ASSERT_TRUE(store.run(store_op::SetIndexAppliedFingerprint{"ns", "doc:d1:vec", "fp1", "j"}));
  ASSERT_TRUE(store.run(store_op::SetIndexAppliedFingerprint{"ns", "doc:d1:vec", "fp2", std::nullopt}));
  EXPECT_EQ(store.run(store_op::GetIndexAppliedFingerprint{"ns", "doc:d1:vec"}).value(), "fp2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_applied_state WHERE last_job_id IS NULL"), 1);
  EXPECT_FALSE(store.run(store_op::GetIndexAppliedFingerprint{"other", "doc:d1:vec"}).value());
  // Recorded without a fingerprint: reads as absent.
  ASSERT_TRUE(store.run(store_op::SetIndexAppliedFingerprint{"ns", "k2", std::nullopt, std::nullopt}));
  EXPECT_FALSE(store.run(store_op::GetIndexAppliedFingerprint{"ns", "k2"}).value());
}

}  // namespace sqlite_index_job_results_test
}  // namespace marnivole
