// PostgresStore: the handle of one PostgreSQL store, one database (named by
// a DSN) and one schema in it, over a pool of blocking libpq connections.
//
// from_dsn(dsn, schema), in this order: the DSN is parsed by libpq's parser
// (failure: Backend with the parser's text, passwords masked), then the
// schema's Tables are built (failure: InvalidIdentifier), then the pool
// (core/pool.h) is set up. No connection is opened before the first checkout;
// a wrong host or password surfaces there as Backend. TLS follows the DSN's
// sslmode (libpq's default).
//
// Calls (all blocking, on the calling thread; see store_operations.h):
//   client(watch)        checks out a pooled connection (statements on it
//                        run in autocommit mode; it goes back when dropped);
//                        one opened for it is watched as `watch` says
//                        (core/connect_attempt.h)
//   ensure_schema()      sends schema_batch() (core/schema.h) as one simple
//                        query on a pooled connection, then moves the
//                        pool's schema epoch (every connection on the DSN
//                        drops its prepared statements; core/pool.h); so does
//                        the graph schema's creation
//   transaction(body)    the transaction driver: checkout, BEGIN, body on a
//                        PostgresUnitOfWork, COMMIT when the body succeeds,
//                        ROLLBACK when it fails
//   read(body)           body on a unit of work over a pooled connection in
//                        autocommit mode (each statement its own snapshot)
//   run(op)              an operation of the shared set alone, in its own
//                        transaction or on the read path (store_operations.h),
//                        after the checks that come before any connection
//                        (core/early_checks.h)
//
// Transaction driver outcomes:
//   checkout fails                 that error; the body never runs
//   BEGIN fails                    Backend; the body never runs
//   body fails with E, rollback ok E unchanged
//   body fails, rollback fails     Backend "{E's text}; rollback failed: {text}"
//   body succeeds, COMMIT fails    Backend; the body's value is dropped
//   COMMIT answered by ROLLBACK    Backend "commit rolled back: the
//                                  transaction had failed earlier"
//   body succeeds, COMMIT ok       the value
// Nothing is retried. The connection goes back to the pool on every path;
// one whose transaction could not be ended is closed instead. A body left
// by an exception is rolled back by a guard before the exception goes on.
//
// Thread-safety: a store may be used from any number of threads at once;
// each transaction holds one pooled connection from BEGIN to its end.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_STORE_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_STORE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store-postgres/core/early_checks.h"
#include "store-postgres/core/error.h"
#include "store-postgres/core/pool.h"
#include "store-postgres/core/tables.h"
#include "store-postgres/core/unit_of_work.h"
#include "store/function_ref.h"
#include "store/store_operations.h"

namespace marnivole {

// The operations of the shared set whose unit-of-work form is exactly one
// statement that takes any number of rows (or none, when it answers
// early): the store handle runs them through run_one_statement. The hot
// calls of a worker loop: a lane claim and its settlement.
template <class Op>
inline constexpr bool kOneStatementOperation =
    std::is_same_v<Op, store_op::ClaimProjectedLaneMessages> ||
    std::is_same_v<Op, store_op::AckProjectedLaneMessage> ||
    std::is_same_v<Op, store_op::RequeueProjectedLaneMessage> ||
    std::is_same_v<Op, store_op::DeadLetterProjectedLaneMessage>;

class PostgresStore final : public DatabaseStore {
 public:
  static DatabaseResult<PostgresStore> from_dsn(std::string_view dsn, std::string_view schema);

  PostgresStore(PostgresStore&&) noexcept = default;
  PostgresStore& operator=(PostgresStore&&) noexcept = default;

  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kPostgres; }
  const Tables& tables() const noexcept { return *tables_; }
  const PgPool& pool() const noexcept { return pool_; }

  DatabaseResult<PooledConnection> client(const PgConnectWatch& watch = {}) const { return pool_.checkout(watch); }
  DatabaseResult<void> ensure_schema() const;

  DatabaseResult<void> write_transaction(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) override;
  DatabaseResult<void> read(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) override;

  // The transaction driver over the PostgreSQL unit of work.
  DatabaseResult<void> run_transaction(FunctionRef<DatabaseResult<void>(PostgresUnitOfWork&)> body) const;
  // The driver of an operation that is one statement (kOneStatementOperation):
  // BEGIN, the statement and COMMIT go out together, one round trip
  // (PgConnection::begin_one_statement); the same outcomes as
  // run_transaction, a failed statement rolled back. The body must run at
  // most one statement, without a row rule.
  DatabaseResult<void> run_one_statement(FunctionRef<DatabaseResult<void>(PostgresUnitOfWork&)> body) const;
  DatabaseResult<void> run_read(FunctionRef<DatabaseResult<void>(PostgresUnitOfWork&)> body) const;

  // The store-handle form of an operation of the shared set
  // (DatabaseStore::run), after check_before_connection (core/early_checks.h),
  // or of a graph write, in a transaction of its own.
  template <class Op>
  DatabaseResult<typename Op::Result> run(const Op& op) {
    if (auto checked = check_before_connection(op); !checked) return std::unexpected(std::move(checked.error()));
    if constexpr (kOneStatementOperation<Op>) {
      std::optional<DatabaseResult<typename Op::Result>> answer;
      DatabaseResult<void> status = run_one_statement([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
        answer.emplace(uow.run(op));
        if (!*answer) return std::unexpected(answer->error());
        return {};
      });
      if (!status) return std::unexpected(std::move(status.error()));
      return std::move(*answer);
    } else if constexpr (runs_on_postgres_unit_of_work<Op>) {
      return transaction([&](PostgresUnitOfWork& uow) { return uow.run(op); });
    } else {
      return DatabaseStore::run(op);
    }
  }

  // Gives orphaned lane claims back to their lanes, in a transaction of its
  // own; answers the ids (lanes/repair.h).
  DatabaseResult<std::vector<std::string>> repair_orphaned_claimed_lane_messages(
      std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) const;

  // The operations of the store handle alone, each on a pooled connection
  // taken first (graph/tables.h, graph/reads.h).
  DatabaseResult<void> run(const store_op::EnsureSchema&) { return ensure_schema(); }
  DatabaseResult<void> run(const store_op::CreateGraphSchema& op);
  DatabaseResult<std::vector<GraphRecord>> run(const store_op::GraphProjectionRecords& op);
  DatabaseResult<std::vector<VectorMatch>> run(const store_op::GraphProjectionVectorQuery& op);

  // DatabaseStore::transaction over the PostgreSQL unit of work: body
  // (PostgresUnitOfWork&) returns DatabaseResult<T>.
  template <class Body>
  auto transaction(Body&& body) {
    return DatabaseStore::transaction(
        [&](UnitOfWork& uow) { return body(static_cast<PostgresUnitOfWork&>(uow)); });
  }

 private:
  PostgresStore(std::shared_ptr<const Tables> tables, PgPool pool) noexcept
      : tables_(std::move(tables)), pool_(std::move(pool)) {}

  std::shared_ptr<const Tables> tables_;
  PgPool pool_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_STORE_H_
