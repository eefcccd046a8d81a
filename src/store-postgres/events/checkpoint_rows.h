// PostgresCheckpointRows: the PostgreSQL store's reads and writes for the
// replay cursor advance and the entity projection recovery and rebuild
// (store/checkpoint_rows.h), in the caller's transaction.
//
// Locks, held until the transaction ends: the cursor advance takes class 1
// on cursor_lock_key(namespace, consumer); a recovery or rebuild takes class
// 2 on the cursor key, then class 3 on the projection key (then class 1
// through the strict advance of a recovery), so recoveries and rebuilds of
// one cursor or one projection run one after the other.
//
// Thread-safety: as the transaction's connection (one thread).
#ifndef MARNIVOLE_STORE_POSTGRES_EVENTS_CHECKPOINT_ROWS_H_
#define MARNIVOLE_STORE_POSTGRES_EVENTS_CHECKPOINT_ROWS_H_

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store/checkpoint_rows.h"

namespace marnivole {

class PostgresCheckpointRows final : public CheckpointRows {
 public:
  PostgresCheckpointRows(PgConnection& tx, const Tables& tables) noexcept : tx_(tx), tables_(tables) {}

  MARNIVOLE_CHECKPOINT_ROWS_OVERRIDES

 private:
  PgConnection& tx_;
  const Tables& tables_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_EVENTS_CHECKPOINT_ROWS_H_
