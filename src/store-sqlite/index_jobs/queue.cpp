// The coalescing index-job queue of the SQLite store (table index_jobs):
// enqueue, the leased claim and the listing (the row is index_jobs/row.h).
//
// Enqueue folds into the oldest PENDING job of (namespace, coalesce key):
// op "DELETE" wins, the payload is replaced (absent clears it) and that
// job's id is answered; otherwise a new PENDING job is inserted (a taken
// job_id inserts nothing). Due at now: PENDING with next_run_at NULL or
// <= now, or DOING with a lease < now; one UPDATE ... RETURNING claims the
// first `limit` by (created_at, job_id). A claim token is "sqlite-" and 32
// lowercase hex digits of 128 random bits, one per claim call: it is the
// only credential of the claim.
#include <openssl/rand.h>

#include "contracts/sha_digest.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/index_jobs/row.h"
#include "store-sqlite/lanes/messages.h"
#include "store-sqlite/runs/server_runs.h"

namespace marnivole {
namespace {

// "sqlite-" and 32 lowercase hex digits of 128 random bits.
DatabaseResult<std::string> claim_token() {
  std::uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::unexpected(sqlite_engine_error("random source failed for an index-job claim token"));
  }
  std::string token = "sqlite-";
  push_hex(token, bytes, sizeof bytes);
  return token;
}

std::string claim_statement(std::string_view namespace_condition) {
  const std::string branch = "SELECT job_id,created_at FROM index_jobs INDEXED BY idx_index_jobs_status_lease WHERE ";
  std::string sql = "WITH candidates AS (SELECT job_id FROM (" + branch +
                    "status='PENDING' AND (next_run_at IS NULL OR next_run_at <= ?1)";
  sql += namespace_condition;
  sql += " UNION ALL " + branch + "status='DOING' AND lease_until IS NOT NULL AND lease_until < ?1";
  sql += namespace_condition;
  sql += ") ORDER BY created_at ASC,job_id ASC LIMIT ?2) UPDATE index_jobs SET status='DOING',lease_until=?4,"
         "claim_token=?5,updated_at=?1 WHERE job_id IN (SELECT job_id FROM candidates) RETURNING " MARNIVOLE_JOB_COLUMNS;
  return sql;
}

}  // namespace

DatabaseResult<std::string> SqliteUnitOfWork::run(const store_op::EnqueueIndexJob& op) {
  const NewIndexJob& job = op.job;
  if (job.namespace_name.empty()) return std::unexpected(sqlite_store_error_value(DatabaseError::EmptyNamespace{}));
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::string key = coalesce_key(job);
  using Pending = std::pair<std::string, std::string>;  // job_id, op
  DatabaseResult<std::optional<Pending>> pending = std::optional<Pending>();
  {
    auto stmt = conn_.prepare(
        "SELECT job_id, op FROM index_jobs WHERE namespace=?1 AND coalesce_key=?2 AND status='PENDING' ORDER BY "
        "created_at ASC LIMIT 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(job.namespace_name, key); !bound) return std::unexpected(std::move(bound.error()));
    pending = first_row(*stmt, [](const SqliteStatement& row) -> DatabaseResult<Pending> {
      Pending found;
      RowReader read(row);
      read.text(found.first);
      read.text(found.second);
      if (read.failed()) return std::unexpected(read.take_error());
      return found;
    });
  }
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) {
    auto& [stored_id, stored_op] = **pending;
    const std::string_view kept = job.op == "DELETE" || stored_op == "DELETE" ? std::string_view("DELETE")
                                                                               : std::string_view(job.op);
    auto updated = conn_.execute("UPDATE index_jobs SET op=?1,payload_json=?2,updated_at=?3 WHERE job_id=?4", kept,
                                 job.payload_json, *now, stored_id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return std::move(stored_id);
  }
  auto inserted = conn_.execute(
      "INSERT OR IGNORE INTO index_jobs(job_id,namespace,entity_kind,entity_id,index_kind,coalesce_key,op,status,"
      "lease_until,next_run_at,max_retries,retry_count,last_error,payload_json,created_at,updated_at,claim_token) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,'PENDING',NULL,NULL,?8,0,NULL,?9,?10,?10,NULL)",
      job.job_id, job.namespace_name, job.entity_kind, job.entity_id, job.index_kind, key, job.op, job.max_retries,
      job.payload_json, *now);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return job.job_id;
}

DatabaseResult<std::vector<IndexJob>> SqliteUnitOfWork::run(const store_op::ClaimIndexJobs& op) {
  if (op.limit == 0) return std::vector<IndexJob>();
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::int64_t lease_until = saturating_add(*now, op.lease_seconds);
  auto token = claim_token();
  if (!token) return std::unexpected(std::move(token.error()));
  // The candidates are read through the status index, one branch for the
  // pending jobs and one for the expired leases, so finished jobs are never
  // visited: a claim costs what is claimable, not the queue's history.
  static const std::string kAllNamespaces = claim_statement("");
  static const std::string kOneNamespace = claim_statement(" AND namespace=?3");
  auto stmt = conn_.prepare(op.namespace_name ? kOneNamespace : kAllNamespaces);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(*now, sqlite_limit(op.limit), op.namespace_name, lease_until, *token); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return collect_rows(*stmt, index_job_from_row);
}

DatabaseResult<std::vector<IndexJob>> SqliteUnitOfWork::run(const store_op::ListIndexJobs& op) {
  auto stmt = conn_.prepare(
      "SELECT " MARNIVOLE_JOB_COLUMNS " FROM index_jobs WHERE (?1 IS NULL OR namespace=?1) AND (?2 IS NULL OR "
      "status=?2) AND (?3 IS NULL OR entity_kind=?3) AND (?4 IS NULL OR entity_id=?4) AND (?5 IS NULL OR "
      "index_kind=?5) ORDER BY created_at ASC,job_id ASC LIMIT ?6");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(op.namespace_name, op.status, op.entity_kind, op.entity_id, op.index_kind,
                              sqlite_limit(op.limit));
      !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return collect_rows(*stmt, index_job_from_row);
}

}  // namespace marnivole
