// The one write path by which a run's recorded state advances, and the read
// of that state, for every database store (over its RunRows, store/run_rows.h;
// the rules they apply are store/recorded_runtime_rules.h and
// store/run_control_rules.h).
//
// read_recorded_state (no lock, no write):
//   1. the run row: none -> no state (nothing else is read);
//   2. a row of another workflow or conversation: RecordedRuntimeConflict
//      "run identity differs for {:?}";
//   3. the projection ("workflow_runtime_current_state", run id) answers when
//      its status is exactly "ready", no transition event of the run has a
//      seq above its last_authoritative_seq and its payload reads as a state
//      naming the three ids;
//   4. otherwise the run's transition events are replayed in ascending seq
//      (RecordedStateReplay): the newest state of this identity wins; an
//      unreadable newest event is RecordedRuntimeConflict "run {:?} has an
//      unreadable recorded transition at event seq {}".
//
// record_transition, in order, each failure ending the call (every check
// comes before the first write):
//    1. transition_digest (RecordedRuntime);
//    2. the lock on the transition id (41), then on the run (42);
//    3. the lookup by transition id over all runs: a stored transition with
//       the same digest and an equal handoff (both absent counts as equal)
//       is answered again (idempotent, its event's seq; nothing else is
//       looked at), any other is "transition_id {:?} reused with different
//       payload";
//    4. the run row and its identity ("run identity differs for {:?}"), the
//       prior state, the run's latest event seq of any type (none of them
//       read when `basis` fits the transition, basis_fits);
//    5. expected_event_seq must be that seq: "expected_event_seq {}, current
//       {}";
//    6. the reducer (RecordedRuntime);
//    7. a run without a row gets one with the reducer's status ("start
//       transition requires user_turn_node_id" without a user turn);
//    8. the run event "workflow.recorded_transition.v1" with the persisted
//       transition, the three projections, the run-row update
//       (recorded_run_update);
//    9. abort_after_writes: TransactionAborted with the abort reason;
//   10. the result: the stored transition with the event seq, not
//       idempotent; `written`, when set and the run had a row, receives what
//       was written of the run.
//
// apply_claimed_transition (a worker's transition for the lane message it
// claimed):
//   1. the handoff texts (validate_worker_handoff);
//   2. the lane row, locked: none is "worker lane message {:?} does not
//      exist";
//   3. the identity of transition, handoff and message
//      (validate_worker_lane_identity), before the status;
//   4. "completed": the retry answer (retry_completed_answer; nothing is
//      written, abort_after_writes is not looked at); claimed by the
//      handoff's worker with a live lease: go on; anything else is "worker
//      lane message {:?} is not actively claimed by {:?}";
//   5. record_transition with the handoff attached;
//   6. the guarded completion, which must change exactly one row ("worker
//      lane message {:?} claim changed before acknowledgement");
//   7. abort_after_writes: TransactionAborted "requested after recorded
//      runtime worker handoff writes".
//
// apply_claimed_effect (a worker's effect for the step message it claimed,
// turned into a transition and recorded with the handoff and the effect
// digest):
//   1. the handoff texts; 2. the effect's contract_version 1 and effect_id;
//   3. the effect digest (RecordedRuntime);
//   4. the lane row, locked ("... does not exist"); 5. the message identity;
//   6. the lock 41 on the effect id, then 42 on the run (so reports of one
//      run follow one another and each reads the state the previous one
//      left);
//   7. the run row: a cancel request is "worker lane message {:?} belongs to
//      a cancel-requested run"; no row is no error;
//   8. "completed": retry_completed_effect_answer;
//   9. claimed by the handoff's worker with a live lease, else "... is not
//      actively claimed by {:?}";
//  10. the lane payload read as JSON ({} when NULL; InvalidPayload);
//  11. the recorded state of (run, payload workflow, payload conversation):
//      none is "worker lane message {:?} has no recorded runtime state";
//  12. the run's latest event seq; 13. claimed_effect_transition;
//  14. the recording: record_transition with the run row of 7, the state of
//      11 and the seq of 12 as its basis (its locks are held already): an
//      effect id recorded already, by another step of this run or of any
//      other, is its lookup's conflict "transition_id {:?} reused with
//      different payload" on both backends (marked transition_id_reused),
//      never a failure of the unique index of transition ids;
//  15. the guarded completion.
//
// Thread-safety: the steps use the rows they are given, on one thread.
#ifndef MARNIVOLE_STORE_RECORDED_TRANSITION_STEPS_H_
#define MARNIVOLE_STORE_RECORDED_TRANSITION_STEPS_H_

#include <optional>
#include <string>
#include <string_view>

#include "runtime/recorded_transition.h"
#include "runtime/run_state.h"
#include "runtime/worker_handoff.h"
#include "runtime/worker_result.h"
#include "store/recorded_runtime_rules.h"
#include "store/run_rows.h"

namespace marnivole {

// How a transition is recorded besides the transition itself.
struct RecordedTransitionWrite {
  std::optional<RecordedWorkerHandoff> handoff;
  std::optional<std::string> worker_effect_digest;
  bool abort_after_writes = false;
  std::string_view abort_reason = kRecordedTransitionAbortReason;
  // When set and the run had a row: what the recording wrote of the run.
  std::optional<RecordedRunBasis>* written = nullptr;
  // When set: the run row (absent: none) read in this transaction with
  // nothing written since, for step 4's read of the row.
  const std::optional<ServerRun>* run_row = nullptr;
  // When set: the reducer's answer to the transition with no prior state,
  // for step 6 when the run has no recorded state.
  const ReducedRecordedTransition* first_reduction = nullptr;
};

DatabaseResult<std::optional<RecordedRuntimeState>> read_recorded_state(RunRows& rows, std::string_view run_id,
                                                                        std::string_view workflow_id,
                                                                        std::string_view conversation_id);

// read_recorded_state of a run whose row the caller has read already in the
// same transaction (absent: no row).
DatabaseResult<std::optional<RecordedRuntimeState>> recorded_state_of(RunRows& rows,
                                                                      const std::optional<ServerRun>& run,
                                                                      std::string_view run_id,
                                                                      std::string_view workflow_id,
                                                                      std::string_view conversation_id);

// basis: handed on by the recording before in the same transaction with
// nothing written since; used for step 4 when it fits the transition.
DatabaseResult<RecordedTransitionResult> record_transition(RunRows& rows, const RecordedRuntimeTransition& transition,
                                                           const RecordedTransitionWrite& write,
                                                           const RecordedRunBasis* basis = nullptr);

DatabaseResult<RecordedTransitionResult> apply_claimed_transition(RunRows& rows, const RecordedWorkerHandoff& handoff,
                                                                  const RecordedRuntimeTransition& transition,
                                                                  bool abort_after_writes,
                                                                  std::optional<RecordedRunBasis>* written = nullptr);

DatabaseResult<RecordedTransitionResult> apply_claimed_effect(RunRows& rows, const RecordedWorkerHandoff& handoff,
                                                              const RecordedWorkerSuccessEffect& effect,
                                                              std::optional<RecordedRunBasis>* written = nullptr);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_RECORDED_TRANSITION_STEPS_H_
