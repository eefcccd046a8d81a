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
// it on 42, could hold. A resume records (41, 42) and then projects its step
// message (31, 32).
//
// A claimed message's lease is live while lease_until >= NOW() (read with
// the row; a NULL lease is not live); the completion compares with NOW()
// too. A run-execute payload that is NULL or does not read as text counts as
// none. The clock is unix_epoch_millis() (postgres_error.h).
//
// Thread-safety: as the transaction's connection (one thread).
#ifndef MARNIVOLE_STORE_POSTGRES_POSTGRES_RUN_ROWS_H_
#define MARNIVOLE_STORE_POSTGRES_POSTGRES_RUN_ROWS_H_

#include "store-postgres/pg_connection.h"
#include "store-postgres/tables.h"
#include "store/run_rows.h"

namespace marnivole {

class PostgresRunRows final : public RunRows {
 public:
  PostgresRunRows(PgConnection& tx, const Tables& tables) noexcept : tx_(tx), tables_(tables) {}

  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kPostgres; }

  DatabaseResult<void> lock_transition_id(std::string_view transition_id) override;
  DatabaseResult<void> lock_run(std::string_view run_id) override;
  DatabaseResult<void> lock_open_lane_rows(std::string_view run_id) override;

  DatabaseResult<std::optional<ServerRun>> run_row(std::string_view run_id) override;
  DatabaseResult<void> create_run(const ServerRunCreate& run) override;
  DatabaseResult<std::int64_t> update_run(std::string_view run_id, const ServerRunUpdate& update) override;
  DatabaseResult<void> flag_run_cancel(std::string_view run_id, std::int64_t now_ms) override;
  DatabaseResult<std::int64_t> latest_event_seq(std::string_view run_id) override;
  DatabaseResult<std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>> transition_by_id(
      std::string_view transition_id) override;
  DatabaseResult<bool> newer_transition_exists(std::string_view run_id, std::int64_t seq) override;
  DatabaseResult<void> each_transition_event(
      std::string_view run_id, FunctionRef<void(std::int64_t seq, std::string_view payload_json)> visit) override;
  DatabaseResult<std::int64_t> insert_transition_event(std::string_view run_id, std::string payload_json) override;

  DatabaseResult<std::optional<NamedProjection>> projection(std::string_view namespace_name,
                                                            std::string_view key) override;
  DatabaseResult<void> replace_projection(std::string_view namespace_name, std::string_view key,
                                          const NamedProjectionWrite& write) override;

  DatabaseResult<std::optional<ClaimedLaneRow>> lock_claimed_message(std::string_view message_id) override;
  DatabaseResult<bool> claim_lease_live(const ClaimedLaneRow& row) override { return row.lease_live; }
  DatabaseResult<std::int64_t> complete_claimed_message(std::string_view message_id,
                                                        std::string_view claimed_by) override;
  DatabaseResult<std::optional<std::string>> run_execute_payload(std::string_view run_id) override;
  DatabaseResult<void> withdraw_open_lane_messages(std::string_view run_id) override;
  DatabaseResult<void> project_lane_message(const NewProjectedLaneMessage& message) override;

  DatabaseResult<std::int64_t> now_millis() override;
  DatabaseResult<std::int64_t> now_seconds() override;

  bool effect_recording_looks_up_id() const noexcept override { return true; }

 private:
  PgConnection& tx_;
  const Tables& tables_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_POSTGRES_RUN_ROWS_H_
