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
  // Hands back the unchecked result, since one case expects the statement to fail. Success does
  // not prove that a row changed: a guard that matches nothing is no error either.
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

// The behaviour both stores share is one table (store/index_job_testing.h);
// the cases below it are this store's own.
TEST_F(IndexJobSettlementTest, SharedDoneCases) {
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_done_cases(bench);
}

TEST_F(IndexJobSettlementTest, SharedFailureCases) {
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_failure_cases(bench);
}

TEST_F(IndexJobSettlementTest, SharedBumpCases) {
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_bump_cases(bench);
}

TEST_F(IndexJobSettlementTest, SharedRequeueCases) {
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_requeue_cases(bench);
}

TEST_F(IndexJobSettlementTest, BumpDelaysCountFromNowAndNeverBackwards) {
  // expected is SQL spliced into the check, so the server computes both sides with the same NOW().
  // 45 gives NOW() plus 45 seconds; -30 is raised to 0 by delay_text and gives NOW() itself.
  struct Case {
    std::int64_t seconds;
    const char* expected;
  } const cases[] = {{45, "NOW() + interval '45 seconds'"}, {0, "NOW()"}, {-30, "NOW()"}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "j" + std::to_string(n++);
    // The id is passed twice to give each round its own key: the job ends its round PENDING, and a
    // second PENDING job with that key would violate the unique index.
    const IndexJob job = claimed(id, id);
    auto checked = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<bool> {
      auto bumped = uow.run(store_op::BumpRetryAndRequeue{
          .job_id = id, .error = "e", .next_run_at_seconds = c.seconds, .claim_token = job.claim_token});
      if (!bumped) return std::unexpected(std::move(bumped.error()));
      // The status matters to the time check: a bump that exhausts max_retries ends in FAILED with
      // next_run_at NULL, so PENDING shows that the delayed branch was taken.
      EXPECT_TRUE(holds(uow.tx(), std::string("SELECT next_run_at = ") + c.expected +
                                      " AND status='PENDING' FROM {} WHERE job_id=$1",
                        {PgParam::text(id)}))
          << c.seconds;
      // Requeue also demands DOING, so the status is put back by hand. The bump has cleared
      // claim_token, which is why the requeue below passes no token: the old one would match no
      // row.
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

TEST_F(IndexJobSettlementTest, RequeueAtTailGoesBehindEveryJob) {
  const IndexJob only = claimed("only");
  const std::string before = *only.created_at.if_text();
  ASSERT_TRUE(requeue("only", only.claim_token).has_value());
  // With one job in the table, the greatest created_at is the job's own, so it moves by exactly
  // one microsecond.
  EXPECT_TRUE(holds(admin(), "SELECT created_at = $1::timestamptz + interval '1 microsecond' FROM {}",
                    {PgParam::text(before)}));

  // Newer jobs in another namespace and a finished one count too.
  ASSERT_EQ(claim(1, 60, only.namespace_name).size(), 1u);
  // Enqueued only after the claim above, which therefore could pick nothing but the requeued job,
  // due at once with delay 0.
  enqueue("other-ns", "e2", "elsewhere");
  enqueue("finished", "e3");
  sql("UPDATE {} SET created_at='2100-01-01 00:00:00+00' WHERE job_id='other-ns'");
  // 2200 is now the greatest created_at, so 2200-01-01 00:00:00.000001 is expected below. If
  // finished jobs were left out, the maximum would be 2100.
  sql("UPDATE {} SET status='DONE', created_at='2200-01-01 00:00:00+00' WHERE job_id='finished'");
  // None of these columns is named in the requeue UPDATE; distinctive values let the checks below
  // show that they survive it.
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
  // retry_count + 1 is still below max_retries here, so the bump aims for PENDING and meets the
  // unique index.
  auto bumped = bump("held", job.claim_token);
  ASSERT_FALSE(bumped.has_value());
  EXPECT_TRUE(bumped.error().display().starts_with("PostgreSQL operation failed: ERROR: duplicate key"))
      << bumped.error().display();
  // The failed UPDATE was undone whole, so the job is still DOING under the same token and the
  // requeue gets past its guard to the index.
  auto requeued = requeue("held", job.claim_token);
  ASSERT_FALSE(requeued.has_value());
  // Whole-record equality covers the token, lease, retry_count and updated_at, which a partly kept
  // bump or requeue would have altered.
  EXPECT_EQ(*stored("held"), before);
  // The FAILED outcome of a bump does not meet the index.
  sql("UPDATE {} SET retry_count=9 WHERE job_id='held'");
  // 9 + 1 reaches max_retries, so the same statement now chooses FAILED and succeeds although the
  // waiting job is still PENDING.
  ASSERT_TRUE(bump("held", job.claim_token).has_value());
  EXPECT_EQ(stored("held")->status, "FAILED");
}

}  // namespace index_job_settlement_test
}  // namespace marnivole
