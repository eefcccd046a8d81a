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
//   - Advisory locks taken through it (core/advisory_lock.h) last until the
//     transaction ends.
//   - savepoint() nests a body under a savepoint (core/transaction.h
//     run_in_savepoint), after which a failed body leaves the transaction
//     usable again.
//   - It must not be used after the body returns, nor by two threads at
//     once.
//
// Shared operations are run() overrides (store/store_operations.h). Of the
// operations only PostgreSQL has, those with a unit-of-work form (the graph
// writes, MARNIVOLE_POSTGRES_UNIT_OF_WORK_OPERATIONS) are run() overloads of
// this class; the others run on the store handle alone (core/store.h).
//
// Thread-safety: one thread at a time, within the body it was passed to.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_UNIT_OF_WORK_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_UNIT_OF_WORK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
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

  DatabaseResult<void> savepoint(FunctionRef<DatabaseResult<void>()> body) override;

#define MARNIVOLE_POSTGRES_OWN_RUN(Op) DatabaseResult<store_op::Op::Result> run(const store_op::Op& op);
  MARNIVOLE_POSTGRES_UNIT_OF_WORK_OPERATIONS(MARNIVOLE_POSTGRES_OWN_RUN)
#undef MARNIVOLE_POSTGRES_OWN_RUN

 private:
  std::shared_ptr<const Tables> tables_;
  PgConnection& tx_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_UNIT_OF_WORK_H_
