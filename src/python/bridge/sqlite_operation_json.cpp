/*
 * Runs a typed SQLite operation by visiting its variant, with the branch for each kind chosen at
 * compile time. One visitor serves whole operations on a store, the other serves batch items on a
 * unit of work. A batch joins the two: the first visitor opens a transaction and passes each item
 * to the second, which accepts fewer kinds. Both append their answers to the caller's text.
 */
#include "python/bridge/sqlite_operation_json.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "python/bridge/store_answer_json.h"
#include "store-sqlite/core/error.h"

namespace marnivole {
namespace {

// ---------------------------------------------------------------------------
// Kinds.

template <class Op>
constexpr bool kSqliteTransactionControl =
    std::is_same_v<Op, store_control::Close> || std::is_same_v<Op, store_control::BeginTransaction> ||
    std::is_same_v<Op, store_control::CommitTransaction> || std::is_same_v<Op, store_control::RollbackTransaction>;

// True for kinds that declare kAccess; this is how the operations proper are told from the other
// members of the variant.
template <class Op>
constexpr bool kStoreOperation = requires { Op::kAccess; };

// Batch items: the kinds that write or draw a sequence, but not the runtime
// transitions (which keep their own transaction rules) nor the projection
// recovery and rebuild.
template <class Op>
constexpr bool batch_item() {
  // The test has to be if constexpr: Op::kAccess in the other branch would not compile for a kind
  // that lacks it.
  if constexpr (!kStoreOperation<Op>) {
    return false;
  } else {
    return Op::kAccess == StoreAccess::kWrite && !std::is_same_v<Op, store_op::ApplyRecordedRuntimeTransition> &&
           !std::is_same_v<Op, store_op::ApplyClaimedRecordedRuntimeTransition> &&
           !std::is_same_v<Op, store_op::RecoverEntityProjection> &&
           !std::is_same_v<Op, store_op::RebuildEntityProjection>;
  }
}

// Holds references only, so the unit of work and the text must outlive the visit.
struct BatchItemRunner {
  SqliteUnitOfWork& uow;
  std::string& out;

  template <class Op>
  DatabaseResult<void> operator()(Op& op) const {
    // Tested ahead of the general refusal so that this kind gets its own message.
    if constexpr (std::is_same_v<Op, store_op::GetIndexJobResult>) {
      return std::unexpected(sqlite_aborted_error("get_index_job_result is not available inside a transaction"));
    } else if constexpr (!batch_item<Op>()) {
      return std::unexpected(sqlite_aborted_error("unsupported SQLite batch operation"));
    } else {
      // Instantiated for accepted kinds only; a refused kind returns above without reaching the
      // unit of work.
      return push_result(out, DatabaseBackend::kSqlite, uow.run(op));
    }
  }
};

struct SqliteOperationRunner {
  SqliteStore& store;
  std::string& out;

  template <class Op>
  DatabaseResult<void> operator()(Op& op) const {
    if constexpr (std::is_same_v<Op, store_control::OpenInit>) {
      out += R"({"initialized":true})";
      return {};
    } else if constexpr (kSqliteTransactionControl<Op>) {
      // The message starts with the kind's own name, taken from kKind.
      return std::unexpected(sqlite_aborted_error(std::string(Op::kKind) + " is handled by the store cache"));
    } else if constexpr (std::is_same_v<Op, SqliteStoreBatch>) {
      return run_batch(op);
    } else {
      return push_result(out, DatabaseBackend::kSqlite, store.run_sqlite(op));
    }
  }

  // The items' answers and the abort flag are handled inside the transaction callback, so an error
  // from either ends the transaction as a failure and undoes the writes of items that had
  // succeeded.
  DatabaseResult<void> run_batch(SqliteStoreBatch& batch) const {
    return store.immediate_transaction([&](SqliteUnitOfWork& uow) -> DatabaseResult<void> {
      return push_batch_answers(out, DatabaseBackend::kSqlite, batch.operations, batch.abort,
                                "requested by SQLite JSON ABI abort flag",
                                [&](SqliteStoreOperation&& item, std::string& answers) {
                                  // Goes through the batch visitor and not the store's, so a
                                  // nested batch is refused instead of opening another
                                  // transaction.
                                  return sqlite_batch_operation_json(uow, std::move(item), answers);
                                });
    });
  }
};

}  // namespace

DatabaseResult<void> sqlite_store_operation_json(SqliteStore& store, SqliteStoreOperation&& operation,
                                                 std::string& out) {
  // Moved into a local because the visitor takes Op&, which needs an lvalue; the operation then
  // lives until the visit returns.
  SqliteStoreOperation op = std::move(operation);
  return std::visit(SqliteOperationRunner{store, out}, op);
}

DatabaseResult<void> sqlite_batch_operation_json(SqliteUnitOfWork& uow, SqliteStoreOperation&& item,
                                                 std::string& out) {
  // Taken over in the same way, so the item is released when its answer has been written.
  SqliteStoreOperation op = std::move(item);
  return std::visit(BatchItemRunner{uow, out}, op);
}

}  // namespace marnivole
