// PostgresUnitOfWork: the store's operations on one open transaction.
//
// THE UNIT-OF-WORK CONTRACT
//
// A unit of work is made by PostgresStore for the span of one body: by the
// transaction driver (PostgresStore::transaction, write_transaction) after
// BEGIN has succeeded, or on the read path (PostgresStore::read) on a
// pooled connection in autocommit mode. It holds the store's table names
// (Tables, shared and immutable) and the connection that carries the
// transaction, borrowed from the driver.
//
//   - Its operations run their statements on that connection, one after
//     another, and never begin, commit or roll back: the driver commits when
//     the body succeeds and rolls back when it fails, so a body asks for a
//     rollback by returning an error (TransactionAborted with a text of its
//     own, for example).
//   - A refusal by a check (an empty namespace, a negative value) sends no
//     statement, so the transaction stays usable; a failed statement leaves
//     the transaction failed, and the driver's commit then reports it.
//   - Advisory locks taken through it (advisory_lock.h) last until the
//     transaction ends.
//   - It must not be used after the body returns, nor by two threads at
//     once. There are no savepoints and no nesting.
//
// Shared operations are run() overrides (store/store_operations.h). Of the
// operations only PostgreSQL has, those with a unit-of-work form (the graph
// writes, MARNIVOLE_POSTGRES_UNIT_OF_WORK_OPERATIONS) are run() overloads of
// this class; the others run on the store handle alone (postgres_store.h).
//
// Thread-safety: one thread at a time, within the body it was passed to.
#ifndef MARNIVOLE_STORE_POSTGRES_POSTGRES_UNIT_OF_WORK_H_
#define MARNIVOLE_STORE_POSTGRES_POSTGRES_UNIT_OF_WORK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/worker_result.h"
#include "store-postgres/pg_connection.h"
#include "store-postgres/tables.h"
#include "store/store_operations.h"

// The operations of MARNIVOLE_POSTGRES_STORE_OPERATIONS that also run on a
// caller's transaction.
#define MARNIVOLE_POSTGRES_UNIT_OF_WORK_OPERATIONS(X) \
  X(UpsertGraphProjection)                            \
  X(PatchGraphProjectionMetadata)                     \
  X(GraphMutation)                                    \
  X(GraphMetadataPatchMutation)                       \
  X(GraphDeleteMutation)

namespace marnivole {

template <class Op>
inline constexpr bool runs_on_postgres_unit_of_work = false;
#define MARNIVOLE_POSTGRES_OWN_OPERATION(Op) \
  template <>                               \
  inline constexpr bool runs_on_postgres_unit_of_work<store_op::Op> = true;
MARNIVOLE_POSTGRES_UNIT_OF_WORK_OPERATIONS(MARNIVOLE_POSTGRES_OWN_OPERATION)
#undef MARNIVOLE_POSTGRES_OWN_OPERATION

class PostgresUnitOfWork : public UnitOfWork {
 public:
  PostgresUnitOfWork(std::shared_ptr<const Tables> tables, PgConnection& tx) noexcept
      : tables_(std::move(tables)), tx_(tx) {}
  PostgresUnitOfWork(const PostgresUnitOfWork&) = delete;
  PostgresUnitOfWork& operator=(const PostgresUnitOfWork&) = delete;

  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kPostgres; }

  const Tables& tables() const noexcept { return *tables_; }
  // The connection that carries the transaction (for statements of the
  // caller's own, and for the free functions of the store).
  PgConnection& tx() const noexcept { return tx_; }

#define MARNIVOLE_POSTGRES_RUN(Op) DatabaseResult<store_op::Op::Result> run(const store_op::Op& op) override;
  MARNIVOLE_SHARED_STORE_OPERATIONS(MARNIVOLE_POSTGRES_RUN)
  MARNIVOLE_SERVICE_STORE_OPERATIONS(MARNIVOLE_POSTGRES_RUN)
#undef MARNIVOLE_POSTGRES_RUN

  // Lane messages (lane_claims.h, lane_settlement.h): the claim of the
  // shared set with no further condition, or only that run's messages; and
  // the payload update, which fails unless exactly one message changed.
  DatabaseResult<std::vector<ProjectedLaneMessage>> claim_projected_lane_messages(std::string_view namespace_name,
                                                                                  std::string_view inbox_id,
                                                                                  std::string_view claimed_by,
                                                                                  std::uint64_t limit,
                                                                                  std::int64_t lease_seconds);
  DatabaseResult<std::vector<ProjectedLaneMessage>> claim_projected_lane_messages_for_run(
      std::string_view namespace_name, std::string_view inbox_id, std::string_view claimed_by, std::string_view run_id,
      std::uint64_t limit, std::int64_t lease_seconds);
  DatabaseResult<void> update_projected_lane_message_payload(std::string_view message_id,
                                                             std::string_view payload_json);
  // The messages of one namespace, inbox and status, counted up to `limit`
  // (lane_messages.h).
  DatabaseResult<std::uint64_t> count_projected_lane_messages(std::string_view namespace_name,
                                                             std::string_view inbox_id, std::string_view status,
                                                             std::uint64_t limit);

#define MARNIVOLE_POSTGRES_OWN_RUN(Op) DatabaseResult<store_op::Op::Result> run(const store_op::Op& op);
  MARNIVOLE_POSTGRES_UNIT_OF_WORK_OPERATIONS(MARNIVOLE_POSTGRES_OWN_RUN)
#undef MARNIVOLE_POSTGRES_OWN_RUN
  // The named projection of (namespace, key) read with a row lock held until
  // the transaction ends (named_projections.h); none, and no lock, when the
  // row does not exist.
  DatabaseResult<std::optional<NamedProjection>> lock_named_projection(std::string_view namespace_name,
                                                                       std::string_view key);
  // The runtime queue admission lock of the store's schema (server_runs.h).
  DatabaseResult<void> lock_runtime_queue_admission();
  // The lock of one workflow design's changes (class 23, keyed by the
  // schema's event table and the workflow id): changes of one design take
  // it before they read the stream, so they run one after another; changes
  // of different designs never wait for each other.
  DatabaseResult<void> lock_workflow_design(std::string_view workflow_id);
  // The service registry locks of the store's schema (advisory_lock.h,
  // class 25), taken before any read by a body that writes registry rows:
  // the registry lock (shared, or exclusive for a rewrite of every row),
  // then the lock of the one service whose row it writes.
  DatabaseResult<void> lock_service_registry(bool exclusive);
  DatabaseResult<void> lock_service(std::string_view service_id);
  // A worker's effect for the step it claimed (run_control.h).
  DatabaseResult<RecordedTransitionResult> apply_claimed_recorded_worker_effect(
      const RecordedWorkerHandoff& handoff, const RecordedWorkerSuccessEffect& effect);

 private:
  std::shared_ptr<const Tables> tables_;
  PgConnection& tx_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_POSTGRES_UNIT_OF_WORK_H_
