// Lease renewal and write-once results of index jobs on the PostgreSQL store.
//
// A lease is live when lease_until is NULL or >= NOW(); the claim takes a
// job back only when lease_until < NOW(), so the two never overlap.
//
// Renew: one guarded UPDATE (job_id, 'DOING', the token, a live lease) sets
// lease_until = NOW() + lease_seconds (no clamping; 0 ends the lease at
// NOW(), a negative count has already ended it); answers whether a row
// changed.
//
// Accept: a result_sha256 that is not the lowercase hex SHA-256 of
// result_json is refused first, TransactionAborted "result_sha256 does not
// match result_json", before any statement, so a stored digest is always
// true. Then the stored result is read (no row lock): a job that has one
// answers "existing" with it, whatever the offer and token. Otherwise one
// UPDATE guarded like the renewal and by accepted_result_json IS NULL writes
// the three accepted_* columns: a row back is "accepted" (with the offered
// texts and the server's accepted_at text), none is "rejected". Two
// overlapping acceptances: the later one waits for the first's row lock and
// then finds the result written, so it answers "rejected". Nothing else of
// the job changes; it stays DOING under the same claim.
//
// Result read: none for an unknown job_id; otherwise "existing" with the
// three columns, each absent where NULL (a job without a result gives
// "existing" with no fields).
#include "contracts/sha_digest.h"
#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/unit_of_work.h"
#include "store/index_job_row.h"

namespace marnivole {
namespace {

DatabaseResult<std::optional<AcceptedIndexJobResult>> stored_result(PgConnection& client, const Tables& tables,
                                                                    std::string_view job_id) {
  auto rows = client.query_opt(
      compose_sql("SELECT accepted_result_json, accepted_result_sha256, accepted_at::TEXT FROM {} WHERE job_id=$1",
                  {tables.index_jobs}),
      {PgParam::text(job_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<AcceptedIndexJobResult>();
  auto result = read_existing_index_job_result(rows->row(0));
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional<AcceptedIndexJobResult>(std::move(*result));
}

}  // namespace

DatabaseResult<bool> PostgresUnitOfWork::run(const store_op::RenewIndexJobLease& op) {
  const std::string lease = std::to_string(op.lease_seconds);
  auto changed = tx_.execute(
      compose_sql("UPDATE {} SET lease_until=NOW()+($1::TEXT||' seconds')::interval,updated_at=NOW() WHERE "
                  "job_id=$2 AND status='DOING' AND claim_token=$3 AND (lease_until IS NULL OR lease_until>=NOW())",
                  {tables_->index_jobs}),
      {PgParam::text(lease), PgParam::text(op.job_id), PgParam::text(op.claim_token)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed != 0;
}

DatabaseResult<AcceptedIndexJobResult> PostgresUnitOfWork::run(const store_op::AcceptIndexJobResult& op) {
  if (op.result_sha256 != sha256_hex(op.result_json)) {
    return std::unexpected(
        postgres_error(DatabaseError::TransactionAborted{"result_sha256 does not match result_json"}));
  }
  auto stored = stored_result(tx_, *tables_, op.job_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored && (*stored)->result_json) return std::move(**stored);
  auto rows = tx_.query_opt(
      compose_sql("UPDATE {} SET accepted_result_json=$1,accepted_result_sha256=$2,accepted_at=NOW() WHERE job_id=$3 "
                  "AND status='DOING' AND claim_token=$4 AND (lease_until IS NULL OR lease_until>=NOW()) AND "
                  "accepted_result_json IS NULL RETURNING accepted_at::TEXT",
                  {tables_->index_jobs}),
      {PgParam::text(op.result_json), PgParam::text(op.result_sha256), PgParam::text(op.job_id),
       PgParam::text(op.claim_token)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return AcceptedIndexJobResult{"rejected", std::nullopt, std::nullopt, std::nullopt};
  auto at = rows->row(0).text(0);
  if (!at) return std::unexpected(std::move(at.error()));
  return AcceptedIndexJobResult{"accepted", op.result_json, op.result_sha256, StoreTime::text(std::string(*at))};
}

DatabaseResult<std::optional<AcceptedIndexJobResult>> PostgresUnitOfWork::run(const store_op::GetIndexJobResult& op) {
  return stored_result(tx_, *tables_, op.job_id);
}

}  // namespace marnivole
