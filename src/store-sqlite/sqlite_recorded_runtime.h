// Recorded runtime transitions on the SQLite store: the one write path by
// which a run's recorded state advances, and the read of that state.
//
// apply_recorded_transition, in order (each error ends the call; every
// check comes before the first write):
//   1. transition_digest (RecordedRuntime on failure);
//   2. lookup by transition_id over all runs: the same request digest and
//      an equal worker handoff (both absent counts as equal) answer the
//      stored result with idempotent true and no further check; anything
//      else is RecordedRuntimeConflict "transition_id {:?} reused with
//      different payload";
//   3. a stored run of another workflow or conversation: "run identity
//      differs for {:?}";
//   4. the prior state (read_recorded_runtime_state);
//   5. the run's latest event seq of any type must equal
//      expected_event_seq: "expected_event_seq {}, current {}";
//   6. the reducer (RecordedRuntime on refusal);
//   7. a run without a row gets one ("start transition requires
//      user_turn_node_id" when it has no user turn);
//   8. the run event with the persisted transition, then the three
//      projections (current state "ready"; checkpoint and run status by
//      the new status; both sequences = the event seq, version 1), then the
//      run-row update: status, result / errors when the reducer gave them
//      (else the stored ones), started_at_ms kept or set by a start,
//      finished_at_ms set by a terminal status, cancel_requested set true by
//      a cancelled status and otherwise left as stored (a pending cancel is
//      not erased);
//   9. the requested abort: TransactionAborted with the caller's text.
// A basis handed on by the recording before in the same transaction
// (store_op::ApplyRecordedRuntimeTransition::basis) stands for the reads of
// 3 to 5 when it fits the transition; a recording asked for what it wrote
// (RecordedTransitionWrite::written) leaves it after 8.
//
// read_recorded_runtime_state: no run row -> absent; another identity ->
// "run identity differs for {:?}"; the "workflow_runtime_current_state"
// projection answers when its status is exactly "ready", no transition
// event is newer than its last_authoritative_seq and its state names the
// three ids; otherwise the run's transition events are replayed and the
// newest state of this identity wins. Older unreadable events (or of
// another contract version) and foreign states are skipped; an unreadable
// newest event is RecordedRuntimeConflict "run {:?} has an unreadable
// recorded transition at event seq {}" rather than an older state.
//
// Thread-safety: runs on the caller's connection inside its write
// transaction (the store lock makes the checks and writes one step).
#ifndef MARNIVOLE_STORE_SQLITE_SQLITE_RECORDED_RUNTIME_H_
#define MARNIVOLE_STORE_SQLITE_SQLITE_RECORDED_RUNTIME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "runtime/run_state.h"
#include "runtime/worker_handoff.h"
#include "store-sqlite/sqlite_connection.h"
#include "store-sqlite/store_clock.h"
#include "store/recorded_runtime_rules.h"
#include "store/run_records.h"

namespace marnivole {

// How a transition is recorded besides the transition itself.
struct RecordedTransitionWrite {
  std::optional<RecordedWorkerHandoff> handoff;
  std::optional<std::string> worker_effect_digest;
  bool abort_after_writes = false;
  std::string_view abort_reason = kRecordedTransitionAbortReason;
  // When set and the run had a row: what the recording wrote of the run.
  std::optional<RecordedRunBasis>* written = nullptr;
};

DatabaseError recorded_conflict(std::string detail);

// The stored transition of that id and its event seq, over all runs; an
// unreadable payload is InvalidPayload.
DatabaseResult<std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>> recorded_transition_by_id(
    SqliteConnection& conn, std::string_view transition_id);

DatabaseResult<std::optional<RecordedRuntimeState>> read_recorded_runtime_state(SqliteConnection& conn,
                                                                                std::string_view run_id,
                                                                                std::string_view workflow_id,
                                                                                std::string_view conversation_id);

// read_recorded_runtime_state of a run whose row the caller has read
// already (absent: no row).
DatabaseResult<std::optional<RecordedRuntimeState>> recorded_runtime_state_of(SqliteConnection& conn,
                                                                              const std::optional<ServerRun>& run,
                                                                              std::string_view run_id,
                                                                              std::string_view workflow_id,
                                                                              std::string_view conversation_id);

// Steps 3 to 9 with the digest computed and the lookup done by the caller
// (the worker-effect path checks its own retry rule first). `known`: the
// reads of steps 3 to 5 (store/recorded_runtime_rules.h RecordedRunBasis)
// made by the caller in the same transaction with nothing written since,
// the identity checked (each is read once); null: read here.
DatabaseResult<RecordedTransitionResult> record_new_transition(SqliteConnection& conn, const StoreClock& clock,
                                                               const RecordedRuntimeTransition& transition,
                                                               std::string request_digest,
                                                               const RecordedTransitionWrite& write,
                                                               const RecordedRunBasis* known = nullptr);

// basis: handed on by the recording before in the same transaction; used
// for steps 3 to 5 when it fits the transition (basis_fits), else read.
DatabaseResult<RecordedTransitionResult> apply_recorded_transition(SqliteConnection& conn, const StoreClock& clock,
                                                                   const RecordedRuntimeTransition& transition,
                                                                   const RecordedTransitionWrite& write,
                                                                   const RecordedRunBasis* basis = nullptr);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_SQLITE_RECORDED_RUNTIME_H_
