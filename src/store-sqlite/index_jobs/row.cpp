/*
 * Adapts the shared job reader to rows without claim attempts, and drops a changed-row count while
 * keeping its error.
 */
#include "store-sqlite/index_jobs/row.h"

#include "store/index_job_row.h"

namespace marnivole {

DatabaseResult<IndexJob> index_job_from_row(const SqliteStatement& row) {
  return read_index_job(row, IndexJobClaimAttempts::kNotKept);
}

DatabaseResult<void> unit(DatabaseResult<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace marnivole
