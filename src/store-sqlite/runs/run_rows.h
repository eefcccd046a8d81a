// SqliteRunRows: the SQLite store's reads and writes for the run-recording
// steps (store/run_rows.h), on the caller's connection inside its write
// transaction. The store lock makes each writer one step, so the lock calls
// do nothing, and a claimed message is read without a row lock; its lease is
// live while lease_until >= the store clock's whole seconds.
//
// The recorded transition event type is written into the statements, never
// bound: server_run_events has a partial index whose WHERE names this type,
// and with the type bound SQLite plans the statement with the bound value
// and marks it to be prepared afresh whenever that parameter is bound again,
// so every run of a cached statement would parse and plan it anew.
//
// Thread-safety: as the connection's (one thread at a time).
#ifndef MARNIVOLE_STORE_SQLITE_RUNS_RUN_ROWS_H_
#define MARNIVOLE_STORE_SQLITE_RUNS_RUN_ROWS_H_

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store_clock.h"
#include "store/run_rows.h"

namespace marnivole {

class SqliteRunRows final : public RunRows {
 public:
  SqliteRunRows(SqliteConnection& conn, const StoreClock& clock) noexcept : conn_(conn), clock_(clock) {}

  MARNIVOLE_RUN_ROWS_OVERRIDES

 private:
  SqliteConnection& conn_;
  const StoreClock& clock_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_RUNS_RUN_ROWS_H_
