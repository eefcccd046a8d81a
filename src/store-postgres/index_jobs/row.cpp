/*
 * Builds the select list for whole index jobs and reads a row of that shape back; the two meet by
 * position alone, so a column moved here must move in read_index_job as well.
 */
#include "store-postgres/index_jobs/row.h"

#include <utility>

#include "store-postgres/core/row_reader.h"
#include "store/index_job_row.h"

namespace marnivole {
namespace {

constexpr std::string_view kColumns[] = {
    "job_id",           "namespace",         "entity_kind",          "entity_id",
    "index_kind",       "coalesce_key",      "op",                   "status",
    "lease_until::TEXT", "next_run_at::TEXT", "max_retries",         "retry_count",
    "last_error",       "payload_json",      "created_at::TEXT",     "updated_at::TEXT",
    "claim_token",      "claim_attempts",    "accepted_result_json", "accepted_result_sha256",
    "accepted_at::TEXT",
};

}  // namespace

std::string index_job_columns(std::string_view qualifier) {
  std::string out;
  for (std::string_view column : kColumns) {
    if (!out.empty()) out.push_back(',');
    if (!qualifier.empty()) {
      out.append(qualifier);
      out.push_back('.');
    }
    // The cast is part of the entry, so the qualifier lands before the column: "j" gives
    // j.lease_until::TEXT.
    out.append(column);
  }
  return out;
}

DatabaseResult<IndexJob> index_job_from_row(const PgRow& row) {
  return read_index_job(row, IndexJobClaimAttempts::kKept);
}

}  // namespace marnivole
