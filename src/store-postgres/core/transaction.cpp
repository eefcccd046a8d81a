/*
 * Runs a body between the opening and closing statements of a transaction or savepoint, and lets
 * the body's result choose between keeping and undoing its work. The body's own error is returned
 * unless the undo fails too, in which case both texts are merged.
 */
#include "store-postgres/core/transaction.h"

#include "json/error_text.h"

namespace marnivole {
namespace {

// Rolls back a transaction that a body left by an exception; the pool
// closes the connection if even that fails.
class RollbackGuard {
 public:
  explicit RollbackGuard(PgConnection& tx) noexcept : tx_(&tx) {}
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;
  ~RollbackGuard() {
    // Reached with tx_ set only while an exception unwinds, so the result has nowhere to go.
    if (tx_ != nullptr) (void)tx_->rollback();
  }
  void release() noexcept { tx_ = nullptr; }

 private:
  PgConnection* tx_;
};

// The error of a body whose undo failed as well.
DatabaseError with_failed_rollback(const DatabaseError& error, const PgFailure& rollback) {
  // The merged error is always a Backend one, so the variant of the body's error survives only as
  // text.
  return backend_error(error_text("{}; rollback failed: {}", {error.display(), describe(rollback)}));
}

}  // namespace

DatabaseResult<void> run_in_transaction(PgConnection& tx, FunctionRef<DatabaseResult<void>()> body) {
  if (auto begun = tx.begin(); !begun) return std::unexpected(backend(begun.error()));
  RollbackGuard guard(tx);
  DatabaseResult<void> outcome = body();
  // Disarmed before the commit or rollback below; otherwise the destructor would send a second
  // rollback on return.
  guard.release();
  if (outcome) {
    if (auto committed = tx.commit(); !committed) return std::unexpected(backend(committed.error()));
    return {};
  }
  if (auto rolled_back = tx.rollback(); !rolled_back) {
    return std::unexpected(with_failed_rollback(outcome.error(), rolled_back.error()));
  }
  return outcome;
}

DatabaseResult<void> run_in_savepoint(PgConnection& tx, FunctionRef<DatabaseResult<void>()> body) {
  if (!tx.in_transaction()) return body();
  tx.savepoint();
  DatabaseResult<void> outcome = body();
  if (outcome) {
    tx.release_savepoint();
    return outcome;
  }
  if (auto undone = tx.rollback_to_savepoint(); !undone) {
    return std::unexpected(with_failed_rollback(outcome.error(), undone.error()));
  }
  return outcome;
}

}  // namespace marnivole
