// Operations of the shared set that the SQLite store does not carry out yet
// (runs, recorded transitions, lane messages, index jobs, design versions):
// each answers the `Sqlite` error "operation {kind} is not supported by the
// SQLite store yet" and touches nothing.
#include "json/error_text.h"
#include "store-sqlite/sqlite_unit_of_work.h"

namespace marnivole {

#define MARNIVOLE_SQLITE_PENDING_OPERATIONS(X) \
  X(RequestServerRunCancel)

#define MARNIVOLE_SQLITE_PENDING_RUN(Op)                                                                     \
  DatabaseResult<store_op::Op::Result> SqliteUnitOfWork::run(const store_op::Op&) {                          \
    return std::unexpected(sqlite_engine_error(                                                              \
        error_text("operation {} is not supported by the SQLite store yet", {store_op::Op::kKind})));        \
  }
MARNIVOLE_SQLITE_PENDING_OPERATIONS(MARNIVOLE_SQLITE_PENDING_RUN)
#undef MARNIVOLE_SQLITE_PENDING_RUN

}  // namespace marnivole
