// Finishing, failing, retrying and requeueing claimed index jobs on the
// PostgreSQL store, against the live test server.
#include <gtest/gtest.h>

#include <string>

#include "store-postgres/index_jobs/test_support.h"

namespace marnivole {
namespace index_job_settlement_test {

class IndexJobSettlementTest : public pg_testing::IndexJobTest {
 protected:
  bool done(std::string job_id, std::optional<std::string> token) {
    auto changed = store().run(store_op::MarkIndexJobDone{.job_id = std::move(job_id), .claim_token = std::move(token)});
    EXPECT_TRUE(changed.has_value()) << changed.error().display();
    return changed && *changed;
  }
  void failed(std::string job_id, std::string error, bool final, std::optional<std::string> token) {
    auto r = store().run(store_op::MarkIndexJobFailed{
        .job_id = std::move(job_id), .error = std::move(error), .final = final, .claim_token = std::move(token)});
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  DatabaseResult<void> bump(std::string job_id, std::optional<std::string> token, std::int64_t seconds = 0,
                            std::string error = "boom") {
    return store().run(store_op::BumpRetryAndRequeue{.job_id = std::move(job_id), .error = std::move(error),
                                                     .next_run_at_seconds = seconds, .claim_token = std::move(token)});
  }
  DatabaseResult<void> requeue(std::string job_id, std::optional<std::string> token, std::string payload = "{\"n\":2}",
                               std::int64_t delay = 0) {
    return store().run(store_op::RequeueIndexJobAtTail{
        .job_id = std::move(job_id), .payload_json = std::move(payload), .delay_seconds = delay,
        .claim_token = std::move(token)});
  }
};

std::string repeated(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(unit);
  return out;
}

TEST_F(IndexJobSettlementTest, DoneWithTheTokenFinishesOnce) {
  const IndexJob job = claimed("j");
  EXPECT_TRUE(done("j", job.claim_token));
  const IndexJob after = *stored("j");
  EXPECT_EQ(after.status, "DONE");
  EXPECT_EQ(after.lease_until, std::nullopt);
  EXPECT_EQ(after.claim_token, std::nullopt);
  EXPECT_FALSE(done("j", job.claim_token));
  EXPECT_FALSE(done("j", std::nullopt));
  EXPECT_EQ(*stored("j"), after);
}

TEST_F(IndexJobSettlementTest, DoneAnswersFalseWhenTheGuardMatchesNothing) {
  const IndexJob doing = claimed("doing", "e1");
  enqueue("pending", "e2");
  for (const char* status : {"DONE", "FAILED"}) {
    enqueue(status, status);
    sql("UPDATE {} SET status=$1, claim_token='tok' WHERE job_id=$1", {PgParam::text(status)});
  }
  struct Case {
    const char* job_id;
    std::optional<std::string> token;
  } const cases[] = {
      {"doing", std::string("0123456789abcdef0123456789abcdef")},
      {"doing", std::string("")},  // an empty token is a token
      {"pending", std::nullopt},
      {"DONE", std::string("tok")},
      {"FAILED", std::nullopt},
      {"nobody", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_FALSE(done(c.job_id, c.token)) << c.job_id << " " << c.token.value_or("none");
  EXPECT_EQ(*stored("doing"), doing);
  // A holder whose lease ran out, not yet taken over, still finishes.
  sql("UPDATE {} SET lease_until=NOW()-interval '1 hour' WHERE job_id='doing'");
  EXPECT_TRUE(done("doing", doing.claim_token));
}

TEST_F(IndexJobSettlementTest, ANonFinalFailureReleasesTheClaimOnly) {
  const IndexJob job = claimed("j");
  failed("j", "transient", false, job.claim_token);
  IndexJob after = *stored("j");
  EXPECT_EQ(after.status, "DOING");
  EXPECT_EQ(after.lease_until, std::nullopt);
  EXPECT_EQ(after.claim_token, std::nullopt);
  EXPECT_EQ(after.last_error, "transient");
  // No claim takes it; the old token matches nothing; a tokenless call does.
  EXPECT_TRUE(claim(10, 60, std::nullopt).empty());
  failed("j", "again", true, job.claim_token);
  EXPECT_EQ(stored("j")->status, "DOING");
  EXPECT_TRUE(done("j", std::nullopt));
}

TEST_F(IndexJobSettlementTest, AFinalFailureKeepsRetryCountAndNextRunAt) {
  const IndexJob job = claimed("j");
  sql("UPDATE {} SET retry_count=4, next_run_at='2030-01-01 00:00:00+00'");
  failed("j", "fatal", true, job.claim_token);
  const IndexJob after = *stored("j");
  EXPECT_EQ(after.status, "FAILED");
  EXPECT_EQ(after.retry_count, 4);
  EXPECT_TRUE(holds(admin(), "SELECT next_run_at = '2030-01-01 00:00:00+00' FROM {}"));
  EXPECT_EQ(after.last_error, "fatal");
}

TEST_F(IndexJobSettlementTest, ErrorTextsAreCutTo2000Characters) {
  const std::string emoji = "\xf0\x9f\x98\x80";
  struct Case {
    std::string error;
    std::string stored;
  } const cases[] = {
      {repeated("x", 2000), repeated("x", 2000)},
      {repeated("x", 2001), repeated("x", 2000)},
      {repeated(emoji, 2000), repeated(emoji, 2000)},
      {repeated(emoji, 2001), repeated(emoji, 2000)},
      {"", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string failed_id = "f" + std::to_string(n);
    const std::string bumped_id = "b" + std::to_string(n);
    ++n;
    const IndexJob to_fail = claimed(failed_id, failed_id);
    failed(failed_id, c.error, true, to_fail.claim_token);
    EXPECT_TRUE(stored(failed_id)->last_error == c.stored) << c.error.size() << " bytes, mark failed";
    const IndexJob to_bump = claimed(bumped_id, bumped_id);
    ASSERT_TRUE(bump(bumped_id, to_bump.claim_token, 0, c.error).has_value());
    EXPECT_TRUE(stored(bumped_id)->last_error == c.stored) << c.error.size() << " bytes, bump";
  }
}

TEST_F(IndexJobSettlementTest, BumpRequeuesUntilRetriesAreUsedUp) {
  enqueue("j");  // max_retries 10
  for (int bump_number = 1; bump_number <= 10; ++bump_number) {
    auto jobs = claim(1);
    ASSERT_EQ(jobs.size(), 1u) << "bump " << bump_number;
    ASSERT_TRUE(bump("j", jobs[0].claim_token).has_value());
    const IndexJob after = *stored("j");
    EXPECT_EQ(after.retry_count, bump_number);
    EXPECT_EQ(after.last_error, "boom");
    EXPECT_EQ(after.claim_token, std::nullopt);
    EXPECT_EQ(after.lease_until, std::nullopt);
    if (bump_number < 10) {
      EXPECT_EQ(after.status, "PENDING") << bump_number;
      EXPECT_TRUE(after.next_run_at.has_value());
    } else {
      EXPECT_EQ(after.status, "FAILED");
      EXPECT_EQ(after.next_run_at, std::nullopt);
    }
  }
  EXPECT_TRUE(claim(1).empty());
}

TEST_F(IndexJobSettlementTest, BumpDelaysCountFromNowAndNeverBackwards) {
  struct Case {
    std::int64_t seconds;
    const char* expected;
  } const cases[] = {{45, "NOW() + interval '45 seconds'"}, {0, "NOW()"}, {-30, "NOW()"}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "j" + std::to_string(n++);
    const IndexJob job = claimed(id, id);
    auto checked = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<bool> {
      auto bumped = uow.run(store_op::BumpRetryAndRequeue{
          .job_id = id, .error = "e", .next_run_at_seconds = c.seconds, .claim_token = job.claim_token});
      if (!bumped) return std::unexpected(std::move(bumped.error()));
      EXPECT_TRUE(holds(uow.tx(), std::string("SELECT next_run_at = ") + c.expected +
                                      " AND status='PENDING' FROM {} WHERE job_id=$1",
                        {PgParam::text(id)}))
          << c.seconds;
      auto doing = uow.tx().execute(compose_sql("UPDATE {} SET status='DOING' WHERE job_id=$1", {uow.tables().index_jobs}),
                                    {PgParam::text(id)});
      if (!doing) return std::unexpected(std::move(doing.error()));
      auto requeued = uow.run(store_op::RequeueIndexJobAtTail{
          .job_id = id, .payload_json = "{}", .delay_seconds = c.seconds, .claim_token = std::nullopt});
      if (!requeued) return std::unexpected(std::move(requeued.error()));
      EXPECT_TRUE(holds(uow.tx(), std::string("SELECT next_run_at = ") + c.expected + " FROM {} WHERE job_id=$1",
                        {PgParam::text(id)}))
          << c.seconds;
      return true;
    });
    ASSERT_TRUE(checked.has_value()) << checked.error().display();
  }
}

TEST_F(IndexJobSettlementTest, BumpThresholdComparesTheNewCount) {
  struct Case {
    int retry_count;
    int max_retries;
    const char* status;
  } const cases[] = {{8, 10, "PENDING"}, {9, 10, "FAILED"}, {0, 0, "FAILED"}, {0, 1, "FAILED"}, {0, 2, "PENDING"}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "j" + std::to_string(n++);
    const IndexJob job = claimed(id, id);
    sql("UPDATE {} SET retry_count=$1, max_retries=$2 WHERE job_id=$3",
        {PgParam::int4(c.retry_count), PgParam::int4(c.max_retries), PgParam::text(id)});
    ASSERT_TRUE(bump(id, job.claim_token).has_value());
    const IndexJob after = *stored(id);
    EXPECT_EQ(after.status, c.status) << c.retry_count << "/" << c.max_retries;
    EXPECT_EQ(after.retry_count, c.retry_count + 1);
    EXPECT_EQ(after.next_run_at.has_value(), std::string(c.status) == "PENDING");
  }
}

TEST_F(IndexJobSettlementTest, RequeueAtTailGoesBehindEveryJob) {
  const IndexJob only = claimed("only");
  const std::string before = *only.created_at.if_text();
  ASSERT_TRUE(requeue("only", only.claim_token).has_value());
  EXPECT_TRUE(holds(admin(), "SELECT created_at = $1::timestamptz + interval '1 microsecond' FROM {}",
                    {PgParam::text(before)}));

  // Newer jobs in another namespace and a finished one count too.
  ASSERT_EQ(claim(1, 60, only.namespace_name).size(), 1u);
  enqueue("other-ns", "e2", "elsewhere");
  enqueue("finished", "e3");
  sql("UPDATE {} SET created_at='2100-01-01 00:00:00+00' WHERE job_id='other-ns'");
  sql("UPDATE {} SET status='DONE', created_at='2200-01-01 00:00:00+00' WHERE job_id='finished'");
  sql("UPDATE {} SET claim_attempts=2, retry_count=3, last_error='kept', accepted_result_json='r', "
      "accepted_result_sha256='s', accepted_at=NOW() WHERE job_id='only'");
  ASSERT_TRUE(requeue("only", std::nullopt, R"({"n":3})", 0).has_value());
  const IndexJob after = *stored("only");
  EXPECT_TRUE(holds(admin(), "SELECT created_at = '2200-01-01 00:00:00.000001+00' FROM {} WHERE job_id='only'"));
  EXPECT_EQ(after.status, "PENDING");
  EXPECT_EQ(after.payload_json, R"({"n":3})");
  EXPECT_EQ(after.claim_attempts, 2);
  EXPECT_EQ(after.retry_count, 3);
  EXPECT_EQ(after.last_error, "kept");
  EXPECT_EQ(after.accepted_result_json, "r");
  EXPECT_EQ(after.accepted_result_sha256, "s");
  EXPECT_TRUE(after.accepted_at.has_value());
}

TEST_F(IndexJobSettlementTest, ReturningToPendingBesideAWaitingJobFailsAndChangesNothing) {
  const IndexJob job = claimed("held");
  enqueue(new_job("waiting", "e1", job.namespace_name));  // same key, now PENDING beside the DOING job
  const IndexJob before = *stored("held");
  auto bumped = bump("held", job.claim_token);
  ASSERT_FALSE(bumped.has_value());
  EXPECT_TRUE(bumped.error().display().starts_with("PostgreSQL operation failed: ERROR: duplicate key"))
      << bumped.error().display();
  auto requeued = requeue("held", job.claim_token);
  ASSERT_FALSE(requeued.has_value());
  EXPECT_EQ(*stored("held"), before);
  // The FAILED outcome of a bump does not meet the index.
  sql("UPDATE {} SET retry_count=9 WHERE job_id='held'");
  ASSERT_TRUE(bump("held", job.claim_token).has_value());
  EXPECT_EQ(stored("held")->status, "FAILED");
}

}  // namespace index_job_settlement_test
}  // namespace marnivole
