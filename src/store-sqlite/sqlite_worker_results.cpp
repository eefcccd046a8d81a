// Claimed transitions and worker effects on the SQLite store: a worker's
// report is checked against the lane message it claimed, recorded as a
// transition of the run, and the message is completed, all inside the
// caller's transaction.
//
// Both forms: the five handoff fields non-empty (message_id, claimed_by,
// run_id, step_id, correlation_id; "worker handoff {field} must not be
// empty"), the message exists, its run/step/correlation equal the
// handoff's; a "completed" message is a retry; otherwise it must be
// actively claimed by the handoff ("claimed", same claimer, a lease >= now).
// After the write the completion UPDATE must change exactly one row
// ("... claim changed before acknowledgement").
//
// A retried claimed transition is answered when the stored record has the
// same request digest and the same handoff. A retried effect is answered
// only when the stored record carries the whole same handoff and the same
// effect digest; a result retried by another worker is a conflict.
//
// The effect path builds its transition with worker_effect_transition
// (runtime/worker_protocol.h) and records it through the same write path as
// any transition (sqlite_recorded_runtime.h): run event, the three
// projections and the run row by the same tables.
#include "json/error_text.h"
#include "json/json_reader.h"
#include "runtime/runtime_digest.h"
#include "runtime/worker_protocol.h"
#include "store-sqlite/sqlite_lane_messages.h"
#include "store-sqlite/sqlite_recorded_runtime.h"
#include "store-sqlite/sqlite_server_runs.h"
#include "store-sqlite/sqlite_unit_of_work.h"
#include "store/run_control_rules.h"

