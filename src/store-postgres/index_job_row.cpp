/*
 * Defines the select list of an index job and the decoder that reads it back. The two are tied by
 * position alone: entry n of the list is column n of the row, from 0 to 20. A statement that feeds
 * index_job_from_row has to begin its SELECT or RETURNING list with index_job_columns, and a new
 * column needs a change in both.
 */
#include "store-postgres/index_job_row.h"

#include <utility>

namespace marnivole {
namespace {

// Times are cast to text so that the server's own spelling reaches StoreTime unparsed.
constexpr std::string_view kColumns[] = {
    "job_id",           "namespace",         "entity_kind",          "entity_id",
    "index_kind",       "coalesce_key",      "op",                   "status",
    "lease_until::TEXT", "next_run_at::TEXT", "max_retries",         "retry_count",
    "last_error",       "payload_json",      "created_at::TEXT",     "updated_at::TEXT",
    "claim_token",      "claim_attempts",    "accepted_result_json", "accepted_result_sha256",
    "accepted_at::TEXT",
};

// A NULL is an error here, not an empty string, and out keeps its old value when the read fails.
DatabaseResult<void> read_text(const PgRow& row, int column, std::string& out) {
  auto value = row.text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  out.assign(*value);
  return {};
}

// NULL clears out, so no earlier value survives; an empty string stays a present value.
DatabaseResult<void> read_optional_text(const PgRow& row, int column, std::optional<std::string>& out) {
  auto value = row.optional_text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value) {
    out.emplace(**value);
  } else {
    out.reset();
  }
  return {};
}

DatabaseResult<void> read_time(const PgRow& row, int column, StoreTime& out) {
  auto value = row.text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  out = StoreTime::text(std::string(*value));
  return {};
}

DatabaseResult<void> read_optional_time(const PgRow& row, int column, std::optional<StoreTime>& out) {
  auto value = row.optional_text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value) {
    out = StoreTime::text(std::string(**value));
  } else {
    out.reset();
  }
  return {};
}

// The column has to be INTEGER: int4 refuses a BIGINT column even when the value would fit. The
// result is then widened to 64 bits.
DatabaseResult<void> read_counter(const PgRow& row, int column, std::int64_t& out) {
  auto value = row.int4(column);
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

}  // namespace

// With qualifier "j" the list starts "j.job_id,j.namespace". Prefixing also works for the casts,
// as in "j.lease_until::TEXT". The claim statement needs it because its candidates also have a
// job_id, which would be ambiguous unqualified.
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

// A job is returned only when all 21 columns were read; after a failure the half-filled one is
// dropped.
DatabaseResult<IndexJob> index_job_from_row(const PgRow& row) {
  IndexJob job;
  // Column by column, in order: the first failure ends the reading.
  DatabaseResult<void> read = read_text(row, 0, job.job_id);
  if (read) read = read_text(row, 1, job.namespace_name);
  if (read) read = read_text(row, 2, job.entity_kind);
  if (read) read = read_text(row, 3, job.entity_id);
  if (read) read = read_text(row, 4, job.index_kind);
  if (read) read = read_text(row, 5, job.coalesce_key);
  if (read) read = read_text(row, 6, job.op);
  if (read) read = read_text(row, 7, job.status);
  // Both times are NULL in a freshly enqueued job, so they go through the optional reader.
  if (read) read = read_optional_time(row, 8, job.lease_until);
  if (read) read = read_optional_time(row, 9, job.next_run_at);
  if (read) read = read_counter(row, 10, job.max_retries);
  if (read) read = read_counter(row, 11, job.retry_count);
  if (read) read = read_optional_text(row, 12, job.last_error);
  if (read) read = read_optional_text(row, 13, job.payload_json);
  if (read) read = read_time(row, 14, job.created_at);
  if (read) read = read_time(row, 15, job.updated_at);
  // The token is NULL until a claim sets it and again once the sweep fails the job, while the
  // attempts beside it are a plain counter that starts at 0.
  if (read) read = read_optional_text(row, 16, job.claim_token);
  if (read) read = read_counter(row, 17, job.claim_attempts);
  if (read) read = read_optional_text(row, 18, job.accepted_result_json);
  if (read) read = read_optional_text(row, 19, job.accepted_result_sha256);
  if (read) read = read_optional_time(row, 20, job.accepted_at);
  if (!read) return std::unexpected(std::move(read.error()));
  return job;
}

}  // namespace marnivole
