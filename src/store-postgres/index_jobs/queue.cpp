// The index-job queue of the PostgreSQL store: enqueue with coalescing, the
// leased claim and the listing (table index_jobs; the row is index_jobs/row.h).
//
// Enqueue: an empty namespace is refused before any statement; then the
// class-2 advisory lock on "index-job" U+001F namespace U+001F coalesce key
// (held to the end of the caller's transaction); then max_retries must fit
// INTEGER; then one upsert on the partial unique index of PENDING jobs
// (namespace, coalesce_key). Folding into the waiting job replaces its
// payload (absent clears it), keeps everything else, and makes op "DELETE"
// when either side is "DELETE"; the waiting job's id is answered. A job_id
// that another row holds fails on the primary key (Backend).
//
// Claim: limit 0 sends nothing. Otherwise the expiry sweep first: DOING jobs
// of every namespace whose lease ended and that were taken over 3 times
// become FAILED "lease ownership exceeded". Then one statement picks due
// jobs (PENDING with next_run_at NULL or <= NOW(), or DOING with a lease
// < NOW()) by created_at, job_id under FOR UPDATE SKIP LOCKED, so concurrent
// claimers get disjoint jobs; each gets a lease of NOW() + lease_seconds and
// a fresh claim token, and claim_attempts grows by one on a take-over only.
// The jobs come back in the statement's RETURNING order, unsorted.
//
// The claim token is the only credential of a claim: 32 lowercase hex
// digits of a random UUID made by the server's strong random source
// (gen_random_uuid), new for every claimed row.
//
// Listing: equality filters (absent = any), by the stored created_at then
// job_id, at most limit rows (above 2^63-1 counts as 2^63-1).
#include <limits>

#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/index_jobs/row.h"

namespace marnivole {
namespace {

// A job leased this many times over without being settled is failed.
constexpr std::int32_t kMaxIndexJobClaimAttempts = 3;

DatabaseResult<std::vector<IndexJob>> jobs_from_rows(const PgRows& rows) {
  std::vector<IndexJob> jobs;
  jobs.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto job = index_job_from_row(rows.row(i));
    if (!job) return std::unexpected(std::move(job.error()));
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

}  // namespace

DatabaseResult<std::string> PostgresUnitOfWork::run(const store_op::EnqueueIndexJob& op) {
  const NewIndexJob& job = op.job;
  if (job.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  const std::string key = coalesce_key(job);
  if (auto locked = advisory_lock(tx_, lock_key({"index-job", job.namespace_name, key}), lock_class::kIndexJob);
      !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  if (job.max_retries < std::numeric_limits<std::int32_t>::min() ||
      job.max_retries > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(backend_error("max_retries exceeds PostgreSQL INTEGER"));
  }
  auto rows = tx_.query_one(
      compose_sql(
          "INSERT INTO {}(job_id,namespace,entity_kind,entity_id,index_kind,coalesce_key,op,status,lease_until,"
          "next_run_at,max_retries,retry_count,last_error,payload_json,created_at,updated_at,claim_token,"
          "claim_attempts) VALUES ($1,$2,$3,$4,$5,$6,$7,'PENDING',NULL,NULL,$8,0,NULL,$9,NOW(),NOW(),NULL,0) "
          "ON CONFLICT(namespace,coalesce_key) WHERE status='PENDING' DO UPDATE SET op=CASE WHEN "
          "EXCLUDED.op='DELETE' OR {}.op='DELETE' THEN 'DELETE' ELSE EXCLUDED.op END,"
          "payload_json=EXCLUDED.payload_json,updated_at=NOW() RETURNING job_id",
          {tables_->index_jobs, tables_->index_jobs}),
      {PgParam::text(job.job_id), PgParam::text(job.namespace_name), PgParam::text(job.entity_kind),
       PgParam::text(job.entity_id), PgParam::text(job.index_kind), PgParam::text(key), PgParam::text(job.op),
       PgParam::int4(static_cast<std::int32_t>(job.max_retries)), PgParam::optional_text(job.payload_json)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto id = rows->row(0).text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::string(*id);
}

DatabaseResult<std::vector<IndexJob>> PostgresUnitOfWork::run(const store_op::ClaimIndexJobs& op) {
  if (op.limit == 0) return std::vector<IndexJob>();
  const std::string lease = std::to_string(op.lease_seconds);
  auto swept = tx_.execute(
      compose_sql("UPDATE {} SET status='FAILED',last_error='lease ownership exceeded',lease_until=NULL,"
                  "claim_token=NULL,updated_at=NOW() WHERE status='DOING' AND lease_until<NOW() AND "
                  "claim_attempts>=$1",
                  {tables_->index_jobs}),
      {PgParam::int4(kMaxIndexJobClaimAttempts)});
  if (!swept) return std::unexpected(std::move(swept.error()));
  auto rows = tx_.query(
      compose_sql("WITH candidates AS (SELECT job_id FROM {} WHERE ((status='PENDING' AND (next_run_at IS NULL OR "
                  "next_run_at<=NOW())) OR (status='DOING' AND lease_until IS NOT NULL AND lease_until<NOW())) AND "
                  "($1::TEXT IS NULL OR namespace=$1) ORDER BY created_at ASC,job_id ASC LIMIT $2 FOR UPDATE SKIP "
                  "LOCKED) UPDATE {} j SET status='DOING',lease_until=NOW()+($3::TEXT||' seconds')::interval,"
                  "claim_token=replace(gen_random_uuid()::TEXT,'-',''),claim_attempts=j.claim_attempts+CASE WHEN "
                  "j.status='DOING' THEN 1 ELSE 0 END,updated_at=NOW() FROM candidates c WHERE j.job_id=c.job_id "
                  "RETURNING {}",
                  {tables_->index_jobs, tables_->index_jobs, index_job_columns("j")}),
      {PgParam::optional_text(op.namespace_name), PgParam::int8(bigint_limit(op.limit)), PgParam::text(lease)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return jobs_from_rows(*rows);
}

DatabaseResult<std::vector<IndexJob>> PostgresUnitOfWork::run(const store_op::ListIndexJobs& op) {
  // Ordered by the stored time (alias j), not by the text column of the
  // same name in the select list, whose order depends on the date style.
  auto rows = tx_.query(
      compose_sql("SELECT {} FROM {} j WHERE ($1::TEXT IS NULL OR namespace=$1) AND ($2::TEXT IS NULL OR status=$2) "
                  "AND ($3::TEXT IS NULL OR entity_kind=$3) AND ($4::TEXT IS NULL OR entity_id=$4) AND ($5::TEXT IS "
                  "NULL OR index_kind=$5) ORDER BY j.created_at ASC,j.job_id ASC LIMIT $6",
                  {index_job_columns(), tables_->index_jobs}),
      {PgParam::optional_text(op.namespace_name), PgParam::optional_text(op.status),
       PgParam::optional_text(op.entity_kind), PgParam::optional_text(op.entity_id),
       PgParam::optional_text(op.index_kind), PgParam::int8(bigint_limit(op.limit))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return jobs_from_rows(*rows);
}

}  // namespace marnivole
