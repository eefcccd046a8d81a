// Applied index fingerprints on the SQLite store (index_applied_state): one
// row per (namespace, coalesce key) with the fingerprint last recorded, the
// time and the job that recorded it. A fingerprint recorded as NULL reads as
// absent.
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/index_jobs/row.h"

namespace marnivole {

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::SetIndexAppliedFingerprint& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  return unit(conn_.execute(
      "INSERT INTO index_applied_state(namespace,coalesce_key,applied_fingerprint,applied_at,last_job_id) "
      "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(namespace,coalesce_key) DO UPDATE SET "
      "applied_fingerprint=excluded.applied_fingerprint,applied_at=excluded.applied_at,last_job_id=excluded.last_job_"
      "id",
      op.namespace_name, op.coalesce_key, op.applied_fingerprint, *now, op.last_job_id));
}

DatabaseResult<std::optional<std::string>> SqliteUnitOfWork::run(const store_op::GetIndexAppliedFingerprint& op) {
  auto stmt = conn_.prepare(
      "SELECT applied_fingerprint FROM index_applied_state WHERE namespace=?1 AND coalesce_key=?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(op.namespace_name, op.coalesce_key); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // A fingerprint recorded as NULL reads as absent.
  auto found = first_row(*stmt, [](const SqliteStatement& row) { return row.optional_text(0); });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  return std::move(**found);
}

}  // namespace marnivole
