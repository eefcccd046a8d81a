/*
 * Records a transition of a run through the RunRows it is given: it looks for an earlier
 * recording, reads the run's row, state and latest event seq, runs the reducer, and then writes
 * the event, the projections and the run row. The two worker entry points wrap this path: they
 * lock the claimed lane message first and complete it after the recording has succeeded. What has
 * been read travels between steps in a RecordedRunBasis, which holds good only while nothing else
 * is written in the transaction. Errors come back as values and nothing here undoes a write, so
 * the caller must give up the transaction on an error.
 */
#include "store/recorded_transition_steps.h"

#include "json/json_reader.h"
#include "runtime/reducer.h"
#include "runtime/runtime_digest.h"
#include "runtime/worker_protocol.h"
#include "store/run_control_rules.h"

namespace marnivole {
namespace {

// The current-state projection's state when it may answer; absent when the
// replay must decide.
DatabaseResult<std::optional<RecordedRuntimeState>> projected_recorded_state(RunRows& rows, std::string_view run_id,
                                                                             std::string_view workflow_id,
                                                                             std::string_view conversation_id) {
  using State = std::optional<RecordedRuntimeState>;
  // An empty answer from this function means "replay the events", not "the run has no state". Only
  // a failed read is an error; a missing projection is not.
  auto current = rows.current_state_projection(run_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return State();
  NamedProjection& projection = (*current)->projection;
  // Either condition means that the projection may lag behind the run's events, so its payload is
  // not even parsed.
  if (projection.materialization_status != kRuntimeCurrentStateStatus || (*current)->newer_transition) {
    return State();
  }
  // A payload that cannot be read, or that names other ids, is dropped without an error: the
  // events can still give the state. The payload is moved out, so the projection must not be used
  // after this line.
  auto state = record_from_value<RecordedRuntimeState>(JsonValue(std::move(projection.payload)));
  if (!state || !state_names_run(*state, run_id, workflow_id, conversation_id)) return State();
  return State(std::move(*state));
}

// Feeds the events one by one into the replay. The callback returns nothing, so an event cannot
// stop the loop; the verdict on the events comes from finish.
DatabaseResult<std::optional<RecordedRuntimeState>> replayed_recorded_state(RunRows& rows, std::string_view run_id,
                                                                            std::string_view workflow_id,
                                                                            std::string_view conversation_id) {
  RecordedStateReplay replay(run_id, workflow_id, conversation_id);
  if (auto read = rows.each_transition_event(
          run_id, [&](std::int64_t seq, std::string_view payload) { replay.add(seq, payload); });
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  // finish is called on an rvalue and may use the replay up, so it has to be the last call on it.
  return std::move(replay).finish(rows.backend());
}

// Step 4's reads: the run row (its identity checked), the state, the latest
// event seq.
// known_run: the row as the caller read it in this transaction, or null.
DatabaseResult<RecordedRunBasis> read_run_basis(RunRows& rows, const RecordedRuntimeTransition& transition,
                                                const std::optional<ServerRun>* known_run) {
  RecordedRunBasis reads;
  // There are two levels of absence: a null pointer means that the row has not been read yet,
  // while a pointer to an empty optional means that it was read and there is none. The second case
  // must not lead to another read.
  if (known_run != nullptr) {
    reads.run = *known_run;
  } else {
    auto run = rows.run_row(transition.run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    reads.run = std::move(*run);
  }
  auto state =
      recorded_state_of(rows, reads.run, transition.run_id, transition.workflow_id, transition.conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  reads.state = std::move(*state);
  // Read under the run lock that lock_look_up_and_record has taken, so no other recording that
  // takes this lock can add an event between the state and this seq.
  auto latest = rows.latest_event_seq(transition.run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  reads.latest_event_seq = *latest;
  return reads;
}

// Steps 4 to 10, the lookup done.
DatabaseResult<RecordedTransitionResult> record_new_transition(RunRows& rows,
                                                               const RecordedRuntimeTransition& transition,
                                                               std::string request_digest,
                                                               const RecordedTransitionWrite& write,
                                                               const RecordedRunBasis* basis) {
  // Owns the basis when it is read here. It stands outside the block below because basis, run and
  // prior point into it until the end of the function.
  std::optional<RecordedRunBasis> read_here;
  // A basis that does not fit the transition is no error: it is ignored and the reads are done
  // afresh.
  if (basis == nullptr || !basis_fits(*basis, transition)) {
    auto reads = read_run_basis(rows, transition, write.run_row);
    if (!reads) return std::unexpected(std::move(reads.error()));
    basis = &read_here.emplace(std::move(*reads));
  }
  const std::optional<ServerRun>& run = basis->run;
  // An empty prior lets a first_reduction from the caller stand in for the reducer. With a prior
  // state that answer is passed over, because it was computed without one.
  const std::optional<RecordedRuntimeState>& prior = basis->state;
  // Comes before the reducer and the first write: a transition that expects seq 7 while the run is
  // at 9 leaves nothing behind.
  if (auto checked = check_expected_event_seq(rows.backend(), transition.expected_event_seq, basis->latest_event_seq);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // request_digest is this transition's digest: the reducer need not compute it again.
  auto reduced = !prior && write.first_reduction != nullptr
                     ? std::expected<ReducedRecordedTransition, RecordedRuntimeError>(*write.first_reduction)
                     : reduce_recorded_transition(prior ? &*prior : nullptr, transition, request_digest);
  if (!reduced) return std::unexpected(rows.error(DatabaseError::RecordedRuntime{std::move(reduced.error())}));
  // The row can be created only once the reducer has succeeded, because its status comes from the
  // reduction. The local run stays empty after the insert, so the steps below still treat this as
  // a run that had no row.
  if (!run) {
    if (!transition.user_turn_node_id) {
      return std::unexpected(
          recorded_runtime_conflict(rows.backend(), "start transition requires user_turn_node_id"));
    }
    auto created = rows.create_run(ServerRunCreate{transition.run_id, transition.conversation_id,
                                                   transition.workflow_id, transition.user_id,
                                                   *transition.user_turn_node_id, reduced->server_status});
    if (!created) return std::unexpected(std::move(created.error()));
  }
  // Takes over the digest and the reduction by move. From here on only persisted.reduced may be
  // read, not reduced.
  PersistedRecordedTransition persisted{kRecordedRuntimeContractVersion, transition.transition_id,
                                        std::move(request_digest),       write.handoff,
                                        write.worker_effect_digest,      std::move(*reduced)};
  // The event goes in first because its seq is needed by the projections, by the basis handed on
  // and by the result.
  auto event_seq = rows.insert_transition_event(transition.run_id, persisted_transition_text(persisted));
  if (!event_seq) return std::unexpected(std::move(event_seq.error()));

  // The projections are given the seq of the event just written, say 12. Once a transition event
  // with a higher seq exists without them, projected_recorded_state no longer trusts the
  // current-state projection and the events are replayed.
  auto projections = runtime_projection_writes(rows.backend(), persisted.reduced, transition, *event_seq);
  if (!projections) return std::unexpected(std::move(projections.error()));
  if (auto done = rows.replace_projections(*projections); !done) return std::unexpected(std::move(done.error()));

  // A run created above is passed as null, since no earlier row exists to update from. The clock
  // is passed as a function, so it is read only if the rules call it.
  auto update = recorded_run_update(run ? &*run : nullptr, persisted.reduced, transition.kind,
                                    [&] { return rows.now_millis(); });
  if (!update) return std::unexpected(std::move(update.error()));
  // The store returns the time it set, and written_basis needs it to describe the row as it now
  // stands.
  auto updated_at = rows.update_run(transition.run_id, *update);
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  // Stands after the last write but before written is filled, so an abort here hands no basis on
  // to the caller.
  if (write.abort_after_writes) {
    return std::unexpected(rows.error(DatabaseError::TransactionAborted{std::string(write.abort_reason)}));
  }
  // For a run created in this call, written keeps whatever it held before, so a caller must not
  // take its old content for the new state.
  if (write.written != nullptr && run) {
    *write.written = written_basis(*run, *update, *updated_at, persisted.reduced.state, *event_seq, prior);
  }
  return persisted.result(*event_seq, false);
}

// Steps 2 and 3 of record_transition, then the rest.
DatabaseResult<RecordedTransitionResult> lock_look_up_and_record(RunRows& rows,
                                                                 const RecordedRuntimeTransition& transition,
                                                                 std::string digest,
                                                                 const RecordedTransitionWrite& write,
                                                                 const RecordedRunBasis* basis) {
  // Locked before the lookup: otherwise two calls with the same id could both find nothing and
  // both go on to insert. apply_claimed_effect has taken its locks before it gets here, so both
  // lock calls must bear being repeated within one transaction.
  if (auto locked = rows.lock_transition_id(transition.transition_id); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  if (auto locked = rows.lock_run(transition.run_id); !locked) return std::unexpected(std::move(locked.error()));
  auto stored = rows.transition_by_id(transition.transition_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A stored transition settles the call before the expected seq is checked. If it was recorded as
  // event 5 and the run has since reached 9, an identical retry is still answered with 5 and not
  // refused as out of date.
  if (*stored) {
    return replay_stored_transition(rows.backend(), (*stored)->first, (*stored)->second, digest, write.handoff,
                                    transition.transition_id);
  }
  return record_new_transition(rows, transition, std::move(digest), write, basis);
}

// The claimed message with its run/step/correlation checked against the
// handoff's (the transition's too when there is one).
DatabaseResult<ClaimedLaneRow> locked_claimed_message(RunRows& rows, const RecordedWorkerHandoff& handoff,
                                                      const RecordedRuntimeTransition* transition) {
  // The lock is taken as the row is read, so the status and claim that the callers check next
  // cannot be changed by another holder of this lock in the meantime.
  auto locked = rows.lock_claimed_message(handoff.message_id);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) {
    return std::unexpected(worker_message_conflict(rows.backend(), "worker lane message {} does not exist", handoff));
  }
  auto same = transition != nullptr
                  ? validate_worker_lane_identity(rows.backend(), (*locked)->message, handoff, *transition)
                  : validate_worker_message_identity(rows.backend(), (*locked)->message, handoff);
  // Identity is settled before any caller looks at the status, so a handoff for another run or
  // step never receives the retry answer of a completed message.
  if (!same) return std::unexpected(std::move(same.error()));
  return std::move(**locked);
}

// Status, owner and lease must all hold. A message claimed by "w1" is refused to "w2", and it is
// refused to "w1" as well once the lease has run out.
DatabaseResult<void> require_active_claim(RunRows& rows, const ClaimedLaneRow& row,
                                          const RecordedWorkerHandoff& handoff) {
  auto live = rows.claim_lease_live(row);
  if (!live) return std::unexpected(std::move(live.error()));
  if (row.message.status != "claimed" || row.message.claimed_by != handoff.claimed_by || !*live) {
    return std::unexpected(
        worker_message_conflict(rows.backend(), "worker lane message {} is not actively claimed by {}", handoff));
  }
  return {};
}

// The guarded completion of a claimed message: exactly one row.
DatabaseResult<void> complete_claimed_message(RunRows& rows, const RecordedWorkerHandoff& handoff) {
  auto changed = rows.complete_claimed_message(handoff.message_id, handoff.claimed_by);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // A count of 0 means that the claim is gone. By then the transition has been written, so the
  // error must end the transaction, or the recording would stay without its acknowledgement.
  if (*changed != 1) {
    return std::unexpected(worker_message_conflict(
        rows.backend(), "worker lane message {} claim changed before acknowledgement", handoff));
  }
  return {};
}

}  // namespace

// An empty answer covers both a run without a row and a row without a recorded state; the two are
// not told apart.
DatabaseResult<std::optional<RecordedRuntimeState>> read_recorded_state(RunRows& rows, std::string_view run_id,
                                                                        std::string_view workflow_id,
                                                                        std::string_view conversation_id) {
  auto run = rows.run_row(run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  return recorded_state_of(rows, *run, run_id, workflow_id, conversation_id);
}

DatabaseResult<std::optional<RecordedRuntimeState>> recorded_state_of(RunRows& rows,
                                                                      const std::optional<ServerRun>& run,
                                                                      std::string_view run_id,
                                                                      std::string_view workflow_id,
                                                                      std::string_view conversation_id) {
  if (!run) return std::optional<RecordedRuntimeState>();
  if (auto same = check_run_identity(rows.backend(), *run, workflow_id, conversation_id); !same) {
    return std::unexpected(std::move(same.error()));
  }
  auto projected = projected_recorded_state(rows, run_id, workflow_id, conversation_id);
  // An error and a found state both return here. Only a successful but empty answer goes on to the
  // replay.
  if (!projected || *projected) return projected;
  return replayed_recorded_state(rows, run_id, workflow_id, conversation_id);
}

DatabaseResult<RecordedTransitionResult> record_transition(RunRows& rows, const RecordedRuntimeTransition& transition,
                                                           const RecordedTransitionWrite& write,
                                                           const RecordedRunBasis* basis) {
  // A first reduction handed in carries this transition's digest already.
  if (write.first_reduction != nullptr) {
    // The digest is taken as it is and not compared with the transition, so the caller must pass a
    // reduction made from this very transition.
    return lock_look_up_and_record(rows, transition, write.first_reduction->transition_digest, write, basis);
  }
  // Computed before any lock is taken, so a digest failure holds up no other recording.
  auto digest = transition_digest(transition);
  if (!digest) return std::unexpected(rows.error(DatabaseError::RecordedRuntime{std::move(digest.error())}));
  return lock_look_up_and_record(rows, transition, std::move(*digest), write, basis);
}

DatabaseResult<RecordedTransitionResult> apply_claimed_transition(RunRows& rows, const RecordedWorkerHandoff& handoff,
                                                                  const RecordedRuntimeTransition& transition,
                                                                  bool abort_after_writes,
                                                                  std::optional<RecordedRunBasis>* written) {
  if (auto valid = validate_worker_handoff(rows.backend(), handoff); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The lane row is locked before the transition id and the run, as in apply_claimed_effect. With
  // the opposite order in one of them, two workers could wait for each other.
  auto row = locked_claimed_message(rows, handoff, &transition);
  if (!row) return std::unexpected(std::move(row.error()));
  // Must come before require_active_claim, which accepts only "claimed" and would refuse every
  // retry of a finished message.
  if (row->message.status == "completed") {
    auto digest = transition_digest(transition);
    if (!digest) return std::unexpected(rows.error(DatabaseError::RecordedRuntime{std::move(digest.error())}));
    auto stored = rows.transition_by_id(transition.transition_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return retry_completed_answer(rows.backend(), *stored, *digest, handoff);
  }
  if (auto claimed = require_active_claim(rows, *row, handoff); !claimed) {
    return std::unexpected(std::move(claimed.error()));
  }
  // abort_after_writes is left false in write, because on this path the abort has to wait until
  // the message is completed as well.
  RecordedTransitionWrite write;
  write.handoff = handoff;
  write.written = written;
  auto result = record_transition(rows, transition, write);
  if (!result) return result;
  if (auto completed = complete_claimed_message(rows, handoff); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  // written may have been filled by now, so a caller that gets this error must discard it along
  // with the transaction.
  if (abort_after_writes) {
    return std::unexpected(rows.error(DatabaseError::TransactionAborted{std::string(kWorkerHandoffAbortReason)}));
  }
  return result;
}

// The transition does not exist yet; it is derived from the recorded state. That state must
// therefore be read under the run lock, which is why the locks are taken here and not left to the
// recording.
DatabaseResult<RecordedTransitionResult> apply_claimed_effect(RunRows& rows, const RecordedWorkerHandoff& handoff,
                                                              const RecordedWorkerSuccessEffect& effect,
                                                              std::optional<RecordedRunBasis>* written) {
  if (auto valid = validate_worker_handoff(rows.backend(), handoff); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto valid = validate_worker_effect(rows.backend(), effect); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Digests the effect itself, so that a retry can be compared without rebuilding the transition.
  // A rebuilt one would start from a later point: the first call may have seen latest seq 6, the
  // retry 7.
  auto effect_digest = worker_effect_digest(effect);
  if (!effect_digest) {
    return std::unexpected(rows.error(DatabaseError::RecordedRuntime{std::move(effect_digest.error())}));
  }
  // The lock order of every path on a run: the lane row, then 41, then 42;
  // only then are the run, its state and its latest event read.
  auto row = locked_claimed_message(rows, handoff, nullptr);
  if (!row) return std::unexpected(std::move(row.error()));
  // The effect id serves as the transition id too: the completed branch below finds the recording
  // by it.
  if (auto held = rows.lock_transition_id(effect.effect_id); !held) return std::unexpected(std::move(held.error()));
  if (auto held = rows.lock_run(handoff.run_id); !held) return std::unexpected(std::move(held.error()));
  auto run = rows.run_row(handoff.run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  // Checked before the completed status, so once a cancel is requested even a retry of a finished
  // message is refused. A missing row passes here and, for a live claim, ends at the state check
  // below.
  if (*run && (*run)->cancel_requested) {
    return std::unexpected(
        worker_message_conflict(rows.backend(), "worker lane message {} belongs to a cancel-requested run", handoff));
  }
  if (row->message.status == "completed") {
    auto stored = rows.transition_by_id(effect.effect_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return retry_completed_effect_answer(rows.backend(), *stored, *effect_digest, handoff);
  }
  if (auto claimed = require_active_claim(rows, *row, handoff); !claimed) {
    return std::unexpected(std::move(claimed.error()));
  }
  auto payload = parse_json(row->message.payload_json.value_or("{}"));
  if (!payload) return std::unexpected(rows.error(DatabaseError::InvalidPayload{payload.error().to_string()}));
  // The context is not complete yet: its expected_event_seq is set below, once the latest seq has
  // been read.
  WorkerEffectContext context = worker_effect_lane_context(handoff, *payload);
  // The run row, this state and the latest seq are what recording the
  // transition reads (the transition names the same run, workflow and
  // conversation): nothing is written before it, so they are handed on.
  RecordedRunBasis prior;
  prior.run = std::move(*run);
  auto state = recorded_state_of(rows, prior.run, handoff.run_id, context.workflow_id, context.conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  // The transition is built from this state, so it must exist. It also proves that the run has a
  // row, since recorded_state_of returns nothing without one.
  if (!*state) {
    return std::unexpected(
        worker_message_conflict(rows.backend(), "worker lane message {} has no recorded runtime state", handoff));
  }
  prior.state = std::move(*state);
  auto latest = rows.latest_event_seq(handoff.run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  prior.latest_event_seq = *latest;
  // Both sides of the later seq check come from this one read: with latest 14, the context expects
  // 14 and the basis holds 14.
  context.expected_event_seq = *latest;
  auto transition = claimed_effect_transition(rows.backend(), *prior.state, handoff, effect, context);
  if (!transition) return std::unexpected(std::move(transition.error()));
  auto digest = transition_digest(*transition);
  if (!digest) return std::unexpected(rows.error(DatabaseError::RecordedRuntime{std::move(digest.error())}));
  RecordedTransitionWrite write;
  write.handoff = handoff;
  // The effect digest can be moved now because the completed branch, its other reader, has already
  // returned.
  write.worker_effect_digest = std::move(*effect_digest);
  write.written = written;
  // Skips record_transition because the digest is already at hand. prior is a local passed by
  // pointer and has to outlive this call.
  auto result = lock_look_up_and_record(rows, *transition, std::move(*digest), write, &prior);
  if (!result) return result;
  // The message is completed only after a successful recording, so a failed one leaves it claimed.
  if (auto completed = complete_claimed_message(rows, handoff); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  return result;
}

}  // namespace marnivole
