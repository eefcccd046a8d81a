// SqliteCheckpointRows: the SQLite store's reads and writes for the replay
// cursor advance and the entity projection recovery and rebuild
// (store/checkpoint_rows.h), on the caller's connection inside its write
// transaction. The store lock makes each writer one step, so neither the
// cursor nor the checkpoint takes a lock of its own.
//
// Thread-safety: as the connection (one thread).
#ifndef MARNIVOLE_STORE_SQLITE_EVENTS_CHECKPOINT_ROWS_H_
#define MARNIVOLE_STORE_SQLITE_EVENTS_CHECKPOINT_ROWS_H_

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store_clock.h"
#include "store/checkpoint_rows.h"

namespace marnivole {

class SqliteCheckpointRows final : public CheckpointRows {
 public:
  SqliteCheckpointRows(SqliteConnection& conn, const StoreClock& clock) noexcept : conn_(conn), clock_(clock) {}

  MARNIVOLE_CHECKPOINT_ROWS_OVERRIDES

 private:
  SqliteConnection& conn_;
  const StoreClock& clock_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_EVENTS_CHECKPOINT_ROWS_H_
