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
    if (tx_ != nullptr) (void)tx_->rollback();
  }
  void release() noexcept { tx_ = nullptr; }

 private:
  PgConnection* tx_;
};

}  // namespace

DatabaseResult<void> run_in_transaction(PgConnection& tx, FunctionRef<DatabaseResult<void>()> body) {
  if (auto begun = tx.begin(); !begun) return std::unexpected(backend(begun.error()));
  RollbackGuard guard(tx);
  DatabaseResult<void> outcome = body();
  guard.release();
  if (outcome) {
    if (auto committed = tx.commit(); !committed) return std::unexpected(backend(committed.error()));
    return {};
  }
  if (auto rolled_back = tx.rollback(); !rolled_back) {
    return std::unexpected(backend_error(
        error_text("{}; rollback failed: {}", {outcome.error().display(), describe(rolled_back.error())})));
  }
  return outcome;
}

}  // namespace marnivole
