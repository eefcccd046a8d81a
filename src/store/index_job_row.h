// The row of an index job, read once for both database stores, and the
// accepted result read from the same row.
//
// A job row: these columns in this order, the first columns of every
// statement that answers whole jobs (later columns are not read):
//
//   job_id namespace entity_kind entity_id index_kind coalesce_key op status
//   lease_until next_run_at max_retries retry_count last_error payload_json
//   created_at updated_at claim_token [claim_attempts] accepted_result_json
//   accepted_result_sha256 accepted_at
//
// claim_attempts is a column only where the backend keeps it (the caller
// says so); without it the job has 0 attempts. The five times are store
// times (created_at and updated_at required, the others optional), the
// three numbers counts (store/row_reader.h says how each backend keeps
// them). The status word is taken as the column holds it.
//
// An accepted result row: accepted_result_json accepted_result_sha256
// accepted_at, read as the "existing" result (each field absent for NULL).
//
// The first column that cannot be read fails the row with the backend's
// error for it.
//
// Thread-safety: pure functions over a borrowed row.
#ifndef MARNIVOLE_STORE_INDEX_JOB_ROW_H_
#define MARNIVOLE_STORE_INDEX_JOB_ROW_H_

#include "store/database_error.h"
#include "store/index_job_records.h"
#include "store/row_reader.h"

namespace marnivole {

// Whether a backend's job rows carry claim_attempts.
enum class IndexJobClaimAttempts : bool { kNotKept = false, kKept = true };

template <class Row>
DatabaseResult<IndexJob> read_index_job(const Row& row, IndexJobClaimAttempts claim_attempts) {
  IndexJob job;
  RowReader read(row);
  read.text(job.job_id);
  read.text(job.namespace_name);
  read.text(job.entity_kind);
  read.text(job.entity_id);
  read.text(job.index_kind);
  read.text(job.coalesce_key);
  read.text(job.op);
  read.text(job.status);
  read.optional_store_time(job.lease_until);
  read.optional_store_time(job.next_run_at);
  read.count(job.max_retries);
  read.count(job.retry_count);
  read.optional_text(job.last_error);
  read.optional_text(job.payload_json);
  read.store_time(job.created_at);
  read.store_time(job.updated_at);
  read.optional_text(job.claim_token);
  if (claim_attempts == IndexJobClaimAttempts::kKept) read.count(job.claim_attempts);
  read.optional_text(job.accepted_result_json);
  read.optional_text(job.accepted_result_sha256);
  read.optional_store_time(job.accepted_at);
  if (read.failed()) return std::unexpected(read.take_error());
  return job;
}

template <class Row>
DatabaseResult<AcceptedIndexJobResult> read_existing_index_job_result(const Row& row) {
  AcceptedIndexJobResult result{"existing", std::nullopt, std::nullopt, std::nullopt};
  RowReader read(row);
  read.optional_text(result.result_json);
  read.optional_text(result.result_sha256);
  read.optional_store_time(result.accepted_at);
  if (read.failed()) return std::unexpected(read.take_error());
  return result;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_INDEX_JOB_ROW_H_
