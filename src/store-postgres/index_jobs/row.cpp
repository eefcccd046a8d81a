#include "store-postgres/index_jobs/row.h"

#include <utility>

#include "store-postgres/core/row_reader.h"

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
    out.append(column);
  }
  return out;
}

DatabaseResult<IndexJob> index_job_from_row(const PgRow& row) {
  IndexJob job;
  std::optional<std::string> lease_until;
  std::optional<std::string> next_run_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> accepted_at;
  RowReader read(row);
  read.text(job.job_id);
  read.text(job.namespace_name);
  read.text(job.entity_kind);
  read.text(job.entity_id);
  read.text(job.index_kind);
  read.text(job.coalesce_key);
  read.text(job.op);
  read.text(job.status);
  read.optional_text(lease_until);
  read.optional_text(next_run_at);
  read.int4(job.max_retries);
  read.int4(job.retry_count);
  read.optional_text(job.last_error);
  read.optional_text(job.payload_json);
  read.text(created_at);
  read.text(updated_at);
  read.optional_text(job.claim_token);
  read.int4(job.claim_attempts);
  read.optional_text(job.accepted_result_json);
  read.optional_text(job.accepted_result_sha256);
  read.optional_text(accepted_at);
  if (read.failed()) return std::unexpected(read.take_error());
  if (lease_until) job.lease_until = StoreTime::text(std::move(*lease_until));
  if (next_run_at) job.next_run_at = StoreTime::text(std::move(*next_run_at));
  job.created_at = StoreTime::text(std::move(created_at));
  job.updated_at = StoreTime::text(std::move(updated_at));
  if (accepted_at) job.accepted_at = StoreTime::text(std::move(*accepted_at));
  return job;
}

}  // namespace marnivole