namespace marnivole {
namespace {

DatabaseError message_conflict(std::string_view pattern, const RecordedWorkerHandoff& handoff) {
  return worker_message_conflict(DatabaseBackend::kSqlite, pattern, handoff);
}

// The claimed message with its run/step/correlation checked.
DatabaseResult<ProjectedLaneMessage> claimed_message(SqliteConnection& conn, const RecordedWorkerHandoff& handoff) {
  auto message = projected_lane_message(conn, handoff.message_id);
  if (!message) return std::unexpected(std::move(message.error()));
  if (!*message) return std::unexpected(message_conflict("worker lane message {} does not exist", handoff));
  if (auto same = validate_worker_message_identity(DatabaseBackend::kSqlite, **message, handoff); !same) {
    return std::unexpected(std::move(same.error()));
  }
  return std::move(**message);
}

DatabaseResult<void> require_active_claim(const StoreClock& clock, const ProjectedLaneMessage& message,
                                          const RecordedWorkerHandoff& handoff) {
  auto now = clock.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::int64_t* lease = message.lease_until ? message.lease_until->if_seconds() : nullptr;
  if (message.status != "claimed" || message.claimed_by != handoff.claimed_by || lease == nullptr || *lease < *now) {
    return std::unexpected(message_conflict("worker lane message {} is not actively claimed by {}", handoff));
  }
  return {};
}

DatabaseResult<void> complete_message(SqliteConnection& conn, const StoreClock& clock,
                                      const RecordedWorkerHandoff& handoff) {
  auto now = clock.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  auto changed = conn.execute(
      "UPDATE projected_lane_messages SET status='completed',claimed_by=NULL,lease_until=NULL WHERE message_id=?1 AND "
      "status='claimed' AND claimed_by=?2 AND lease_until>=?3",
      handoff.message_id, handoff.claimed_by, *now);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) {
    return std::unexpected(message_conflict("worker lane message {} claim changed before acknowledgement", handoff));
  }
  return {};
}

DatabaseResult<RecordedTransitionResult> retry_completed_worker_handoff(SqliteConnection& conn,
                                                                        const RecordedWorkerHandoff& handoff,
                                                                        const RecordedRuntimeTransition& transition) {
  auto digest = transition_digest(transition);
  if (!digest) return std::unexpected(sqlite_runtime_error(std::move(digest.error())));
  auto stored = recorded_transition_by_id(conn, transition.transition_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return retry_completed_answer(DatabaseBackend::kSqlite, *stored, *digest, handoff);
}

}  // namespace

DatabaseResult<RecordedTransitionResult> SqliteUnitOfWork::run(
    const store_op::ApplyClaimedRecordedRuntimeTransition& op) {
  const RecordedWorkerHandoff& handoff = op.handoff;
  const RecordedRuntimeTransition& transition = op.transition;
  if (auto valid = validate_worker_handoff(DatabaseBackend::kSqlite, handoff); !valid) return std::unexpected(std::move(valid.error()));
  auto message = claimed_message(conn_, handoff);
  if (!message) return std::unexpected(std::move(message.error()));
  if (auto same = validate_worker_lane_identity(DatabaseBackend::kSqlite, *message, handoff, transition); !same) {
    return std::unexpected(std::move(same.error()));
  }
  if (message->status == "completed") return retry_completed_worker_handoff(conn_, handoff, transition);
  if (auto claimed = require_active_claim(clock_, *message, handoff); !claimed) {
    return std::unexpected(std::move(claimed.error()));
  }
  RecordedTransitionWrite write;
  write.handoff = handoff;
  write.written = op.written;
  auto result = apply_recorded_transition(conn_, clock_, transition, write);
  if (!result) return result;
  if (auto completed = complete_message(conn_, clock_, handoff); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  if (op.abort_after_writes) {
    return std::unexpected(
        sqlite_store_error_value(DatabaseError::TransactionAborted{std::string(kWorkerHandoffAbortReason)}));
  }
  return result;
}

DatabaseResult<RecordedTransitionResult> SqliteUnitOfWork::run(const store_op::ApplyClaimedRecordedWorkerEffect& op) {
  const RecordedWorkerHandoff& handoff = op.handoff;
  const RecordedWorkerSuccessEffect& effect = op.effect;
  if (auto valid = validate_worker_handoff(DatabaseBackend::kSqlite, handoff); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_worker_effect(DatabaseBackend::kSqlite, effect); !valid) return std::unexpected(std::move(valid.error()));
  auto effect_digest = worker_effect_digest(effect);
  if (!effect_digest) return std::unexpected(sqlite_runtime_error(std::move(effect_digest.error())));
  auto message = claimed_message(conn_, handoff);
  if (!message) return std::unexpected(std::move(message.error()));
  auto run_row = server_run(conn_, handoff.run_id);
  if (!run_row) return std::unexpected(std::move(run_row.error()));
  if (*run_row && (*run_row)->cancel_requested) {
    return std::unexpected(message_conflict("worker lane message {} belongs to a cancel-requested run", handoff));
  }
  if (message->status == "completed") {
    auto stored = recorded_transition_by_id(conn_, effect.effect_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return retry_completed_effect_answer(DatabaseBackend::kSqlite, *stored, *effect_digest, handoff);
  }
  if (auto claimed = require_active_claim(clock_, *message, handoff); !claimed) {
    return std::unexpected(std::move(claimed.error()));
  }
  auto payload = parse_json(message->payload_json.value_or("{}"));
  if (!payload) {
    return std::unexpected(sqlite_store_error_value(DatabaseError::InvalidPayload{payload.error().to_string()}));
  }
  WorkerEffectContext context = worker_effect_lane_context(handoff, *payload);
  // The run row, this state and the latest seq are what recording the
  // transition reads first (the transition names the same run, workflow
  // and conversation): nothing is written before it, so they are handed on.
  RecordedRunBasis prior;
  prior.run = std::move(*run_row);
  auto state =
      recorded_runtime_state_of(conn_, prior.run, handoff.run_id, context.workflow_id, context.conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return std::unexpected(message_conflict("worker lane message {} has no recorded runtime state", handoff));
  prior.state = std::move(*state);
  auto latest = latest_server_run_event_seq(conn_, handoff.run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  prior.latest_event_seq = *latest;
  context.expected_event_seq = *latest;
  auto transition = claimed_effect_transition(DatabaseBackend::kSqlite, *prior.state, handoff, effect, context);
  if (!transition) return std::unexpected(std::move(transition.error()));
  auto digest = transition_digest(*transition);
  if (!digest) return std::unexpected(sqlite_runtime_error(std::move(digest.error())));
  RecordedTransitionWrite write;
  write.handoff = handoff;
  write.worker_effect_digest = std::move(*effect_digest);
  write.written = op.written;
  // No lookup by id first: an effect_id already recorded fails on the
  // unique index of recorded transition ids.
  auto result = record_new_transition(conn_, clock_, *transition, std::move(*digest), write, &prior);
  if (!result) return result;
  if (auto completed = complete_message(conn_, clock_, handoff); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  return result;
}

}  // namespace marnivole
