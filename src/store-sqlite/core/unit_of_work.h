// SqliteUnitOfWork: the SQLite store's operations on one connection whose
// transaction the caller owns (a fresh connection inside "BEGIN IMMEDIATE"
// or the handle's own connection inside a savepoint, see core/store.h).
// Every operation runs its statements directly on that connection; none
// begins, commits, rolls back or opens a savepoint, and none takes the store
// lock. After an error the caller rolls back (the store's write rule does).
// savepoint() nests a body under "SAVEPOINT marnivole_step" (run_in_savepoint
// below), after which a failed body leaves the transaction usable again.
//
// The shared operation set (store_operations.h) is implemented as run()
// overloads; the operations only the SQLite store has are further run()
// overloads on SqliteUnitOfWork's own operation structs.
//
// Thread-safety: used by one thread at a time, never after the body it was
// given to returns.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_UNIT_OF_WORK_H_
#define MARNIVOLE_STORE_SQLITE_CORE_UNIT_OF_WORK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store_clock.h"
#include "store/store_operations.h"

namespace marnivole {

// A body on the connection's open transaction under "SAVEPOINT
// marnivole_step": released when the body succeeds; when it fails, "ROLLBACK
// TO marnivole_step" and "RELEASE marnivole_step" undo its work and its error
// is answered, or, when the undo fails, the Engine error "{body's error};
// rollback failed: {text}". In autocommit (the read path) the body runs
// alone.
DatabaseResult<void> run_in_savepoint(SqliteConnection& conn, FunctionRef<DatabaseResult<void>()> body);

class SqliteUnitOfWork final : public UnitOfWork {
 public:
  SqliteUnitOfWork(SqliteConnection& conn, const StoreClock& clock) noexcept : conn_(conn), clock_(clock) {}

  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kSqlite; }
  SqliteConnection& connection() noexcept { return conn_; }
  const StoreClock& clock() const noexcept { return clock_; }

  DatabaseResult<void> savepoint(FunctionRef<DatabaseResult<void>()> body) override;

#define MARNIVOLE_SQLITE_DECLARE_RUN(Op) DatabaseResult<store_op::Op::Result> run(const store_op::Op& op) override;
  MARNIVOLE_SHARED_STORE_OPERATIONS(MARNIVOLE_SQLITE_DECLARE_RUN)
  MARNIVOLE_SERVICE_STORE_OPERATIONS(MARNIVOLE_SQLITE_DECLARE_RUN)
#undef MARNIVOLE_SQLITE_DECLARE_RUN

  // The operations of the SQLite store alone.
#define MARNIVOLE_SQLITE_DECLARE_OWN_RUN(Op) DatabaseResult<store_op::Op::Result> run(const store_op::Op& op);
  MARNIVOLE_SQLITE_STORE_OPERATIONS(MARNIVOLE_SQLITE_DECLARE_OWN_RUN)
#undef MARNIVOLE_SQLITE_DECLARE_OWN_RUN

  // Gives orphaned lane claims back to their lanes (lanes/repair.h).
  DatabaseResult<std::vector<std::string>> repair_orphaned_claimed_lane_messages(
      std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit);

 private:
  SqliteConnection& conn_;
  const StoreClock& clock_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_CORE_UNIT_OF_WORK_H_
