// The index-job row of the SQLite store: the 20 columns, in this order, that
// every statement returning whole jobs produces (the job row of
// store/index_job_row.h without claim_attempts), and their reader. The times
// are whole Unix seconds; a NULL time is absent. Also the small helper the
// index-job files share.
//
// Thread-safety: pure functions over a borrowed row.
#ifndef MARNIVOLE_STORE_SQLITE_INDEX_JOBS_ROW_H_
#define MARNIVOLE_STORE_SQLITE_INDEX_JOBS_ROW_H_

#include <cstdint>

#include "store-sqlite/core/connection.h"
#include "store/index_job_records.h"

#define MARNIVOLE_JOB_COLUMNS                                                                                \
  "job_id,namespace,entity_kind,entity_id,index_kind,coalesce_key,op,status,lease_until,next_run_at,"         \
  "max_retries,retry_count,last_error,payload_json,created_at,updated_at,claim_token,accepted_result_json,"   \
  "accepted_result_sha256,accepted_at"

namespace marnivole {

// One row in MARNIVOLE_JOB_COLUMNS order as a job.
DatabaseResult<IndexJob> index_job_from_row(const SqliteStatement& row);
// The outcome of a statement whose changed-row count nobody reads.
DatabaseResult<void> unit(DatabaseResult<std::int64_t> changed);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_INDEX_JOBS_ROW_H_
