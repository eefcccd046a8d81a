// Claimed worker results, run cancellation and token resume on PostgreSQL:
// the three ways a run moves besides a plain transition, each recording
// through the one recording path (recorded_runtime.h). The rules are shared
// with the SQLite store (store/run_control_rules.h).
//
// LOCK ORDER on one run, followed by every path (and by the run service):
//   1. the run's lane message rows, FOR UPDATE, in ascending message_id
//      bytes;
//   2. the recorded transition lock, class 41;
//   3. the recorded run lock, class 42;
//   4. the lane inbox and conversation locks, classes 31 and 32 (projection
//      of a new message).
// A claimed result locks its lane row, then records (41, 42); a claimed
// effect takes 41 (its effect id) and 42 right after its lane row, before it
// reads the run, its state and its latest event. A cancel
// locks the run's open lane rows, then 41 on "start-{run}" (the id of a
// start it may have to record, so that it meets a concurrent start in the
// same order), then 42, and only then reads and writes; its own cancel
// transition asks for 41 on "cancel-{run}-{seq}", which only a cancel of
// the same run, waiting behind it on 42, could hold. A resume records
// (41, 42) and then projects its step message (31, 32).
//
// apply_claimed_recorded_runtime_transition (the caller's transaction):
//   1. the handoff texts (validate_worker_handoff);
//   2. SELECT <lane columns>,lease_until>=NOW() ... WHERE message_id=$1
//      FOR UPDATE: no row is "worker lane message {:?} does not exist";
//   3. the five identity equalities, before the status;
//   4. "completed": the retry answer (stored result, idempotent; nothing is
//      written and abort_after_writes is not looked at); "claimed" by the
//      handoff's worker with a lease >= NOW(): go on; anything else (a NULL
//      lease too) is "worker lane message {:?} is not actively claimed by
//      {:?}";
//   5. the recording, with the handoff attached;
//   6. the guarded acknowledgement, which must change exactly one row
//      ("worker lane message {:?} claim changed before acknowledgement");
//   7. abort_after_writes: TransactionAborted "requested after recorded
//      runtime worker handoff writes".
//
// apply_claimed_recorded_worker_effect (the caller's transaction): a worker's
// effect for the step message it claimed, turned into a transition and
// recorded with the handoff and the effect digest:
//   1. the handoff texts; 2. the effect's contract_version 1 and effect_id
//      (before any lock); 3. the effect digest (RecordedRuntime);
//   4. the lane row, FOR UPDATE, with its lease-live flag ("... does not
//      exist"); 5. the message identity;
//   6. advisory lock 41 on the effect id, then 42 on the run (the lock
//      order above: so reports of one run follow one another and each reads
//      the state the previous one left);
//   7. the run row: a cancel request is "worker lane message {:?} belongs to
//      a cancel-requested run"; no row is no error;
//   8. "completed": retry_completed_effect_answer (store/run_control_rules.h:
//      the whole handoff and the effect digest must match the record);
//   9. "claimed" by the handoff's worker with a live lease, else "... is not
//      actively claimed by {:?}";
//  10. the lane payload read as JSON ({} when NULL; InvalidPayload);
//  11. the recorded state of (run, payload workflow, payload conversation):
//      none is "worker lane message {:?} has no recorded runtime state";
//  12. the run's latest event seq; 13. claimed_effect_transition (the order
//      rule and the transition); 14. the recording (41 and 42 again,
//      re-entrant; the run row of 7, the state of 11 and the seq of 12 are
//      handed to it, not read again); 15. the guarded acknowledgement.
//
// Both: `written`, when set, receives what a new recording wrote of the run
// (recorded_runtime.h), for the completion that may follow in the same
// transaction.
//
// request_server_run_cancel (the caller's transaction): no run row ->
// nothing. No recorded state -> the start transition rebuilt from the
// run's earliest "workflow.run.execute" payload (a payload that is not JSON
// fails with InvalidPayload; none, or NULL, records nothing) and recorded.
// A running or suspended state -> the cancel transition, recorded (the run
// row then says "cancelled", cancel_requested 1). Otherwise the row is
// flagged: cancel_requested 1 and "cancelling" unless it is final. Then
// every open lane message of the run is withdrawn ("cancelled", claim
// cleared).
//
// Token resume (store_op::ResumeRecordedRuntimeToken, the caller's
// transaction): "run {:?} has no recorded runtime state" without a state; the
// "resume_result" transition recorded; one pending "workflow.step.execute"
// message projected for the resumed node (created_at = available_at = now
// in whole seconds).
//
// Thread-safety: the functions use the transaction they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_RUN_CONTROL_H_
#define MARNIVOLE_STORE_POSTGRES_RUN_CONTROL_H_

#include <optional>
#include <string_view>

#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "runtime/worker_handoff.h"
#include "runtime/worker_result.h"
#include "store-postgres/pg_connection.h"
#include "store-postgres/tables.h"
#include "store/recorded_runtime_rules.h"

namespace marnivole {

DatabaseResult<RecordedTransitionResult> apply_claimed_recorded_runtime_transition(
    PgConnection& tx, const Tables& tables, const RecordedWorkerHandoff& handoff,
    const RecordedRuntimeTransition& transition, bool abort_after_writes,
    std::optional<RecordedRunBasis>* written = nullptr);

// The answer to a report for an already completed message.
DatabaseResult<RecordedTransitionResult> retry_completed_worker_handoff(PgConnection& tx, const Tables& tables,
                                                                        const RecordedWorkerHandoff& handoff,
                                                                        const RecordedRuntimeTransition& transition);

DatabaseResult<RecordedTransitionResult> apply_claimed_recorded_worker_effect(PgConnection& tx, const Tables& tables,
                                                                              const RecordedWorkerHandoff& handoff,
                                                                              const RecordedWorkerSuccessEffect& effect,
                                                                              std::optional<RecordedRunBasis>* written = nullptr);

DatabaseResult<void> request_server_run_cancel(PgConnection& tx, const Tables& tables, std::string_view run_id);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_RUN_CONTROL_H_
