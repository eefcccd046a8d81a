// Settling a claimed index job on the PostgreSQL store: done, failed, retry
// with back-off, and requeue at the tail of the queue.
//
// Each is one UPDATE of one row, guarded by job_id, status 'DOING' and, when
// a claim token is given, that token (an absent token compares nothing; the
// lease is not part of the guard). A guard that matches nothing is no error:
// done answers false, the others answer nothing. Error texts are stored cut
// to 2000 Unicode scalar values (truncate_error). Delays are whole seconds
// from NOW(), negative ones counted as 0.
//
//   done     DONE, lease and token cleared
//   failed   final: FAILED; otherwise the job stays DOING without lease and
//            token (only a tokenless call moves it on); last_error set
//   bump     retry_count + 1; FAILED when that reaches max_retries (no
//            next_run_at), else PENDING due at NOW() + delay; last_error set
//   tail     PENDING due at NOW() + delay with the new payload, created_at
//            one microsecond after the greatest created_at of the table
//
// A bump or requeue into a key that already has a PENDING job violates the
// unique index of PENDING jobs and fails as Backend; the job stays DOING.
#include <algorithm>

#include "store-postgres/core/unit_of_work.h"

namespace marnivole {
namespace {

std::string delay_text(std::int64_t seconds) { return std::to_string(std::max<std::int64_t>(seconds, 0)); }

}  // namespace

DatabaseResult<bool> PostgresUnitOfWork::run(const store_op::MarkIndexJobDone& op) {
  auto changed = tx_.execute(
      compose_sql("UPDATE {} SET status='DONE',lease_until=NULL,claim_token=NULL,updated_at=NOW() WHERE job_id=$1 "
                  "AND status='DOING' AND ($2::TEXT IS NULL OR claim_token=$2)",
                  {tables_->index_jobs}),
      {PgParam::text(op.job_id), PgParam::optional_text(op.claim_token)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed != 0;
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::MarkIndexJobFailed& op) {
  return ignore_count(tx_.execute(
      compose_sql("UPDATE {} SET status=CASE WHEN $1 THEN 'FAILED' ELSE status END,lease_until=NULL,"
                  "claim_token=NULL,last_error=$2,updated_at=NOW() WHERE job_id=$3 AND status='DOING' AND "
                  "($4::TEXT IS NULL OR claim_token=$4)",
                  {tables_->index_jobs}),
      {PgParam::boolean(op.final), PgParam::text(truncate_error(op.error)), PgParam::text(op.job_id),
       PgParam::optional_text(op.claim_token)}));
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::BumpRetryAndRequeue& op) {
  const std::string delay = delay_text(op.next_run_at_seconds);
  return ignore_count(tx_.execute(
      compose_sql("UPDATE {} SET retry_count=retry_count+1,last_error=$1,status=CASE WHEN "
                  "retry_count+1>=max_retries THEN 'FAILED' ELSE 'PENDING' END,lease_until=NULL,claim_token=NULL,"
                  "next_run_at=CASE WHEN retry_count+1>=max_retries THEN NULL ELSE "
                  "NOW()+($2::TEXT||' seconds')::interval END,updated_at=NOW() WHERE job_id=$3 AND status='DOING' "
                  "AND ($4::TEXT IS NULL OR claim_token=$4)",
                  {tables_->index_jobs}),
      {PgParam::text(truncate_error(op.error)), PgParam::text(delay), PgParam::text(op.job_id),
       PgParam::optional_text(op.claim_token)}));
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::RequeueIndexJobAtTail& op) {
  const std::string delay = delay_text(op.delay_seconds);
  return ignore_count(tx_.execute(
      compose_sql("UPDATE {} SET status='PENDING',lease_until=NULL,claim_token=NULL,"
                  "next_run_at=NOW()+($1::TEXT||' seconds')::interval,payload_json=$2,created_at=(SELECT "
                  "COALESCE(MAX(created_at),NOW())+INTERVAL '1 microsecond' FROM {}),updated_at=NOW() WHERE "
                  "job_id=$3 AND status='DOING' AND ($4::TEXT IS NULL OR claim_token=$4)",
                  {tables_->index_jobs, tables_->index_jobs}),
      {PgParam::text(delay), PgParam::text(op.payload_json), PgParam::text(op.job_id),
       PgParam::optional_text(op.claim_token)}));
}

}  // namespace marnivole
