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
#ifndef MARNIVOLE_STORE_SQLITE_SQLITE_RUN_ROWS_H_
#define MARNIVOLE_STORE_SQLITE_SQLITE_RUN_ROWS_H_

#include "store-sqlite/sqlite_connection.h"
#include "store-sqlite/store_clock.h"
#include "store/run_rows.h"

namespace marnivole {

class SqliteRunRows final : public RunRows {
 public:
  SqliteRunRows(SqliteConnection& conn, const StoreClock& clock) noexcept : conn_(conn), clock_(clock) {}

  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kSqlite; }

  DatabaseResult<void> lock_transition_id(std::string_view) override { return {}; }
  DatabaseResult<void> lock_run(std::string_view) override { return {}; }
  DatabaseResult<void> lock_open_lane_rows(std::string_view) override { return {}; }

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
  DatabaseResult<bool> claim_lease_live(const ClaimedLaneRow& row) override;
  DatabaseResult<std::int64_t> complete_claimed_message(std::string_view message_id,
                                                        std::string_view claimed_by) override;
  DatabaseResult<std::optional<std::string>> run_execute_payload(std::string_view run_id) override;
  DatabaseResult<void> withdraw_open_lane_messages(std::string_view run_id) override;
  DatabaseResult<void> project_lane_message(const NewProjectedLaneMessage& message) override;

  DatabaseResult<std::int64_t> now_millis() override { return clock_.unix_epoch_millis(); }
  DatabaseResult<std::int64_t> now_seconds() override { return clock_.unix_epoch_seconds(); }

  bool effect_recording_looks_up_id() const noexcept override { return false; }

 private:
  SqliteConnection& conn_;
  const StoreClock& clock_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_SQLITE_RUN_ROWS_H_
