// Lease renewal, write-once results and applied fingerprints of index jobs
// on the PostgreSQL store, against the live test server.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "contracts/sha_digest.h"
#include "store-postgres/index_jobs/test_support.h"

namespace marnivole {
namespace index_job_results_test {

using pg_testing::rollback_please;

class IndexJobResultsTest : public pg_testing::IndexJobTest {
 protected:
  bool renew(std::string job_id, std::string token, std::int64_t seconds = 60) {
    auto renewed = store().run(
        store_op::RenewIndexJobLease{.job_id = std::move(job_id), .claim_token = std::move(token), .lease_seconds = seconds});
    EXPECT_TRUE(renewed.has_value()) << renewed.error().display();
    return renewed && *renewed;
  }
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

const AcceptedIndexJobResult kRejected{"rejected", std::nullopt, std::nullopt, std::nullopt};

// ---- renewal ---------------------------------------------------------------------

TEST_F(IndexJobResultsTest, TheHolderOfALiveLeaseRenewsFromNow) {
  const IndexJob job = claimed("j");
  for (std::int64_t seconds : {120, 0, -5}) {
    sql("UPDATE {} SET lease_until=NOW()+interval '1 hour'");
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

TEST_F(IndexJobResultsTest, RenewalFailsQuietlyOnEveryOtherGuard) {
  const IndexJob job = claimed("expired", "e1");
  sql("UPDATE {} SET lease_until=NOW()-interval '1 second' WHERE job_id='expired'");
  const IndexJob expired = *stored("expired");
  EXPECT_FALSE(renew("expired", *job.claim_token));
  EXPECT_EQ(*stored("expired"), expired);

  const IndexJob live = claimed("live", "e2");
  EXPECT_FALSE(renew("live", "0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(renew("nobody", *live.claim_token));
  for (const char* status : {"PENDING", "DONE", "FAILED"}) {
    sql("UPDATE {} SET status=$1 WHERE job_id='live'", {PgParam::text(status)});
    EXPECT_FALSE(renew("live", *live.claim_token)) << status;
  }
}

// ---- results -----------------------------------------------------------------------

TEST_F(IndexJobResultsTest, TheFirstAcceptedResultStays) {
  const IndexJob job = claimed("j");
  const AcceptedIndexJobResult first = accept("j", *job.claim_token, R"({"v":1})");
  EXPECT_EQ(first.status, "accepted");
  EXPECT_EQ(first.result_json, R"({"v":1})");
  EXPECT_EQ(first.result_sha256, sha256_hex(R"({"v":1})"));
  ASSERT_TRUE(first.accepted_at.has_value());
  const IndexJob after = *stored("j");
  EXPECT_EQ(after.status, "DOING");
  EXPECT_EQ(after.claim_token, job.claim_token);
  EXPECT_EQ(after.lease_until, job.lease_until);
  EXPECT_EQ(after.updated_at, job.updated_at);

  const AcceptedIndexJobResult existing{"existing", first.result_json, first.result_sha256, first.accepted_at};
  EXPECT_EQ(accept("j", *job.claim_token, R"({"v":1})"), existing);
  EXPECT_EQ(accept("j", "another token", R"({"v":2})"), existing);
  EXPECT_EQ(result("j"), existing);
  // Finished jobs keep answering with it.
  ASSERT_TRUE(store().run(store_op::MarkIndexJobDone{.job_id = "j", .claim_token = job.claim_token}).has_value());
  EXPECT_EQ(accept("j", *job.claim_token, "{}"), existing);
  EXPECT_EQ(*stored("j")->accepted_result_json, R"({"v":1})");
}

TEST_F(IndexJobResultsTest, AnAcceptanceNeedsTheLiveClaim) {
  const IndexJob job = claimed("j", "e1");
  enqueue("pending", "e2");
  EXPECT_EQ(accept("nobody", *job.claim_token), kRejected);
  EXPECT_EQ(accept("j", "0123456789abcdef0123456789abcdef"), kRejected);
  EXPECT_EQ(accept("pending", *job.claim_token), kRejected);
  sql("UPDATE {} SET lease_until=NOW()-interval '1 second' WHERE job_id='j'");
  EXPECT_EQ(accept("j", *job.claim_token), kRejected);
  sql("UPDATE {} SET lease_until=NOW()+interval '1 hour' WHERE job_id='j'");
  ASSERT_TRUE(store().run(store_op::MarkIndexJobDone{.job_id = "j", .claim_token = job.claim_token}).has_value());
  EXPECT_EQ(accept("j", *job.claim_token), kRejected);  // finished without a result
  EXPECT_EQ(stored("j")->accepted_result_json, std::nullopt);
}

TEST_F(IndexJobResultsTest, AnEmptyResultIsAResult) {
  const IndexJob job = claimed("j");
  EXPECT_EQ(accept("j", *job.claim_token, "").status, "accepted");
  const AcceptedIndexJobResult again = accept("j", *job.claim_token, "{}");
  EXPECT_EQ(again.status, "existing");
  EXPECT_EQ(again.result_json, "");
  EXPECT_EQ(again.result_sha256, sha256_hex(""));
}

TEST_F(IndexJobResultsTest, ADigestThatIsNotTheResultsIsRefusedBeforeAnyStatement) {
  const IndexJob job = claimed("j");
  const std::string result = R"({"v":1})";
  std::string upper = sha256_hex(result);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const DatabaseError refused = postgres_error(DatabaseError::TransactionAborted{"result_sha256 does not match result_json"});
  auto done = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<AcceptedIndexJobResult> {
    for (const std::string& digest : {sha256_hex("other"), upper, std::string(), std::string("not hex")}) {
      auto answer = uow.run(store_op::AcceptIndexJobResult{
          .job_id = "j", .claim_token = *job.claim_token, .result_json = result, .result_sha256 = digest});
      EXPECT_TRUE(!answer && pg_testing::same_error(answer.error(), refused)) << digest;
    }
    // No statement failed: the transaction goes on.
    return uow.run(store_op::AcceptIndexJobResult{
        .job_id = "j", .claim_token = *job.claim_token, .result_json = result, .result_sha256 = sha256_hex(result)});
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(done->status, "accepted");
  EXPECT_EQ(refused.display(), "transaction aborted: result_sha256 does not match result_json");
}

TEST_F(IndexJobResultsTest, TheResultReadTellsAJobWithoutAResult) {
  EXPECT_EQ(result("nobody"), std::nullopt);
  const IndexJob job = claimed("j");
  EXPECT_EQ(result("j"), (AcceptedIndexJobResult{"existing", std::nullopt, std::nullopt, std::nullopt}));
  const AcceptedIndexJobResult accepted = accept("j", *job.claim_token);
  EXPECT_EQ(result("j"), (AcceptedIndexJobResult{"existing", accepted.result_json, accepted.result_sha256,
                                                 accepted.accepted_at}));
}

TEST_F(IndexJobResultsTest, AnOverlappingAcceptanceWaitsAndIsRejected) {
  const IndexJob job = claimed("j");
  std::optional<AcceptedIndexJobResult> second;
  std::thread other;
  auto first = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<AcceptedIndexJobResult> {
    auto answer = uow.run(store_op::AcceptIndexJobResult{.job_id = "j", .claim_token = *job.claim_token,
                                                         .result_json = "1", .result_sha256 = sha256_hex("1")});
    // The second acceptance reads no result yet and waits on the row.
    other = std::thread([&] { second = accept("j", *job.claim_token, "2"); });
    EXPECT_TRUE(statement_waits_on_lock());
    return answer;
  });
  other.join();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->status, "accepted");
  EXPECT_EQ(second, kRejected);
  EXPECT_EQ(stored("j")->accepted_result_json, "1");
}

// ---- applied fingerprints ------------------------------------------------------------

class AppliedFingerprintTest : public pg_testing::PgStoreTest {
 protected:
  void set(std::string ns, std::string key, std::optional<std::string> fingerprint,
           std::optional<std::string> job_id = std::nullopt) {
    auto done = store().run(store_op::SetIndexAppliedFingerprint{.namespace_name = std::move(ns),
                                                                 .coalesce_key = std::move(key),
                                                                 .applied_fingerprint = std::move(fingerprint),
                                                                 .last_job_id = std::move(job_id)});
    EXPECT_TRUE(done.has_value()) << done.error().display();
  }
  std::optional<std::string> get(std::string ns, std::string key) {
    auto got = store().run(
        store_op::GetIndexAppliedFingerprint{.namespace_name = std::move(ns), .coalesce_key = std::move(key)});
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got ? *got : std::nullopt;
  }
  std::int64_t rows() { return pg_testing::scalar(admin(), "SELECT count(*) FROM " + table("index_applied_state")); }
  std::optional<std::string> last_job_id(std::string_view ns, std::string_view key) {
    auto found = admin().query_one("SELECT last_job_id FROM " + table("index_applied_state") +
                                       " WHERE namespace=$1 AND coalesce_key=$2",
                                   {PgParam::text(ns), PgParam::text(key)});
    EXPECT_TRUE(found.has_value());
    if (!found) return std::nullopt;
    auto text = found->row(0).optional_text(0);
    return text && *text ? std::optional<std::string>(std::string(**text)) : std::nullopt;
  }
};

TEST_F(AppliedFingerprintTest, TheLastRecordingOfAKeyWins) {
  EXPECT_EQ(get("ns", "doc:1:vector"), std::nullopt);
  auto first = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<bool> {
    auto done = uow.run(store_op::SetIndexAppliedFingerprint{
        .namespace_name = "ns", .coalesce_key = "doc:1:vector", .applied_fingerprint = "f1", .last_job_id = "j1"});
    if (!done) return std::unexpected(std::move(done.error()));
    auto stamped = uow.tx().query_one(compose_sql("SELECT applied_at = NOW() FROM {}", {uow.tables().index_applied_state}));
    EXPECT_TRUE(stamped.has_value() && stamped->row(0).boolean(0) == true);
    return true;
  });
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(get("ns", "doc:1:vector"), "f1");
  EXPECT_EQ(last_job_id("ns", "doc:1:vector"), "j1");

  set("ns", "doc:1:vector", "f2");  // without a job id
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(get("ns", "doc:1:vector"), "f2");
  EXPECT_EQ(last_job_id("ns", "doc:1:vector"), std::nullopt);

  set("other", "doc:1:vector", "g1", "j9");
  EXPECT_EQ(get("ns", "doc:1:vector"), "f2");
  EXPECT_EQ(get("other", "doc:1:vector"), "g1");
  set("", "", "");
  EXPECT_EQ(get("", ""), "");
}

TEST_F(AppliedFingerprintTest, AFingerprintRecordedAsNullReadsAsAbsent) {
  set("ns", "k", "f1");
  set("ns", "k", std::nullopt, "j2");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(get("ns", "k"), std::nullopt);
  EXPECT_EQ(last_job_id("ns", "k"), "j2");
}

TEST_F(AppliedFingerprintTest, ARolledBackRecordingLeavesThePreviousOne) {
  set("ns", "k", "before");
  auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    auto set_inside = uow.run(store_op::SetIndexAppliedFingerprint{
        .namespace_name = "ns", .coalesce_key = "k", .applied_fingerprint = "inside", .last_job_id = std::nullopt});
    EXPECT_TRUE(set_inside.has_value());
    auto seen = uow.run(store_op::GetIndexAppliedFingerprint{.namespace_name = "ns", .coalesce_key = "k"});
    EXPECT_TRUE(seen.has_value() && *seen == "inside");
    return std::unexpected(rollback_please());
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(get("ns", "k"), "before");
}

}  // namespace index_job_results_test
}  // namespace marnivole
