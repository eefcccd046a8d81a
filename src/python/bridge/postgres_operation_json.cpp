#include "python/bridge/postgres_operation_json.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "python/bridge/store_answer_json.h"
#include "store-postgres/core/error.h"

namespace marnivole {

namespace {

constexpr std::string_view kUnsupportedInTransaction = "unsupported PostgreSQL batch operation";

template <class Op, class... Ops>
constexpr bool kOneOf = (std::is_same_v<Op, Ops> || ...);

template <class Op>
constexpr bool kPostgresTransactionControl =
    kOneOf<Op, store_control::BeginTransaction, store_control::CommitTransaction, store_control::RollbackTransaction>;

// Kinds that set up the schema; they answer {"initialized":true}.
template <class Op>
constexpr bool kSchemaSetup = kOneOf<Op, store_op::EnsureSchema, store_op::CreateGraphSchema>;

// Kinds that never run on a caller's transaction: transaction control, the
// batch itself, schema set-up, and the reads that have no form on an open
// transaction.
template <class Op>
constexpr bool kRefusedInTransaction =
    kPostgresTransactionControl<Op> || kSchemaSetup<Op> || std::is_same_v<Op, PostgresStoreBatch> ||
    kOneOf<Op, store_op::GraphProjectionRecords, store_op::GraphProjectionVectorQuery,
           store_op::LatestRetainedEventSeq, store_op::CursorGet, store_op::RecoverEntityProjection,
           store_op::RebuildEntityProjection, store_op::GetNamedProjection, store_op::ListNamedProjections,
           store_op::GetWorkflowDesignSnapshot, store_op::GetWorkflowDesignDelta, store_op::GetServerRun,
           store_op::ListServerRuns, store_op::ListServerRunEvents, store_op::ReadRecordedRuntimeState,
           store_op::ListIndexJobs, store_op::GetProjectedLaneMessage, store_op::ListProjectedLaneMessages>;

// The operation on an open unit of work; a PostgreSQL-only kind the unit of
// work has no form of yet answers that it is not available.
template <class Op>
DatabaseResult<typename Op::Result> run_on(PostgresUnitOfWork& uow, const Op& op) {
  if constexpr (requires { uow.run(op); }) {
    return uow.run(op);
  } else {
    return std::unexpected(not_available_error(Op::kKind));
  }
}

template <class Result>
DatabaseResult<void> push(std::string& out, DatabaseResult<Result>&& result) {
  return push_result(out, DatabaseBackend::kPostgres, std::move(result));
}

DatabaseResult<void> push_initialized(std::string& out, DatabaseResult<void>&& done) {
  if (!done) return done;
  out += R"({"initialized":true})";
  return {};
}

struct UnitOfWorkRunner {
  PostgresUnitOfWork& uow;
  std::string& out;

  template <class Op>
  DatabaseResult<void> operator()(Op& op) const {
    if constexpr (std::is_same_v<Op, store_op::GetIndexJobResult>) {
      return std::unexpected(postgres_aborted_error("get_index_job_result is not available inside a transaction"));
    } else if constexpr (kRefusedInTransaction<Op>) {
      return std::unexpected(postgres_aborted_error(kUnsupportedInTransaction));
    } else {
      return push(out, run_on(uow, op));
    }
  }
};

struct StoreRunner {
  PostgresStore& store;
  std::string& out;

  template <class Op>
  DatabaseResult<void> operator()(Op& op) const {
    if constexpr (kPostgresTransactionControl<Op>) {
      return std::unexpected(postgres_aborted_error("PostgreSQL transaction control cannot be nested as an operation"));
    } else if constexpr (std::is_same_v<Op, PostgresStoreBatch>) {
      return run_batch(op);
    } else if constexpr (std::is_same_v<Op, store_op::EnsureSchema>) {
      return push_initialized(out, store.ensure_schema());
    } else if constexpr (std::is_same_v<Op, store_op::CreateGraphSchema>) {
      return push_initialized(out, store.run(op));
    } else {
      // The store handle's own form: shared kinds and PostgreSQL-only kinds
      // alike, including those that run only on the handle (graph schema,
      // graph reads), each in its own transaction or on the read path.
      return push(out, store.run(op));
    }
  }

  // One transaction over the items; an item's failure (or the abort flag)
  // rolls every item back.
  DatabaseResult<void> run_batch(PostgresStoreBatch& batch) const {
    return store.run_transaction([&](PostgresUnitOfWork& uow) {
      return push_batch_answers(out, DatabaseBackend::kPostgres, batch.operations, batch.abort,
                                "requested by PostgreSQL JSON ABI abort flag",
                                [&](PostgresStoreOperation&& item, std::string& text) {
                                  return postgres_uow_operation_json(uow, std::move(item), text);
                                });
    });
  }
};

}  // namespace

DatabaseResult<void> postgres_store_operation_json(PostgresStore& store, PostgresStoreOperation&& operation,
                                                   std::string& out) {
  PostgresStoreOperation op = std::move(operation);
  return std::visit(StoreRunner{store, out}, op);
}

DatabaseResult<void> postgres_uow_operation_json(PostgresUnitOfWork& uow, PostgresStoreOperation&& operation,
                                                 std::string& out) {
  PostgresStoreOperation op = std::move(operation);
  return std::visit(UnitOfWorkRunner{uow, out}, op);
}

}  // namespace marnivole
