// Lease renewal, write-once results and applied fingerprints of index jobs
// on the PostgreSQL store, against the live test server.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "contracts/sha_digest.h"
#include "store-postgres/index_jobs/test_support.h"

namespace marnivole {
namespace index_job_results_test {

// A database error in a helper fails an expectation and is then replaced by a plain value. The
// helpers return values, which rules out ASSERT macros in them.
class IndexJobResultsTest : public pg_testing::IndexJobTest {
 protected:
  // False also stands for a database error, but that has already failed the test.
  bool renew(std::string job_id, std::string token, std::int64_t seconds = 60) {
    auto renewed = store().run(
        store_op::RenewIndexJobLease{.job_id = std::move(job_id), .claim_token = std::move(token), .lease_seconds = seconds});
    EXPECT_TRUE(renewed.has_value()) << renewed.error().display();
    return renewed && *renewed;
  }
  // The digest is computed from the same text that is offered, so the digest check of
  // AcceptIndexJobResult passes and the answer depends on the stored result, status, token and
  // lease.
  AcceptedIndexJobResult accept(std::string job_id, std::string token, std::string result = R"({"ok":true})") {
    const std::string digest = sha256_hex(result);
    auto answer = store().run(store_op::AcceptIndexJobResult{
        .job_id = std::move(job_id), .claim_token = std::move(token), .result_json = result, .result_sha256 = digest});
    EXPECT_TRUE(answer.has_value()) << answer.error().display();
    return answer ? *answer : AcceptedIndexJobResult{};
  }
  std::optional<AcceptedIndexJobResult> result(std::string job_id) {
    auto answer = store().run(store_op::GetIndexJobResult{.job_id = std::move(job_id)});
    EXPECT_TRUE(answer.has_value()) << answer.error().display();
    return answer ? *answer : std::nullopt;
  }
};

// Compared as a whole value, so a rejection that carried a result, digest or time would not equal
// it.
const AcceptedIndexJobResult kRejected{"rejected", std::nullopt, std::nullopt, std::nullopt};

// The behaviour both stores share is one table (store/index_job_testing.h);
// the cases below it are this store's own.
TEST_F(IndexJobResultsTest, SharedRenewalCases) {
  // The call needs this->: the new local is already in scope in its own initializer and would hide
  // the member function bench().
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_renewal_cases(bench);
}

TEST_F(IndexJobResultsTest, SharedResultCases) {
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_result_cases(bench);
}

TEST_F(IndexJobResultsTest, SharedFingerprintCases) {
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_fingerprint_cases(bench);
}

// ---- renewal ---------------------------------------------------------------------

TEST_F(IndexJobResultsTest, TheHolderOfALiveLeaseRenewsFromNow) {
  const IndexJob job = claimed("j");
  for (std::int64_t seconds : {120, 0, -5}) {
    // The round with 0 leaves lease_until at its transaction's NOW(), already past in the next
    // round, so without this reset the renewal with -5 would match no row.
    sql("UPDATE {} SET lease_until=NOW()+interval '1 hour'");
    // PostgreSQL fixes NOW() for a whole transaction, so the check below can demand exact equality
    // with the time the renewal used. For -5 that is a lease_until five seconds before NOW().
    auto checked = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<bool> {
      auto renewed = uow.run(
          store_op::RenewIndexJobLease{.job_id = "j", .claim_token = *job.claim_token, .lease_seconds = seconds});
      if (!renewed) return std::unexpected(std::move(renewed.error()));
      EXPECT_TRUE(*renewed) << seconds;
      EXPECT_TRUE(holds(uow.tx(), "SELECT lease_until = NOW() + ($1::TEXT || ' seconds')::interval AND "
                                  "updated_at = NOW() FROM {}",
                        {PgParam::text(std::to_string(seconds))}))
          << seconds;
      return true;
    });
    ASSERT_TRUE(checked.has_value()) << checked.error().display();
  }
  // The last renewal ended the lease: no further renewal.
  EXPECT_FALSE(renew("j", *job.claim_token));
}

TEST_F(IndexJobResultsTest, ALeaseEndingNowOrUnsetIsStillLive) {
  const IndexJob job = claimed("j");
  // Setting the lease and renewing it must share a transaction: only there is lease_until equal to
  // NOW(), the boundary that >= admits. In a later transaction the lease would be over.
  auto at_now = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<bool> {
    if (auto r = uow.tx().execute(compose_sql("UPDATE {} SET lease_until=NOW()", {uow.tables().index_jobs})); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return uow.run(store_op::RenewIndexJobLease{.job_id = "j", .claim_token = *job.claim_token, .lease_seconds = 30});
  });
  ASSERT_TRUE(at_now.has_value()) << at_now.error().display();
  EXPECT_TRUE(*at_now);
  sql("UPDATE {} SET lease_until=NULL");
  EXPECT_TRUE(renew("j", *job.claim_token));
}

// ---- results -----------------------------------------------------------------------

TEST_F(IndexJobResultsTest, AnOverlappingAcceptanceWaitsAndIsRejected) {
  const IndexJob job = claimed("j");
  std::optional<AcceptedIndexJobResult> second;
  // Declared outside the callback because it can be joined only after the first transaction has
  // ended: a join inside would wait for a thread that is itself waiting for the row lock.
  std::thread other;
  auto first = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<AcceptedIndexJobResult> {
    auto answer = uow.run(store_op::AcceptIndexJobResult{.job_id = "j", .claim_token = *job.claim_token,
                                                         .result_json = "1", .result_sha256 = sha256_hex("1")});
    // The second acceptance reads no result yet and waits on the row.
    other = std::thread([&] { second = accept("j", *job.claim_token, "2"); });
    // Keeps the first transaction open until the second acceptance is seen waiting. Had the second
    // started after the commit, its read would have found "1" and answered "existing".
    EXPECT_TRUE(statement_waits_on_lock());
    return answer;
  });
  other.join();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->status, "accepted");
  // The waiting UPDATE rechecks its guard against the committed row, where accepted_result_json is
  // now "1", so IS NULL fails. It returns no row, and the stored result is not read again.
  EXPECT_EQ(second, kRejected);
  EXPECT_EQ(stored("j")->accepted_result_json, "1");
}

