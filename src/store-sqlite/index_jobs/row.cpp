#include "store-sqlite/index_jobs/row.h"

namespace marnivole {

std::optional<StoreTime> optional_seconds(const std::optional<std::int64_t>& seconds) {
  if (!seconds) return std::nullopt;
  return StoreTime::seconds(*seconds);
}

DatabaseResult<IndexJob> index_job_from_row(const SqliteStatement& row) {
  IndexJob job;
  std::optional<std::int64_t> lease_until;
  std::optional<std::int64_t> next_run_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> accepted_at;
  RowReader read(row);
  read.text(job.job_id);
  read.text(job.namespace_name);
  read.text(job.entity_kind);
  read.text(job.entity_id);
  read.text(job.index_kind);
  read.text(job.coalesce_key);
  read.text(job.op);
  read.text(job.status);
  read.optional_int64(lease_until);
  read.optional_int64(next_run_at);
  read.int64(job.max_retries);
  read.int64(job.retry_count);
  read.optional_text(job.last_error);
  read.optional_text(job.payload_json);
  read.int64(created_at);
  read.int64(updated_at);
  read.optional_text(job.claim_token);
  read.optional_text(job.accepted_result_json);
  read.optional_text(job.accepted_result_sha256);
  read.optional_int64(accepted_at);
  if (read.failed()) return std::unexpected(read.take_error());
  job.lease_until = optional_seconds(lease_until);
  job.next_run_at = optional_seconds(next_run_at);
  job.created_at = StoreTime::seconds(created_at);
  job.updated_at = StoreTime::seconds(updated_at);
  job.accepted_at = optional_seconds(accepted_at);
  return job;
}

DatabaseResult<void> unit(DatabaseResult<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace marnivole
