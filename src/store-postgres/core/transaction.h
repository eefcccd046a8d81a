// run_in_transaction: the transaction driver of the PostgreSQL stores over
// one connection that the caller has checked out.
//
//   BEGIN fails                    Backend; the body never runs
//   body fails with E, rollback ok E unchanged
//   body fails, rollback fails     Backend "{E's text}; rollback failed: {text}"
//   body succeeds, COMMIT fails    Backend
//   COMMIT answered by ROLLBACK    Backend "commit rolled back: the
//                                  transaction had failed earlier"
//   body succeeds, COMMIT ok       success
// Nothing is retried. A body left by an exception is rolled back by a guard
// before the exception goes on.
//
// run_in_savepoint: a body inside the open transaction under a savepoint
// (PgConnection::savepoint; nothing goes out for it until the body's first
// statement, or the release until the next statement after the body):
//   body succeeds                  the savepoint released, success
//   body fails with E, undo ok     the body's work undone, E unchanged
//   body fails, undo fails         Backend "{E's text}; rollback failed:
//                                  {text}" (the transaction is lost)
// Outside a transaction the body runs alone.
//
// Thread-safety: uses only the connection it is given.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_TRANSACTION_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_TRANSACTION_H_

#include "store-postgres/core/connection.h"
#include "store/function_ref.h"

namespace marnivole {

DatabaseResult<void> run_in_transaction(PgConnection& tx, FunctionRef<DatabaseResult<void>()> body);
DatabaseResult<void> run_in_savepoint(PgConnection& tx, FunctionRef<DatabaseResult<void>()> body);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_TRANSACTION_H_
