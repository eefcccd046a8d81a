// Applied index fingerprints on the PostgreSQL store (index_applied_state):
// one row per (namespace, coalesce key) with the fingerprint last recorded,
// the time (NOW() of the recording transaction) and the job that recorded it.
//
// Set upserts the row, overwriting the fingerprint and last_job_id (NULL
// when absent) and applied_at; nothing is validated. Get answers the
// fingerprint, absent when the key has no row or its fingerprint was
// recorded as NULL (both read the same way: no fingerprint).
#include "store-postgres/core/unit_of_work.h"

namespace marnivole {

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::SetIndexAppliedFingerprint& op) {
  return ignore_count(tx_.execute(
      compose_sql("INSERT INTO {}(namespace,coalesce_key,applied_fingerprint,applied_at,last_job_id) "
                  "VALUES($1,$2,$3,NOW(),$4) ON CONFLICT(namespace,coalesce_key) DO UPDATE SET "
                  "applied_fingerprint=EXCLUDED.applied_fingerprint,applied_at=NOW(),last_job_id=EXCLUDED.last_job_id",
                  {tables_->index_applied_state}),
      {PgParam::text(op.namespace_name), PgParam::text(op.coalesce_key),
       PgParam::optional_text(op.applied_fingerprint), PgParam::optional_text(op.last_job_id)}));
}

DatabaseResult<std::optional<std::string>> PostgresUnitOfWork::run(const store_op::GetIndexAppliedFingerprint& op) {
  auto rows = tx_.query_opt(
      compose_sql("SELECT applied_fingerprint FROM {} WHERE namespace=$1 AND coalesce_key=$2",
                  {tables_->index_applied_state}),
      {PgParam::text(op.namespace_name), PgParam::text(op.coalesce_key)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::string>();
  auto fingerprint = rows->row(0).optional_text(0);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  if (!*fingerprint) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**fingerprint));
}

}  // namespace marnivole
