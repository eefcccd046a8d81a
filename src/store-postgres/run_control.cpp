/*
 * Ties recording on a run to the lane messages that hand its work to workers. A worker's
 * transition or effect locks its message, checks identity and claim, records the transition, then
 * marks the message completed; a message already completed is answered from the stored transition
 * instead. A cancel locks the run's open messages, records a cancel transition or sets a flag on
 * the run row, and withdraws what is still open. A resume records its transition and then projects
 * the follow-up message. Each path stays within the caller's transaction, so an error after a
 * write relies on that transaction being rolled back.
 */
#include "store-postgres/run_control.h"

#include "json/error_text.h"
#include "json/json_reader.h"
#include "runtime/runtime_digest.h"
#include "store-postgres/lane_messages.h"
#include "store-postgres/lane_rows.h"
#include "store-postgres/postgres_store.h"
#include "store-postgres/recorded_runtime.h"
#include "store-postgres/server_run_events.h"
#include "store-postgres/server_runs.h"
#include "store/run_control_rules.h"

namespace marnivole {
namespace {

// The lease test is the last column, after the lane columns, and is NULL when there is no lease.
// The row lock holds until the transaction ends, so status and claim cannot change between this
// read and the acknowledgement.
constexpr std::string_view kClaimedMessageSql = "SELECT {},lease_until>=NOW() FROM {} WHERE message_id=$1 FOR UPDATE";

// Repeats the claim conditions, so a message that no longer meets them matches no row. NOW() is
// the transaction's start time in PostgreSQL, so within one transaction the lease is measured
// against the same instant as in kClaimedMessageSql.
constexpr std::string_view kAcknowledgeSql =
    "UPDATE {} SET status='completed',claimed_by=NULL,lease_until=NULL WHERE message_id=$1 AND status='claimed' AND "
    "claimed_by=$2 AND lease_until>=NOW()";

// Collation "C" sorts by bytes whatever the database's own collation is, so two transactions
// locking the same rows go through them in the same order and do not wait on each other in a
// circle.
constexpr std::string_view kLockOpenLanesSql =
    "SELECT message_id FROM {} WHERE run_id=$1 AND status NOT IN ('completed','failed','cancelled','dead-letter') "
    "ORDER BY message_id COLLATE \"C\" FOR UPDATE";

constexpr std::string_view kExecutePayloadSql =
    "SELECT payload_json FROM {} WHERE run_id=$1 AND msg_type='workflow.run.execute' ORDER BY created_at LIMIT 1";

// A run that has already ended keeps its status and only gains the flag and a new time:
// 'succeeded' stays, while a status outside the three becomes 'cancelling'.
constexpr std::string_view kFlagSql =
    "UPDATE {} SET cancel_requested=1,status=CASE WHEN status IN ('cancelled','failed','succeeded') THEN status ELSE "
    "'cancelling' END,updated_at_ms=$1 WHERE run_id=$2";

// Excludes the same four statuses as kLockOpenLanesSql; the two lists have to stay alike, or
// messages would be updated that were not locked in order.
constexpr std::string_view kWithdrawSql =
    "UPDATE {} SET status='cancelled',claimed_by=NULL,lease_until=NULL WHERE run_id=$1 AND status NOT IN "
    "('completed','failed','cancelled','dead-letter')";

// Records with the defaults and hands no basis on, so the run, state and latest seq are read
// afresh under the locks.
DatabaseResult<RecordedTransitionResult> record(PgConnection& tx, const Tables& tables,
                                                const RecordedRuntimeTransition& transition) {
  return apply_recorded_runtime_transition_inner(tx, tables, transition, RecordedTransitionWrite{});
}

// The claimed message, locked, and whether its lease is live (a NULL lease
// is not).
struct LockedMessage {
  ProjectedLaneMessage message;
  bool lease_live = false;
};

DatabaseResult<LockedMessage> lock_claimed_message(PgConnection& tx, const Tables& tables,
                                                   const RecordedWorkerHandoff& handoff) {
  auto rows = tx.query_opt(compose_sql(kClaimedMessageSql, {kLaneMessageColumns, tables.projected_lane_messages}),
                           {PgParam::text(handoff.message_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    return std::unexpected(worker_message_conflict(DatabaseBackend::kPostgres, "worker lane message {} does not exist", handoff));
  }
  const PgRow row = rows->row(0);
  auto message = lane_from_row(row);
  if (!message) return std::unexpected(std::move(message.error()));
  LockedMessage locked{std::move(*message), false};
  // Column 25 is the lease test, so the lane columns are taken to be 0 to 24; a change in their
  // number has to move this index. The NULL check comes first because boolean() refuses NULL.
  if (!row.is_null(25)) {
    auto live = row.boolean(25);
    if (!live) return std::unexpected(std::move(live.error()));
    locked.lease_live = *live;
  }
  return locked;
}

// The guarded completion of a claimed message: exactly one row.
DatabaseResult<void> acknowledge_claimed_message(PgConnection& tx, const Tables& tables,
                                                 const RecordedWorkerHandoff& handoff) {
  auto acknowledged = tx.execute(compose_sql(kAcknowledgeSql, {tables.projected_lane_messages}),
                                 {PgParam::text(handoff.message_id), PgParam::text(handoff.claimed_by)});
  if (!acknowledged) return std::unexpected(std::move(acknowledged.error()));
  // A count of 0 means the claim conditions no longer held; the error then fails a call whose
  // transition is already written, so the caller has to roll back.
  if (*acknowledged != 1) {
    return std::unexpected(
        worker_message_conflict(DatabaseBackend::kPostgres, "worker lane message {} claim changed before acknowledgement", handoff));
  }
  return {};
}

// The earliest run-execute payload of the run, parsed; absent when there is
// none (or it is NULL, or not text).
DatabaseResult<std::optional<JsonValue>> execute_payload(PgConnection& tx, const Tables& tables,
                                                         std::string_view run_id) {
  auto rows =
      tx.query_opt(compose_sql(kExecutePayloadSql, {tables.projected_lane_messages}), {PgParam::text(run_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<JsonValue>();
  auto text = rows->row(0).optional_text(0);
  if (!text || !*text) return std::optional<JsonValue>();
  auto payload = parse_json(**text);
  if (!payload) return std::unexpected(postgres_error(DatabaseError::InvalidPayload{payload.error().to_string()}));
  return std::optional<JsonValue>(std::move(*payload));
}

}  // namespace

// Writes nothing and takes no lock of its own: the digest of the transition as sent now goes, with
// whatever is stored under its id, to the rule that judges the repeat.
DatabaseResult<RecordedTransitionResult> retry_completed_worker_handoff(PgConnection& tx, const Tables& tables,
                                                                        const RecordedWorkerHandoff& handoff,
                                                                        const RecordedRuntimeTransition& transition) {
  auto digest = transition_digest(transition);
  if (!digest) return std::unexpected(runtime_error(std::move(digest.error())));
  auto stored = recorded_transition_by_id(tx, tables, transition.transition_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return retry_completed_answer(DatabaseBackend::kPostgres, *stored, *digest, handoff);
}

DatabaseResult<RecordedTransitionResult> apply_claimed_recorded_runtime_transition(
    PgConnection& tx, const Tables& tables, const RecordedWorkerHandoff& handoff,
    const RecordedRuntimeTransition& transition, bool abort_after_writes, std::optional<RecordedRunBasis>* written) {
  if (auto valid = validate_worker_handoff(DatabaseBackend::kPostgres, handoff); !valid) return std::unexpected(std::move(valid.error()));
  auto locked = lock_claimed_message(tx, tables, handoff);
  if (!locked) return std::unexpected(std::move(locked.error()));
  const ProjectedLaneMessage& message = locked->message;
  if (auto same = validate_worker_lane_identity(DatabaseBackend::kPostgres, message, handoff, transition); !same) {
    return std::unexpected(std::move(same.error()));
  }
  // Has to precede the claim test: acknowledging clears claimed_by and lease_until, so a worker
  // repeating its finished call would otherwise be told that it holds no claim.
  if (message.status == "completed") return retry_completed_worker_handoff(tx, tables, handoff, transition);
  if (message.status != "claimed" || message.claimed_by != handoff.claimed_by || !locked->lease_live) {
    return std::unexpected(
        worker_message_conflict(DatabaseBackend::kPostgres, "worker lane message {} is not actively claimed by {}", handoff));
  }
  // abort_after_writes is not set on write but tested at the end, so the abort also covers the
  // acknowledgement and gives the handoff's own reason.
  RecordedTransitionWrite write;
  write.handoff = handoff;
  write.written = written;
  auto result = apply_recorded_runtime_transition_inner(tx, tables, transition, write);
  if (!result) return result;
  if (auto acknowledged = acknowledge_claimed_message(tx, tables, handoff); !acknowledged) {
    return std::unexpected(std::move(acknowledged.error()));
  }
  if (abort_after_writes) {
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{std::string(kWorkerHandoffAbortReason)}));
  }
  return result;
}

DatabaseResult<RecordedTransitionResult> apply_claimed_recorded_worker_effect(PgConnection& tx, const Tables& tables,
                                                                              const RecordedWorkerHandoff& handoff,
                                                                              const RecordedWorkerSuccessEffect& effect,
                                                                              std::optional<RecordedRunBasis>* written) {
  if (auto valid = validate_worker_handoff(DatabaseBackend::kPostgres, handoff); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_worker_effect(DatabaseBackend::kPostgres, effect); !valid) return std::unexpected(std::move(valid.error()));
  auto effect_digest = worker_effect_digest(effect);
  if (!effect_digest) return std::unexpected(runtime_error(std::move(effect_digest.error())));
  // The lock order of every path on a run: the lane row, then 41, then 42;
  // only then are the run, its state and its latest event read.
  auto locked = lock_claimed_message(tx, tables, handoff);
  if (!locked) return std::unexpected(std::move(locked.error()));
  const ProjectedLaneMessage& message = locked->message;
  if (auto same = validate_worker_message_identity(DatabaseBackend::kPostgres, message, handoff); !same) {
    return std::unexpected(std::move(same.error()));
  }
  // The effect id takes the place of a transition id, as in the lookup below. Recording locks the
  // run once more, which PostgreSQL grants at once to the transaction that holds it.
  if (auto held = lock_recorded_transition(tx, effect.effect_id); !held) return std::unexpected(std::move(held.error()));
  if (auto held = lock_recorded_run(tx, handoff.run_id); !held) return std::unexpected(std::move(held.error()));
  auto run = server_run(tx, tables, handoff.run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  // Comes before the completed case, so even a repeat of finished work is refused once a cancel is
  // requested. request_server_run_cancel takes the same run lock, so it cannot set the flag
  // between this read and the end of the transaction.
  if (*run && (*run)->cancel_requested) {
    return std::unexpected(
        worker_message_conflict(DatabaseBackend::kPostgres, "worker lane message {} belongs to a cancel-requested run", handoff));
  }
  if (message.status == "completed") {
    auto stored = recorded_transition_by_id(tx, tables, effect.effect_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return retry_completed_effect_answer(DatabaseBackend::kPostgres, *stored, *effect_digest, handoff);
  }
  if (message.status != "claimed" || message.claimed_by != handoff.claimed_by || !locked->lease_live) {
    return std::unexpected(
        worker_message_conflict(DatabaseBackend::kPostgres, "worker lane message {} is not actively claimed by {}", handoff));
  }
  // A NULL payload counts as an empty object.
  auto payload = parse_json(message.payload_json.value_or("{}"));
  if (!payload) return std::unexpected(postgres_error(DatabaseError::InvalidPayload{payload.error().to_string()}));
  WorkerEffectContext context = worker_effect_lane_context(handoff, *payload);
  // The run row, this state and the latest seq are what recording the
  // transition reads after its lookup (the transition names the same run,
  // workflow and conversation): nothing is written before it, so they are
  // handed on.
  RecordedRunBasis prior;
  prior.run = std::move(*run);
  auto state =
      recorded_runtime_state_of(tx, tables, prior.run, handoff.run_id, context.workflow_id, context.conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) {
    return std::unexpected(
        worker_message_conflict(DatabaseBackend::kPostgres, "worker lane message {} has no recorded runtime state", handoff));
  }
  prior.state = std::move(*state);
  auto latest = latest_server_run_event_seq(tx, tables, handoff.run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  prior.latest_event_seq = *latest;
  // The seq just read under the run lock is also the one the transition is to expect: with a
  // latest event of 12 it expects 12, which the recording then finds unchanged.
  context.expected_event_seq = *latest;
  auto transition = claimed_effect_transition(DatabaseBackend::kPostgres, *prior.state, handoff, effect, context);
  if (!transition) return std::unexpected(std::move(transition.error()));
  RecordedTransitionWrite write;
  write.handoff = handoff;
  write.worker_effect_digest = std::move(*effect_digest);
  write.written = written;
  auto result = apply_recorded_runtime_transition_inner(tx, tables, *transition, write, &prior);
  if (!result) return result;
  if (auto acknowledged = acknowledge_claimed_message(tx, tables, handoff); !acknowledged) {
    return std::unexpected(std::move(acknowledged.error()));
  }
  return result;
}

DatabaseResult<void> request_server_run_cancel(PgConnection& tx, const Tables& tables, std::string_view run_id) {
  // Run for its row locks; the ids it returns are not used.
  if (auto lanes = tx.query(compose_sql(kLockOpenLanesSql, {tables.projected_lane_messages}), {PgParam::text(run_id)});
      !lanes) {
    return std::unexpected(std::move(lanes.error()));
  }
  // For run r1 this locks the id start-r1, so another transaction recording under that id waits.
  if (auto locked = lock_recorded_transition(tx, "start-" + std::string(run_id)); !locked) return locked;
  if (auto locked = lock_recorded_run(tx, run_id); !locked) return locked;

  auto run = server_run(tx, tables, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  // An unknown run is a success that changes nothing, and its messages are not withdrawn either.
  if (!*run) return {};
  const ServerRun& row = **run;
  auto state = read_recorded_runtime_state(tx, tables, run_id, row.workflow_id, row.conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  // A run with no state but with an execute payload first gets a start transition, so that the
  // cancel can be recorded on top of it. Without a payload the state stays empty and the flag is
  // set instead.
  if (!*state) {
    auto payload = execute_payload(tx, tables, run_id);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (*payload) {
      auto latest = latest_server_run_event_seq(tx, tables, run_id);
      if (!latest) return std::unexpected(std::move(latest.error()));
      if (auto started = record(tx, tables, cancel_bootstrap_start(row, **payload, *latest)); !started) {
        return std::unexpected(std::move(started.error()));
      }
      state = read_recorded_runtime_state(tx, tables, run_id, row.workflow_id, row.conversation_id);
      if (!state) return std::unexpected(std::move(state.error()));
    }
  }
  if (*state && cancellable(**state)) {
    // Has to be read anew: if the start above became event 5, the cancel must expect 5, and the
    // number read before the start would be refused.
    auto latest = latest_server_run_event_seq(tx, tables, run_id);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (auto cancelled = record(tx, tables, cancel_transition(row, **state, *latest)); !cancelled) {
      return std::unexpected(std::move(cancelled.error()));
    }
  } else {
    auto now = unix_epoch_millis();
    if (!now) return std::unexpected(std::move(now.error()));
    if (auto flagged = tx.execute(compose_sql(kFlagSql, {tables.server_runs}),
                                  {PgParam::int8(*now), PgParam::text(run_id)});
        !flagged) {
      return std::unexpected(std::move(flagged.error()));
    }
  }
  // Runs on both paths. Clearing the claim means that a worker still busy with a withdrawn message
  // finds it no longer claimed and cannot record its result through the handoff.
  auto withdrawn = tx.execute(compose_sql(kWithdrawSql, {tables.projected_lane_messages}), {PgParam::text(run_id)});
  if (!withdrawn) return std::unexpected(std::move(withdrawn.error()));
  return {};
}

// ---- PostgresUnitOfWork, PostgresStore ----

DatabaseResult<RecordedTransitionResult> PostgresUnitOfWork::run(
    const store_op::ApplyClaimedRecordedRuntimeTransition& op) {
  return apply_claimed_recorded_runtime_transition(tx_, *tables_, op.handoff, op.transition, op.abort_after_writes,
                                                   op.written);
}

DatabaseResult<RecordedTransitionResult> PostgresUnitOfWork::run(const store_op::ApplyClaimedRecordedWorkerEffect& op) {
  return apply_claimed_recorded_worker_effect(tx_, *tables_, op.handoff, op.effect, op.written);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::RequestServerRunCancel& op) {
  return request_server_run_cancel(tx_, *tables_, op.run_id);
}

DatabaseResult<RecordedTransitionResult> PostgresUnitOfWork::run(const store_op::ResumeRecordedRuntimeToken& op) {
  auto prior = read_recorded_runtime_state(tx_, *tables_, op.run_id, op.workflow_id, op.conversation_id);
  if (!prior) return std::unexpected(std::move(prior.error()));
  if (!*prior) {
    return std::unexpected(
        recorded_runtime_conflict(DatabaseBackend::kPostgres, error_text("run {} has no recorded runtime state", {Quoted{op.run_id}})));
  }
  // Read before the recording has taken its locks. The seq goes into the transition, and the
  // recording compares it with the run's latest event.
  auto latest = latest_server_run_event_seq(tx_, *tables_, op.run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto resume = resume_transition(DatabaseBackend::kPostgres, **prior, op.run_id, op.workflow_id, op.conversation_id, op.node_id,
                                  op.token_id, op.resume_payload, *latest);
  if (!resume) return std::unexpected(std::move(resume.error()));
  auto result = run(store_op::ApplyRecordedRuntimeTransition{*resume, false});
  if (!result) return result;
  auto now = unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  // Built from the recording's result, so it has to follow it. The division turns milliseconds
  // into whole seconds: 1999 becomes 1. When the recording answers idempotently, this point is
  // reached too and the message is projected again.
  if (auto projected = project_lane_message(tx_, *tables_, resume_step_message(*resume, *result, *now / 1000));
      !projected) {
    return std::unexpected(std::move(projected.error()));
  }
  return result;
}

}  // namespace marnivole
