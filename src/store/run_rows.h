// RunRows: the reads and writes a database store offers the run-recording
// steps (store/recorded_transition_steps.h, store/run_control_steps.h).
// Each backend implements it with its own statements and row mapping and
// nothing else; the steps decide the order, the checks and the answers.
//
// Every call runs inside the caller's transaction. The lock calls are the
// backend's way of ordering writers on one run: PostgreSQL takes advisory
// locks and row locks (held until the transaction ends, re-entrant); SQLite,
// whose store lock already makes each writer one step, does nothing.
//
// Thread-safety: one RunRows belongs to the unit of work that made it.
#ifndef MARNIVOLE_STORE_RUN_ROWS_H_
#define MARNIVOLE_STORE_RUN_ROWS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/persisted_transition.h"
#include "runtime/worker_handoff.h"
#include "store/database_error.h"
#include "store/event_records.h"
#include "store/function_ref.h"
#include "store/run_records.h"

namespace marnivole {

// A run's current-state projection as the state read sees it.
struct CurrentStateProjection {
  NamedProjection projection;
  bool newer_transition = false;
};

// A claimed lane message as the claim path reads it.
struct ClaimedLaneRow {
  ProjectedLaneMessage message;
  // Whether the lease was live when the row was read (PostgreSQL reads it
  // with the row; SQLite leaves it to claim_lease_live).
  bool lease_live = false;
};

class RunRows {
 public:
  virtual ~RunRows() = default;

  virtual DatabaseBackend backend() const noexcept = 0;
  DatabaseError error(DatabaseError::Payload payload) const { return DatabaseError(backend(), std::move(payload)); }

  // UnitOfWork::savepoint on the caller's transaction.
  virtual DatabaseResult<void> savepoint(FunctionRef<DatabaseResult<void>()> body) = 0;

  // ---- Locks (the order of every path on one run: lane rows, 41, 42, then
  // the lane locks 31/32 a projected message takes) ----
  // Class 41 on the transition id.
  virtual DatabaseResult<void> lock_transition_id(std::string_view transition_id) = 0;
  // Class 42 on the run id.
  virtual DatabaseResult<void> lock_run(std::string_view run_id) = 0;
  // The run's open lane message rows, in ascending message_id bytes.
  virtual DatabaseResult<void> lock_open_lane_rows(std::string_view run_id) = 0;

  // ---- Runs and their events ----
  virtual DatabaseResult<std::optional<ServerRun>> run_row(std::string_view run_id) = 0;
  virtual DatabaseResult<void> create_run(const ServerRunCreate& run) = 0;
  // The updated_at_ms written.
  virtual DatabaseResult<std::int64_t> update_run(std::string_view run_id, const ServerRunUpdate& update) = 0;
  // cancel_requested 1 and "cancelling" unless the status is final.
  virtual DatabaseResult<void> flag_run_cancel(std::string_view run_id, std::int64_t now_ms) = 0;
  // The run's latest event seq of any type (0 without events).
  virtual DatabaseResult<std::int64_t> latest_event_seq(std::string_view run_id) = 0;
  // The stored transition of that id over all runs, with its event seq; an
  // unreadable payload is InvalidPayload.
  virtual DatabaseResult<std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>> transition_by_id(
      std::string_view transition_id) = 0;
  // Each transition event of the run, in ascending seq.
  virtual DatabaseResult<void> each_transition_event(
      std::string_view run_id, FunctionRef<void(std::int64_t seq, std::string_view payload_json)> visit) = 0;
  // The new transition event's seq.
  virtual DatabaseResult<std::int64_t> insert_transition_event(std::string_view run_id, std::string payload_json) = 0;

  // ---- Projections ----
  // The run's current-state projection ("workflow_runtime_current_state",
  // run id) and, in the same statement, whether a transition event of the
  // run has a seq above its last_authoritative_seq; absent without the
  // projection.
  virtual DatabaseResult<std::optional<CurrentStateProjection>> current_state_projection(std::string_view run_id) = 0;
  // Writes (inserts or replaces) every projection in one statement; their
  // (namespace, key) pairs are distinct.
  virtual DatabaseResult<void> replace_projections(std::span<const KeyedProjectionWrite> writes) = 0;

