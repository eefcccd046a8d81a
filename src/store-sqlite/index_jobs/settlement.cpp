// Settling a claimed index job on the SQLite store: done, failed, retry with
// back-off, and requeue at the tail of the queue. Each is one UPDATE of one
// row guarded by job_id, status 'DOING' and, when given, the claim token.
// Error texts are cut to 2000 scalar values. A retry whose retry_count + 1
// reaches max_retries fails the job.
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/index_jobs/row.h"
#include "store-sqlite/lanes/messages.h"

namespace marnivole {

DatabaseResult<bool> SqliteUnitOfWork::run(const store_op::MarkIndexJobDone& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  auto changed = conn_.execute(
      "UPDATE index_jobs SET status='DONE',lease_until=NULL,claim_token=NULL,updated_at=?1 WHERE job_id=?2 AND "
      "status='DOING' AND (?3 IS NULL OR claim_token=?3)",
      *now, op.job_id, op.claim_token);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed != 0;
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::MarkIndexJobFailed& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  return unit(conn_.execute(
      "UPDATE index_jobs SET status=CASE WHEN ?1 THEN 'FAILED' ELSE status END,lease_until=NULL,claim_token=NULL,"
      "last_error=?2,updated_at=?3 WHERE job_id=?4 AND status='DOING' AND (?5 IS NULL OR claim_token=?5)",
      op.final, truncate_error(op.error), *now, op.job_id, op.claim_token));
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::BumpRetryAndRequeue& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::int64_t next = saturating_add(*now, op.next_run_at_seconds < 0 ? 0 : op.next_run_at_seconds);
  return unit(conn_.execute(
      "UPDATE index_jobs SET retry_count=retry_count+1,last_error=?1,status=CASE WHEN retry_count+1>=max_retries "
      "THEN 'FAILED' ELSE 'PENDING' END,lease_until=NULL,claim_token=NULL,next_run_at=CASE WHEN "
      "retry_count+1>=max_retries THEN NULL ELSE ?2 END,updated_at=?3 WHERE job_id=?4 AND status='DOING' AND (?5 IS "
      "NULL OR claim_token=?5)",
      truncate_error(op.error), next, *now, op.job_id, op.claim_token));
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::RequeueIndexJobAtTail& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  auto tail = conn_.query_required_int64("SELECT COALESCE(MAX(created_at),?1)+1 FROM index_jobs", *now);
  if (!tail) return std::unexpected(std::move(tail.error()));
  return unit(conn_.execute(
      "UPDATE index_jobs SET status='PENDING',lease_until=NULL,claim_token=NULL,next_run_at=?1,payload_json=?2,"
      "created_at=?3,updated_at=?4 WHERE job_id=?5 AND status='DOING' AND (?6 IS NULL OR claim_token=?6)",
      saturating_add(*now, op.delay_seconds < 0 ? 0 : op.delay_seconds), op.payload_json, *tail, *now, op.job_id,
      op.claim_token));
}

}  // namespace marnivole