// ---- applied fingerprints ------------------------------------------------------------

class AppliedFingerprintTest : public pg_testing::PgStoreTest {
 protected:
  std::optional<std::string> get(std::string ns, std::string key) {
    auto got = store().run(
        store_op::GetIndexAppliedFingerprint{.namespace_name = std::move(ns), .coalesce_key = std::move(key)});
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got ? *got : std::nullopt;
  }
  std::int64_t rows() { return pg_testing::scalar(admin(), "SELECT count(*) FROM " + table("index_applied_state")); }
};

// A recording is stamped with its transaction's time (which recording wins
// is the shared fingerprint cases).
TEST_F(AppliedFingerprintTest, ARecordingIsStampedWithItsTransactionsTime) {
  auto first = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<bool> {
    auto done = uow.run(store_op::SetIndexAppliedFingerprint{
        .namespace_name = "ns", .coalesce_key = "doc:1:vector", .applied_fingerprint = "f1", .last_job_id = "j1"});
    if (!done) return std::unexpected(std::move(done.error()));
    // Reads without a WHERE because the recording is the table's one row, as the count at the end
    // confirms. Both statements see the same NOW(), so the equality is exact.
    auto stamped = uow.tx().query_one(compose_sql("SELECT applied_at = NOW() FROM {}", {uow.tables().index_applied_state}));
    EXPECT_TRUE(stamped.has_value() && stamped->row(0).boolean(0) == true);
    return true;
  });
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(get("ns", "doc:1:vector"), "f1");
  EXPECT_EQ(rows(), 1);
}

}  // namespace index_job_results_test
}  // namespace marnivole
