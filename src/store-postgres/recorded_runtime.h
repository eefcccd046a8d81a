// Recorded runtime transitions on PostgreSQL: the one write path by which a
// run's recorded state advances, and the read of that state.
//
// read_recorded_runtime_state (any connection; no lock, no write):
//   1. the run row: none -> no state (nothing else is read);
//   2. a row of another workflow or conversation: RecordedRuntimeConflict
//      "run identity differs for {:?}";
//   3. the projection ("workflow_runtime_current_state", run id) answers when
//      its status is exactly "ready", no transition event of the run has a
//      seq above its last_authoritative_seq (one EXISTS probe) and its
//      payload reads as a state naming the three ids; a projection text that
//      is not a JSON object fails the read (named_projections.h);
//   4. otherwise the run's transition events are replayed in ascending seq,
//      all of them (RecordedStateReplay, store/recorded_runtime_rules.h):
//      the newest state of this identity wins; an unreadable newest event is
//      RecordedRuntimeConflict "run {:?} has an unreadable recorded
//      transition at event seq {}".
//
// apply_recorded_runtime_transition_inner (the caller's transaction; never
// committed here), in this order, each failure ending the call:
//    1. transition_digest (RecordedRuntime), before any lock;
//    2. the advisory lock of class 41 on "recorded-transition\x1f{id}", then
//    3. of class 42 on "recorded-run\x1f{run}" (both until the transaction
//       ends);
//    4. the lookup by transition id over all runs: a stored transition with
//       the same digest and an equal handoff is answered again (idempotent,
//       its event's seq; expected_event_seq is not looked at), any other is
//       "transition_id {:?} reused with different payload";
//    5. the run row and 6. its identity ("run identity differs for {:?}");
//    7. the prior state (recorded_runtime_state_of the row of 5);
//    8. the run's latest event seq of any type must be expected_event_seq:
//       "expected_event_seq {}, current {}";
//       (5, 7 and 8 are not read when the caller hands them on: `known`);
//    9. the reducer (RecordedRuntime);
//   10. a run without a row gets one, with the reducer's status ("start
//       transition requires user_turn_node_id" when there is no user turn);
//   11. the stored transition (contract version 1, the digest, the handoff,
//       the effect digest, the reduced transition) as compact text, and
//   12. its run event "workflow.recorded_transition.v1" (the event seq);
//   13-15. the three projections (store/recorded_runtime_rules.h);
//   16. the run-row update (store/recorded_runtime_rules.h);
//   17. abort_after_writes: TransactionAborted with the abort reason;
//   18. the result: the stored transition with the event seq, not
//       idempotent.
// About thirteen statements; the state is written out once per text.
//
// Lock order on one run, followed by every path that records on a run:
// the run's lane message rows (FOR UPDATE, ascending message_id bytes), then
// class 41, then class 42, then the lane locks 31 and 32 of a projection.
//
// Thread-safety: the functions use the connection they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_RECORDED_RUNTIME_H_
#define MARNIVOLE_STORE_POSTGRES_RECORDED_RUNTIME_H_

#include <optional>
#include <string>
#include <string_view>

#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "runtime/run_state.h"
#include "runtime/worker_handoff.h"
#include "store-postgres/pg_connection.h"
#include "store-postgres/tables.h"
#include "store/recorded_runtime_rules.h"

namespace marnivole {

DatabaseResult<std::optional<RecordedRuntimeState>> read_recorded_runtime_state(PgConnection& client,
                                                                                const Tables& tables,
                                                                                std::string_view run_id,
                                                                                std::string_view workflow_id,
                                                                                std::string_view conversation_id);

// How a transition is recorded besides the transition itself.
struct RecordedTransitionWrite {
  std::optional<RecordedWorkerHandoff> handoff;
  std::optional<std::string> worker_effect_digest;
  bool abort_after_writes = false;
  std::string_view abort_reason = kRecordedTransitionAbortReason;
  // When set and the run had a row: what the recording wrote of the run.
  std::optional<RecordedRunBasis>* written = nullptr;
};

// read_recorded_runtime_state of a run whose row the caller has read
// already in the same transaction (absent: no row).
DatabaseResult<std::optional<RecordedRuntimeState>> recorded_runtime_state_of(PgConnection& client,
                                                                              const Tables& tables,
                                                                              const std::optional<ServerRun>& run,
                                                                              std::string_view run_id,
                                                                              std::string_view workflow_id,
                                                                              std::string_view conversation_id);

// known: steps 5 to 8's reads (the run row, the state, the latest event
// seq) made or handed on in the same transaction with nothing written
// since; used in their place when it fits the transition (basis_fits),
// else they are read here (the run row once).
DatabaseResult<RecordedTransitionResult> apply_recorded_runtime_transition_inner(
    PgConnection& tx, const Tables& tables, const RecordedRuntimeTransition& transition,
    const RecordedTransitionWrite& write, const RecordedRunBasis* known = nullptr);

// The advisory locks of a recording on one run: class 41 on the transition
// id, then class 42 on the run id.
DatabaseResult<void> lock_recorded_transition(PgConnection& tx, std::string_view transition_id);
DatabaseResult<void> lock_recorded_run(PgConnection& tx, std::string_view run_id);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_RECORDED_RUNTIME_H_
