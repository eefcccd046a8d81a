/*
 * Makes the decisions around recording a runtime transition without running any statement itself:
 * callers pass in what they read and get back what to write, or a DatabaseError for their backend.
 * Stored event texts are parsed into transitions, which either answer a repeated request or are
 * folded by RecordedStateReplay into the run's prior state. Checks on identity and sequence guard
 * that step. The reducer's outcome is then turned into three projection writes and a run-row
 * update. Finally written_basis packs the result so that a following recording, if basis_fits
 * accepts it, can skip its reads.
 */
#include "store/recorded_runtime_rules.h"

#include <utility>

#include "json/error_text.h"
#include "json/json_writer.h"
#include "runtime/reducer.h"

namespace marnivole {
namespace {

// The two words one status is stored under; they differ only for a completed run.
struct StatusWords {
  std::string_view checkpoint;
  std::string_view run_status;
};

// A completed run is "succeeded" in its checkpoint and "completed" in its
// run status; the other statuses read alike in both.
StatusWords status_words(RecordedRunStatus status) noexcept {
  if (status == RecordedRunStatus::kCompleted) return {"succeeded", "completed"};
  return {run_status_json(status), run_status_json(status)};
}

}  // namespace

std::optional<PersistedRecordedTransition> parse_runtime_event_payload(std::string_view text) {
  auto persisted = persisted_transition_from_text(text);
  // Text that does not parse and a transition of another contract version give the same empty
  // answer, so callers cannot tell the two apart.
  if (!persisted || persisted->contract_version != kRecordedRuntimeContractVersion) return std::nullopt;
  return std::move(*persisted);
}

DatabaseError recorded_runtime_conflict(DatabaseBackend backend, std::string detail) {
  return DatabaseError(backend, DatabaseError::RecordedRuntimeConflict{std::move(detail)});
}

bool refuses_transition(const DatabaseError& error) noexcept {
  // The conflict kind covers each conflict raised in this file, the reused transition id included.
  // The TransactionAborted of runtime_projection_writes is not named here, so it counts only if
  // refuses_data accepts it.
  return error.is<DatabaseError::RecordedRuntime>() || error.is<DatabaseError::RecordedRuntimeConflict>() ||
         error.is<DatabaseError::InvalidPayload>() || refuses_data(error);
}

DatabaseResult<RecordedTransitionResult> replay_stored_transition(DatabaseBackend backend,
                                                                  const PersistedRecordedTransition& stored,
                                                                  std::int64_t event_seq,
                                                                  std::string_view request_digest,
                                                                  const std::optional<RecordedWorkerHandoff>& handoff,
                                                                  std::string_view transition_id) {
  // The handoffs are compared as optionals: a handoff on one side only is a difference, even when
  // the digests agree.
  if (stored.request_digest == request_digest && stored.worker_handoff == handoff) {
    return stored.result(event_seq, true);
  }
  // Built directly and not through recorded_runtime_conflict, because that helper leaves the
  // second member, the mark for a reused id, at its default.
  return std::unexpected(DatabaseError(
      backend, DatabaseError::RecordedRuntimeConflict{
                   error_text("transition_id {} reused with different payload", {Quoted{transition_id}}), true}));
}

DatabaseResult<void> check_run_identity(DatabaseBackend backend, const ServerRun& run, std::string_view workflow_id,
                                        std::string_view conversation_id) {
  // The run id itself is not compared and only appears in the message, so the caller must have
  // read the row by that id.
  if (run.workflow_id == workflow_id && run.conversation_id == conversation_id) return {};
  return std::unexpected(
      recorded_runtime_conflict(backend, error_text("run identity differs for {}", {Quoted{run.run_id}})));
}

DatabaseResult<void> check_expected_event_seq(DatabaseBackend backend, std::int64_t expected, std::int64_t current) {
  // Only equality passes; an expectation ahead of the run is refused just like one behind it.
  // Expecting 4 when the run is at 5 gives "expected_event_seq 4, current 5".
  if (expected == current) return {};
  return std::unexpected(
      recorded_runtime_conflict(backend, error_text("expected_event_seq {}, current {}", {expected, current})));
}

bool state_names_run(const RecordedRuntimeState& state, std::string_view run_id, std::string_view workflow_id,
                     std::string_view conversation_id) noexcept {
  return state.run_id == run_id && state.workflow_id == workflow_id && state.conversation_id == conversation_id;
}

// Each call may overwrite what earlier ones left, so the events must come in ascending seq. Say
// event 1 names the run, 2 is unreadable and 3 is readable but names another run: the state of 1
// remains and finish returns it. Had the events ended at 2, finish would report seq 2 instead.
void RecordedStateReplay::add(std::int64_t seq, std::string_view payload_json) {
  auto persisted = parse_runtime_event_payload(payload_json);
  if (!persisted) {
    unreadable_newest_seq_ = seq;
    return;
  }
  // Cleared before the identity check, so a readable event of a foreign run also lifts the mark of
  // an unreadable one before it.
  unreadable_newest_seq_.reset();
  if (state_names_run(persisted->reduced.state, run_id_, workflow_id_, conversation_id_)) {
    state_ = std::move(persisted->reduced.state);
  }
}

// Callable only on an rvalue, since it moves the state out; a replay is finished once. The message
// still reads the run id through the view taken at construction, so the caller's string must live
// until here.
DatabaseResult<std::optional<RecordedRuntimeState>> RecordedStateReplay::finish(DatabaseBackend backend) && {
  if (unreadable_newest_seq_) {
    return std::unexpected(recorded_runtime_conflict(
        backend, error_text("run {} has an unreadable recorded transition at event seq {}",
                            {Quoted{run_id_}, *unreadable_newest_seq_})));
  }
  return std::move(state_);
}

DatabaseResult<std::array<RuntimeProjectionWrite, 3>> runtime_projection_writes(
    DatabaseBackend backend, const ReducedRecordedTransition& reduced, const RecordedRuntimeTransition& transition,
    std::int64_t event_seq) {
  JsonValue state = record_to_value(reduced.state);
  // Checked before the as_object call below, which moves the fields out of the value.
  if (!state.is_object()) {
    return std::unexpected(
        DatabaseError(backend, DatabaseError::TransactionAborted{"runtime projection payload is not an object"}));
  }
  const StatusWords words = status_words(reduced.state.status);
  // The current state lives in one fixed namespace for all conversations, while the other two use
  // a namespace made from the conversation id. A run completed at event seq 12 writes "ready",
  // "succeeded" and "completed", in that order and each with seq 12.
  return std::array<RuntimeProjectionWrite, 3>{
      RuntimeProjectionWrite{std::string(kRuntimeCurrentStateNamespace), reduced.state.run_id,
                             runtime_projection_write(std::move(state.as_object()), event_seq,
                                                      kRuntimeCurrentStateStatus)},
      RuntimeProjectionWrite{runtime_checkpoint_namespace(transition.conversation_id), transition.run_id,
                             runtime_projection_write(reduced.checkpoint, event_seq, words.checkpoint)},
      RuntimeProjectionWrite{runtime_status_namespace(transition.conversation_id), transition.run_id,
                             runtime_projection_write(reduced.run_status, event_seq, words.run_status)},
  };
}

DatabaseResult<ServerRunUpdate> recorded_run_update(const ServerRun* previous,
                                                    const ReducedRecordedTransition& reduced,
                                                    RecordedTransitionKind kind,
                                                    FunctionRef<DatabaseResult<std::int64_t>()> now) {
  ServerRunUpdate update;
  update.status = reduced.server_status;
  if (previous != nullptr) update.assistant_turn_node_id = previous->assistant_turn_node_id;
  if (reduced.result) {
    update.result_json = compact_json(*reduced.result);
  } else if (previous != nullptr) {
    update.result_json = previous->result_json;
  }
  // An empty list means the reducer reported nothing new, so an earlier error stays on the row
  // even when this transition succeeds. New errors replace it as a JSON array of strings, for
  // example ["boom"].
  if (!reduced.errors.empty()) {
    JsonArray errors;
    for (const std::string& error : reduced.errors) errors.emplace_back(error);
    update.error_json = compact_json(JsonValue(std::move(errors)));
  } else if (previous != nullptr) {
    update.error_json = previous->error_json;
  }
  // A recorded start time wins over a new start, so starting again does not move it. Without one,
  // a transition other than a start leaves it absent.
  if (previous != nullptr && previous->started_at_ms) {
    update.started_at_ms = previous->started_at_ms;
  } else if (kind == RecordedTransitionKind::kStart) {
    auto started = now();
    if (!started) return std::unexpected(std::move(started.error()));
    update.started_at_ms = *started;
  }
  // A terminal status stamps a new finish time even if the row already had one. The clock is read
  // separately from the start above, so the two times of one update may differ, and a failing
  // clock abandons the whole update.
  if (is_terminal_status(reduced.state.status)) {
    auto finished = now();
    if (!finished) return std::unexpected(std::move(finished.error()));
    update.finished_at_ms = *finished;
  } else if (previous != nullptr) {
    update.finished_at_ms = previous->finished_at_ms;
  }
  if (reduced.state.status == RecordedRunStatus::kCancelled) update.cancel_requested = true;
  return update;
}

bool basis_fits(const RecordedRunBasis& basis, const RecordedRuntimeTransition& transition) noexcept {
  // Presence is tested first because the later terms dereference both members. The event seq is
  // not compared, so a stale basis for the right run would still fit; the caller has to know that
  // nothing was written since.
  return basis.run && basis.state && basis.run->run_id == transition.run_id &&
         basis.run->workflow_id == transition.workflow_id &&
         basis.run->conversation_id == transition.conversation_id &&
         state_names_run(*basis.state, transition.run_id, transition.workflow_id, transition.conversation_id);
}

RecordedRunBasis written_basis(const ServerRun& previous, const ServerRunUpdate& update, std::int64_t updated_at_ms,
                               const RecordedRuntimeState& state, std::int64_t event_seq,
                               const std::optional<RecordedRuntimeState>& replaced) {
  RecordedRunBasis basis{updated_server_run(previous, update, updated_at_ms), state, event_seq, {}};
  // No prior state and a prior state with nothing pending both leave the list empty. The ids are
  // copied, so the basis does not depend on the replaced state afterwards.
  if (replaced) {
    basis.replaced_pending_tokens.reserve(replaced->frontier.pending.size());
    for (const RuntimeFrontierToken& token : replaced->frontier.pending) {
      basis.replaced_pending_tokens.push_back(token.token_id);
    }
  }
  return basis;
}

}  // namespace marnivole
