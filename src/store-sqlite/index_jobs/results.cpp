// Lease renewal and write-once results of index jobs on the SQLite store.
// Renew and accept need the lease not ended before now (a NULL lease
// passes). A result is accepted once per job; its digest must be the
// lowercase hex SHA-256 of the result text, else TransactionAborted
// "result_sha256 does not match result_json" before any statement.
#include "contracts/sha_digest.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/index_jobs/row.h"
#include "store-sqlite/lanes/messages.h"
#include "store/index_job_row.h"

namespace marnivole {
namespace {

DatabaseResult<std::optional<AcceptedIndexJobResult>> index_job_result(SqliteConnection& conn,
                                                                       std::string_view job_id) {
  auto stmt =
      conn.prepare("SELECT accepted_result_json, accepted_result_sha256, accepted_at FROM index_jobs WHERE job_id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(job_id); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*stmt, read_existing_index_job_result<SqliteStatement>);
}

}  // namespace

DatabaseResult<bool> SqliteUnitOfWork::run(const store_op::RenewIndexJobLease& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  auto changed = conn_.execute(
      "UPDATE index_jobs SET lease_until=?1,updated_at=?2 WHERE job_id=?3 AND status='DOING' AND claim_token=?4 AND "
      "(lease_until IS NULL OR lease_until>=?2)",
      saturating_add(*now, op.lease_seconds), *now, op.job_id, op.claim_token);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed != 0;
}

DatabaseResult<AcceptedIndexJobResult> SqliteUnitOfWork::run(const store_op::AcceptIndexJobResult& op) {
  // A stored digest is always the digest of its stored result.
  if (op.result_sha256 != sha256_hex(op.result_json)) {
    return std::unexpected(
        sqlite_store_error_value(DatabaseError::TransactionAborted{"result_sha256 does not match result_json"}));
  }
  auto stored = index_job_result(conn_, op.job_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored && (*stored)->result_json) return std::move(**stored);
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  auto changed = conn_.execute(
      "UPDATE index_jobs SET accepted_result_json=?1, accepted_result_sha256=?2, accepted_at=?3 WHERE job_id=?4 AND "
      "status='DOING' AND claim_token=?5 AND (lease_until IS NULL OR lease_until>=?3) AND accepted_result_json IS "
      "NULL",
      op.result_json, op.result_sha256, *now, op.job_id, op.claim_token);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return AcceptedIndexJobResult{"rejected", std::nullopt, std::nullopt, std::nullopt};
  return AcceptedIndexJobResult{"accepted", op.result_json, op.result_sha256, StoreTime::seconds(*now)};
}

DatabaseResult<std::optional<AcceptedIndexJobResult>> SqliteUnitOfWork::run(const store_op::GetIndexJobResult& op) {
  return index_job_result(conn_, op.job_id);
}

}  // namespace marnivole
