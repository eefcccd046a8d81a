// The coalescing index-job queue of the SQLite store (table index_jobs),
// accepted results and applied fingerprints (index_applied_state).
//
// Enqueue folds into the oldest PENDING job of (namespace, coalesce key):
// op "DELETE" wins, the payload is replaced (absent clears it) and that
// job's id is answered; otherwise a new PENDING job is inserted (a taken
// job_id inserts nothing). Due at now: PENDING with next_run_at NULL or
// <= now, or DOING with a lease < now; one UPDATE ... RETURNING claims the
// first `limit` by (created_at, job_id). A claim token is "sqlite-" and 32
// lowercase hex digits of 128 random bits, one per claim call: it is the
// only credential of the claim. Renew and accept need the lease not ended
// before now (a NULL lease passes). Error texts are cut to 2000 scalar
// values. A retry whose retry_count + 1 reaches max_retries fails the job.
// A result is accepted once per job; its digest must be the lowercase hex
// SHA-256 of the result text, else TransactionAborted "result_sha256 does
// not match result_json" before any statement.
#include <openssl/rand.h>

#include <limits>

#include "contracts/sha_digest.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/lanes/messages.h"
#include "store-sqlite/runs/server_runs.h"

namespace marnivole {
namespace {

#define MARNIVOLE_JOB_COLUMNS                                                                                \
  "job_id,namespace,entity_kind,entity_id,index_kind,coalesce_key,op,status,lease_until,next_run_at,"         \
  "max_retries,retry_count,last_error,payload_json,created_at,updated_at,claim_token,accepted_result_json,"   \
  "accepted_result_sha256,accepted_at"

std::optional<StoreTime> optional_seconds(const std::optional<std::int64_t>& seconds) {
  if (!seconds) return std::nullopt;
  return StoreTime::seconds(*seconds);
}

DatabaseResult<IndexJob> index_job_from_row(const SqliteStatement& row) {
  IndexJob job;
  std::optional<std::int64_t> lease_until;
  std::optional<std::int64_t> next_run_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> accepted_at;
  RowReader read(row);
  read.text(job.job_id);
  read.text(job.namespace_name);
  read.text(job.entity_kind);
  read.text(job.entity_id);
  read.text(job.index_kind);
  read.text(job.coalesce_key);
  read.text(job.op);
  read.text(job.status);
  read.optional_int64(lease_until);
  read.optional_int64(next_run_at);
  read.int64(job.max_retries);
  read.int64(job.retry_count);
  read.optional_text(job.last_error);
  read.optional_text(job.payload_json);
  read.int64(created_at);
  read.int64(updated_at);
  read.optional_text(job.claim_token);
  read.optional_text(job.accepted_result_json);
  read.optional_text(job.accepted_result_sha256);
  read.optional_int64(accepted_at);
  if (read.failed()) return std::unexpected(read.take_error());
  job.lease_until = optional_seconds(lease_until);
  job.next_run_at = optional_seconds(next_run_at);
  job.created_at = StoreTime::seconds(created_at);
  job.updated_at = StoreTime::seconds(updated_at);
  job.accepted_at = optional_seconds(accepted_at);
  return job;
}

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

DatabaseResult<void> unit(DatabaseResult<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

DatabaseResult<std::optional<AcceptedIndexJobResult>> index_job_result(SqliteConnection& conn,
                                                                       std::string_view job_id) {
  auto stmt =
      conn.prepare("SELECT accepted_result_json, accepted_result_sha256, accepted_at FROM index_jobs WHERE job_id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(job_id); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*stmt, [](const SqliteStatement& row) -> DatabaseResult<AcceptedIndexJobResult> {
    AcceptedIndexJobResult result{"existing", std::nullopt, std::nullopt, std::nullopt};
    std::optional<std::int64_t> accepted_at;
    RowReader read(row);
    read.optional_text(result.result_json);
    read.optional_text(result.result_sha256);
    read.optional_int64(accepted_at);
    if (read.failed()) return std::unexpected(read.take_error());
    result.accepted_at = optional_seconds(accepted_at);
    return result;
  });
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

DatabaseResult<bool> SqliteUnitOfWork::run(const store_op::MarkIndexJobDone& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  auto changed = conn_.execute(
      "UPDATE index_jobs SET status='DONE',lease_until=NULL,claim_token=NULL,updated_at=?1 WHERE job_id=?2 AND "
      "status='DOING' AND (?3 IS NULL OR claim_token=?3)",
      *now, op.job_id, op.claim_token);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed != 0;
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::MarkIndexJobFailed& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  return unit(conn_.execute(
      "UPDATE index_jobs SET status=CASE WHEN ?1 THEN 'FAILED' ELSE status END,lease_until=NULL,claim_token=NULL,"
      "last_error=?2,updated_at=?3 WHERE job_id=?4 AND status='DOING' AND (?5 IS NULL OR claim_token=?5)",
      op.final, truncate_error(op.error), *now, op.job_id, op.claim_token));
}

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

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::BumpRetryAndRequeue& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::int64_t next = saturating_add(*now, op.next_run_at_seconds < 0 ? 0 : op.next_run_at_seconds);
  return unit(conn_.execute(
      "UPDATE index_jobs SET retry_count=retry_count+1,last_error=?1,status=CASE WHEN retry_count+1>=max_retries "
      "THEN 'FAILED' ELSE 'PENDING' END,lease_until=NULL,claim_token=NULL,next_run_at=CASE WHEN "
      "retry_count+1>=max_retries THEN NULL ELSE ?2 END,updated_at=?3 WHERE job_id=?4 AND status='DOING' AND (?5 IS "
      "NULL OR claim_token=?5)",
      truncate_error(op.error), next, *now, op.job_id, op.claim_token));
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::RequeueIndexJobAtTail& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  auto tail = conn_.query_required_int64("SELECT COALESCE(MAX(created_at),?1)+1 FROM index_jobs", *now);
  if (!tail) return std::unexpected(std::move(tail.error()));
  return unit(conn_.execute(
      "UPDATE index_jobs SET status='PENDING',lease_until=NULL,claim_token=NULL,next_run_at=?1,payload_json=?2,"
      "created_at=?3,updated_at=?4 WHERE job_id=?5 AND status='DOING' AND (?6 IS NULL OR claim_token=?6)",
      saturating_add(*now, op.delay_seconds < 0 ? 0 : op.delay_seconds), op.payload_json, *tail, *now, op.job_id,
      op.claim_token));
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
