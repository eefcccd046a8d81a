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

// A lease ending exactly now still accepts; the acceptance time is the
// clock's second (the guards, the digest and the fingerprints are the shared
// result cases).
TEST_F(IndexJobTest, AcceptanceAtTheLeasesLastSecond) {
  manual.set_seconds(1000);
  enqueue(job("j"));
  const std::string token = *claim(1, 10)[0].claim_token;
  const std::string result = R"({"vectors":3})";
  const std::string digest = sha256_hex(result);
  auto accept = [&](std::string json, std::string sha) {
    return store.run(store_op::AcceptIndexJobResult{"j", token, std::move(json), std::move(sha)});
  };
  manual.set_seconds(1010);  // lease ends exactly now
  auto accepted = accept(result, digest).value();
  EXPECT_EQ(accepted, (AcceptedIndexJobResult{"accepted", result, digest, StoreTime::seconds(1010)}));
  manual.set_seconds(1011);
  const std::string other = R"({"vectors":4})";
  auto existing = accept(other, sha256_hex(other)).value();
  EXPECT_EQ(existing, (AcceptedIndexJobResult{"existing", result, digest, StoreTime::seconds(1010)}));
  EXPECT_EQ(store.run(store_op::GetIndexJobResult{"j"}).value(), existing);
}

}  // namespace sqlite_index_job_results_test
}  // namespace marnivole
