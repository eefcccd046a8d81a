// PostgresRunRows: the PostgreSQL store's reads and writes for the
// run-recording steps (store/run_rows.h), in the caller's transaction.
//
// LOCK ORDER on one run, followed by every path (and by the run service):
//   1. the run's lane message rows, FOR UPDATE, in ascending message_id
//      bytes (lock_claimed_message: the one claimed row;
//      lock_open_lane_rows: every open row of the run);
//   2. the recorded transition lock, class 41 on
//      "recorded-transition\x1f{id}";
//   3. the recorded run lock, class 42 on "recorded-run\x1f{run}";
//   4. the lane inbox and conversation locks, classes 31 and 32
//      (project_lane_message).
// Advisory locks are held until the transaction ends and are re-entrant.
// A claimed result locks its lane row, then records (41, 42); a claimed
// effect takes 41 (its effect id) and 42 right after its lane row, before it
// reads the run, its state and its latest event. A cancel locks the run's
// open lane rows, then 41 on "start-{run}" (the id of a start it may have to
// record, so that it meets a concurrent start in the same order), then 42,
// and only then reads and writes; its own cancel transition asks for 41 on
// "cancel-{run}-{seq}", which only a cancel of the same run, waiting behind
// it on 42, could hold. A resume takes 41 (its resume id) and 42 before it
// reads the run row, records under them and then projects its step message
// (31, 32).
//
// A claimed message's lease is live while lease_until >= NOW() (read with
// the row; a NULL lease is not live); the completion compares with NOW()
// too. A run-execute payload that is NULL or does not read as text counts as
// none. The clock is unix_epoch_millis() (core/error.h).
//
// Thread-safety: as the transaction's connection (one thread).
#ifndef MARNIVOLE_STORE_POSTGRES_RUNS_RUN_ROWS_H_
#define MARNIVOLE_STORE_POSTGRES_RUNS_RUN_ROWS_H_

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store/run_rows.h"

namespace marnivole {

class PostgresRunRows final : public RunRows {
 public:
  PostgresRunRows(PgConnection& tx, const Tables& tables) noexcept : tx_(tx), tables_(tables) {}

  MARNIVOLE_RUN_ROWS_OVERRIDES

 private:
  PgConnection& tx_;
  const Tables& tables_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_RUNS_RUN_ROWS_H_
