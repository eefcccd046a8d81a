// The index-job row of the PostgreSQL store: the 21 columns, in this order,
// that every statement returning whole jobs produces, and their reader (the
// job row of store/index_job_row.h with claim_attempts).
//
//   job_id namespace entity_kind entity_id index_kind coalesce_key op status
//   lease_until::TEXT next_run_at::TEXT max_retries retry_count last_error
//   payload_json created_at::TEXT updated_at::TEXT claim_token claim_attempts
//   accepted_result_json accepted_result_sha256 accepted_at::TEXT
//
// The five times are the server's own text of the TIMESTAMPTZ (whatever the
// cast gives under the connection's DateStyle and TimeZone), kept unparsed as
// StoreTime texts; a NULL time is absent. The three counters are INTEGER
// columns, widened with their sign. The reader reads by position with typed
// reads: the first column that is missing, of another SQL type, or NULL where
// a value is required fails the whole row with Backend.
//
// Status words (upper case): "PENDING" (waiting; due when next_run_at is NULL
// or not after NOW()), "DOING" (held under a claim token and lease, or with
// neither after a failure that was not final), "DONE" and "FAILED" (final).
// The reader takes whatever word the column holds.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_POSTGRES_INDEX_JOBS_ROW_H_
#define MARNIVOLE_STORE_POSTGRES_INDEX_JOBS_ROW_H_

#include <string>
#include <string_view>

#include "store-postgres/core/connection.h"
#include "store/index_job_records.h"

namespace marnivole {

// The 21 returned columns, comma-separated; each prefixed with
// `qualifier` and a dot when one is given ("j" gives "j.job_id,...").
std::string index_job_columns(std::string_view qualifier = {});

// One job from the first 21 values of a row of index_job_columns().
DatabaseResult<IndexJob> index_job_from_row(const PgRow& row);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_INDEX_JOBS_ROW_H_
