// The rules of recording runtime transitions that every database store
// follows, written once: the stores run the statements, these functions
// decide. Both stores record a transition in the same steps (the store's
// header lists them with its statements); what is shared is:
//
//   parse_runtime_event_payload  the lenient reader of a stored transition:
//                                absent unless the text reads as one
//                                PersistedRecordedTransition of contract
//                                version 1
//   replay_stored_transition     a transition id already recorded: the same
//                                request digest and an equal worker handoff
//                                (both absent counts as equal) answer the
//                                stored result with idempotent true;
//                                anything else is the conflict
//                                "transition_id {:?} reused with different
//                                payload" (marked transition_id_reused)
//   refuses_transition           whether a recording failed for the
//                                transition itself (below), not for the
//                                database
//   check_run_identity           a stored run of another workflow or
//                                conversation: "run identity differs for
//                                {:?}"
//   check_expected_event_seq     "expected_event_seq {}, current {}"
//   RecordedStateReplay          the replay of a run's transition events in
//                                ascending seq: the newest state that names
//                                the run wins; older unreadable events (or of
//                                another contract version) and foreign
//                                states are passed over, but an unreadable
//                                newest event is the conflict "run {:?} has
//                                an unreadable recorded transition at event
//                                seq {}" rather than an older state
//   runtime_projection_writes    the three projections of a recording
//                                (current state "ready"; checkpoint and run
//                                status in the words of the new status; both
//                                sequences = the event seq, schema version 1)
//   recorded_run_update          the run-row update of a recording: status;
//                                the stored assistant turn; the result and
//                                errors when the reducer gave them, else the
//                                stored ones; started_at_ms kept, or now for
//                                a start; finished_at_ms now for a terminal
//                                status, else kept; cancel_requested true for
//                                a cancelled status and otherwise left as
//                                stored (a requested cancel is not erased by
//                                the next transition)
//
// Errors carry the backend they are made for (the display texts differ).
//
// Thread-safety: pure functions; a replay belongs to one thread.
#ifndef MARNIVOLE_STORE_RECORDED_RUNTIME_RULES_H_
#define MARNIVOLE_STORE_RECORDED_RUNTIME_RULES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "runtime/run_state.h"
#include "runtime/worker_handoff.h"
#include "store/database_error.h"
#include "store/event_records.h"
#include "store/function_ref.h"
#include "store/run_records.h"

namespace marnivole {

inline constexpr std::string_view kRecordedTransitionEventType = "workflow.recorded_transition.v1";
inline constexpr std::string_view kRuntimeCurrentStateNamespace = "workflow_runtime_current_state";
inline constexpr std::string_view kRuntimeCurrentStateStatus = "ready";
inline constexpr std::string_view kRecordedTransitionAbortReason =
    "requested after recorded runtime transition writes";

std::optional<PersistedRecordedTransition> parse_runtime_event_payload(std::string_view text);

DatabaseError recorded_runtime_conflict(DatabaseBackend backend, std::string detail);

// True when recording a transition failed for what the transition holds or
// names, which the same transition meets again at every later attempt: the
// runtime's refusal (RecordedRuntime), a rule of recording
// (RecordedRuntimeConflict: its id recorded with another payload, a run of
// another identity, another expected_event_seq, a start without a user
// turn, an unreadable newest record of the run), a stored record under its
// id that does not read (InvalidPayload), or the database's refusal of its
// data (refuses_data, store/database_error.h). Every other failure is the
// database's own (a lost connection, a serialization failure, a full disk).
bool refuses_transition(const DatabaseError& error) noexcept;

DatabaseResult<RecordedTransitionResult> replay_stored_transition(DatabaseBackend backend,
                                                                  const PersistedRecordedTransition& stored,
                                                                  std::int64_t event_seq,
                                                                  std::string_view request_digest,
                                                                  const std::optional<RecordedWorkerHandoff>& handoff,
                                                                  std::string_view transition_id);

DatabaseResult<void> check_run_identity(DatabaseBackend backend, const ServerRun& run, std::string_view workflow_id,
                                        std::string_view conversation_id);

DatabaseResult<void> check_expected_event_seq(DatabaseBackend backend, std::int64_t expected, std::int64_t current);

// True when the state's run, workflow and conversation ids are these.
bool state_names_run(const RecordedRuntimeState& state, std::string_view run_id, std::string_view workflow_id,
                     std::string_view conversation_id) noexcept;

class RecordedStateReplay {
 public:
  RecordedStateReplay(std::string_view run_id, std::string_view workflow_id, std::string_view conversation_id)
      : run_id_(run_id), workflow_id_(workflow_id), conversation_id_(conversation_id) {}

  // The next transition event of the run, in ascending seq.
  void add(std::int64_t seq, std::string_view payload_json);
  // The replayed state (absent when no event names the run).
  DatabaseResult<std::optional<RecordedRuntimeState>> finish(DatabaseBackend backend) &&;

 private:
  std::string_view run_id_;
  std::string_view workflow_id_;
  std::string_view conversation_id_;
  std::optional<RecordedRuntimeState> state_;
  std::optional<std::int64_t> unreadable_newest_seq_;
};

using RuntimeProjectionWrite = KeyedProjectionWrite;

// Current state, checkpoint, run status, in the order they are written.
// TransactionAborted "runtime projection payload is not an object" when the
// state does not write as an object.
DatabaseResult<std::array<RuntimeProjectionWrite, 3>> runtime_projection_writes(
    DatabaseBackend backend, const ReducedRecordedTransition& reduced, const RecordedRuntimeTransition& transition,
    std::int64_t event_seq);

// What a recording knows of its run before its first write: the run row
// (absent: none), the state for the transition's identity (absent: none
// recorded) and the run's latest event seq. A recording that wrote a run
// row it had read hands on the same three as it left them (the row as
// written, the new state, its event's seq), so that the next recording on
// that run in the same transaction, with nothing written between, need not
// read them again. Such a basis also names the token ids of the pending
// entries of the state the recording replaced, in frontier order (none when
// there was no state): what the run's live step messages carried before the
// step, for the caller that projects the next ones. A basis handed in to a
// recording is read for its first three members only.
struct RecordedRunBasis {
  std::optional<ServerRun> run;
  std::optional<RecordedRuntimeState> state;
  std::int64_t latest_event_seq = 0;
  std::vector<std::string> replaced_pending_tokens;
};

// Whether a handed-on basis may stand for the reads a recording of
// `transition` makes: it has the row of the transition's run, of the same
// workflow and conversation, and a state naming the three ids. Otherwise the
// store reads as usual (and answers as usual, errors included).
bool basis_fits(const RecordedRunBasis& basis, const RecordedRuntimeTransition& transition) noexcept;

// The basis a recording leaves: `previous` updated by `update` at
// updated_at_ms, the reduced state, the event seq, the tokens pending in
// `replaced` (the prior state; absent: none).
RecordedRunBasis written_basis(const ServerRun& previous, const ServerRunUpdate& update, std::int64_t updated_at_ms,
                               const RecordedRuntimeState& state, std::int64_t event_seq,
                               const std::optional<RecordedRuntimeState>& replaced);

// previous: the run row as read before the recording (null when it had
// none); now: the store's clock, read at each use.
DatabaseResult<ServerRunUpdate> recorded_run_update(const ServerRun* previous,
                                                    const ReducedRecordedTransition& reduced,
                                                    RecordedTransitionKind kind,
                                                    FunctionRef<DatabaseResult<std::int64_t>()> now);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_RECORDED_RUNTIME_RULES_H_