  // ---- Lane messages ----
  // The message, locked against other claims; absent when there is none.
  virtual DatabaseResult<std::optional<ClaimedLaneRow>> lock_claimed_message(std::string_view message_id) = 0;
  // Whether the claim's lease is live now.
  virtual DatabaseResult<bool> claim_lease_live(const ClaimedLaneRow& row) = 0;
  // Completes the message when it is still claimed by `claimed_by` under a
  // live lease; the count of rows changed.
  virtual DatabaseResult<std::int64_t> complete_claimed_message(std::string_view message_id,
                                                                std::string_view claimed_by) = 0;
  // The payload text of the run's earliest "workflow.run.execute" message
  // (absent: none, or NULL).
  virtual DatabaseResult<std::optional<std::string>> run_execute_payload(std::string_view run_id) = 0;
  // Every open lane message of the run turns "cancelled" and loses its claim.
  virtual DatabaseResult<void> withdraw_open_lane_messages(std::string_view run_id) = 0;
  virtual DatabaseResult<void> project_lane_message(const NewProjectedLaneMessage& message) = 0;

  // ---- Clock ----
  virtual DatabaseResult<std::int64_t> now_millis() = 0;
  virtual DatabaseResult<std::int64_t> now_seconds() = 0;
};

// The declarations of a backend's RunRows, inside its class.
#define MARNIVOLE_RUN_ROWS_OVERRIDES                                                                              \
  DatabaseBackend backend() const noexcept override;                                                             \
  DatabaseResult<void> savepoint(FunctionRef<DatabaseResult<void>()> body) override;                              \
  DatabaseResult<void> lock_transition_id(std::string_view transition_id) override;                              \
  DatabaseResult<void> lock_run(std::string_view run_id) override;                                               \
  DatabaseResult<void> lock_open_lane_rows(std::string_view run_id) override;                                    \
  DatabaseResult<std::optional<ServerRun>> run_row(std::string_view run_id) override;                            \
  DatabaseResult<void> create_run(const ServerRunCreate& run) override;                                          \
  DatabaseResult<std::int64_t> update_run(std::string_view run_id, const ServerRunUpdate& update) override;      \
  DatabaseResult<void> flag_run_cancel(std::string_view run_id, std::int64_t now_ms) override;                   \
  DatabaseResult<std::int64_t> latest_event_seq(std::string_view run_id) override;                               \
  DatabaseResult<std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>> transition_by_id(          \
      std::string_view transition_id) override;                                                                  \
  DatabaseResult<void> each_transition_event(                                                                    \
      std::string_view run_id, FunctionRef<void(std::int64_t seq, std::string_view payload_json)> visit) override; \
  DatabaseResult<std::int64_t> insert_transition_event(std::string_view run_id, std::string payload_json)        \
      override;                                                                                                  \
  DatabaseResult<std::optional<CurrentStateProjection>> current_state_projection(std::string_view run_id)       \
      override;                                                                                                  \
  DatabaseResult<void> replace_projections(std::span<const KeyedProjectionWrite> writes) override;               \
  DatabaseResult<std::optional<ClaimedLaneRow>> lock_claimed_message(std::string_view message_id) override;      \
  DatabaseResult<bool> claim_lease_live(const ClaimedLaneRow& row) override;                                     \
  DatabaseResult<std::int64_t> complete_claimed_message(std::string_view message_id,                             \
                                                        std::string_view claimed_by) override;                   \
  DatabaseResult<std::optional<std::string>> run_execute_payload(std::string_view run_id) override;              \
  DatabaseResult<void> withdraw_open_lane_messages(std::string_view run_id) override;                            \
  DatabaseResult<void> project_lane_message(const NewProjectedLaneMessage& message) override;                    \
  DatabaseResult<std::int64_t> now_millis() override;                                                            \
  DatabaseResult<std::int64_t> now_seconds() override;

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_RUN_ROWS_H_
