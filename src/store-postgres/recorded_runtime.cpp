/*
 * Records run transitions on PostgreSQL and reads back the state they lead to. A read first asks
 * the stored projection and replays the run's transition events only when that projection cannot
 * answer. A write takes its two locks, answers a repeated transition from the stored one, and
 * otherwise checks and reduces the transition before its first insert or update. The event goes in
 * before the projections and the run row, which build on its seq or on the reduced state. Both run
 * on the caller's connection, and a failed write leaves the rollback to the caller.
 */
#include "store-postgres/recorded_runtime.h"

#include "runtime/reducer.h"
#include "runtime/runtime_digest.h"
#include "store-postgres/advisory_lock.h"
#include "store-postgres/named_projections.h"
#include "store-postgres/postgres_unit_of_work.h"
#include "store-postgres/server_run_events.h"
#include "store-postgres/server_runs.h"

namespace marnivole {
namespace {

// The bound is strict and looks at one event type: with a projection at seq 12, a transition event
// at 12 is already covered, one at 13 makes the projection stale, and a later event of another
// type changes nothing.
constexpr std::string_view kNewerTransitionSql =
    "SELECT EXISTS(\n                        SELECT 1 FROM {} WHERE run_id=$1 AND event_type=$2 AND seq>$3\n"
    "                     )";

// A NULL $2 switches the run filter off, and the cast gives that parameter a type for the NULL
// test; replayed_state binds a run id. The ascending seq matters because the replay is fed in row
// order.
constexpr std::string_view kTransitionEventsSql =
    "SELECT {} FROM {} WHERE event_type=$1 AND ($2::TEXT IS NULL OR run_id=$2) ORDER BY seq ASC";

// The current-state projection's state when it may answer; absent when the
// replay must decide.
DatabaseResult<std::optional<RecordedRuntimeState>> projected_state(PgConnection& client, const Tables& tables,
                                                                    std::string_view run_id,
                                                                    std::string_view workflow_id,
                                                                    std::string_view conversation_id) {
  using State = std::optional<RecordedRuntimeState>;
  auto projection = named_projection(client, tables, kRuntimeCurrentStateNamespace, run_id);
  if (!projection) return std::unexpected(std::move(projection.error()));
  // A missing projection or another status is no error: the empty answer sends the caller on to
  // the replay.
  if (!*projection || (*projection)->materialization_status != kRuntimeCurrentStateStatus) return State();
  auto rows = client.query_one(compose_sql(kNewerTransitionSql, {tables.server_run_events}),
                               {PgParam::text(run_id), PgParam::text(kRecordedTransitionEventType),
                                PgParam::int8((*projection)->last_authoritative_seq)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto newer = rows->row(0).boolean(0);
  if (!newer) return std::unexpected(std::move(newer.error()));
  if (*newer) return State();
  // The payload is moved out, so the projection is not to be read after this. A payload that does
  // not read as a state, or that names other ids, also falls back to the replay instead of failing
  // the read.
  auto state = record_from_value<RecordedRuntimeState>(JsonValue(std::move((*projection)->payload)));
  if (!state || !state_names_run(*state, run_id, workflow_id, conversation_id)) return State();
  return State(std::move(*state));
}

DatabaseResult<std::optional<RecordedRuntimeState>> replayed_state(PgConnection& client, const Tables& tables,
                                                                   std::string_view run_id,
                                                                   std::string_view workflow_id,
                                                                   std::string_view conversation_id) {
  auto rows = client.query(compose_sql(kTransitionEventsSql, {kServerRunEventColumns, tables.server_run_events}),
                           {PgParam::text(kRecordedTransitionEventType), PgParam::text(run_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  RecordedStateReplay replay(run_id, workflow_id, conversation_id);
  for (int i = 0; i < rows->size(); ++i) {
    auto event = server_run_event_from_row(rows->row(i));
    if (!event) return std::unexpected(std::move(event.error()));
    // The payload goes in as the event holds it, so whether it is readable is for the replay to
    // judge; a row whose columns cannot be read has already ended the loop.
    replay.add(event->seq, event->payload_json);
  }
  return std::move(replay).finish(DatabaseBackend::kPostgres);
}

}  // namespace

// The prefix in the key keeps a transition and a run with the same id text on different keys.
DatabaseResult<void> lock_recorded_transition(PgConnection& tx, std::string_view transition_id) {
  return advisory_lock(tx, lock_key({"recorded-transition", transition_id}), lock_class::kRecordedTransition);
}

DatabaseResult<void> lock_recorded_run(PgConnection& tx, std::string_view run_id) {
  return advisory_lock(tx, lock_key({"recorded-run", run_id}), lock_class::kRecordedRun);
}

DatabaseResult<std::optional<RecordedRuntimeState>> read_recorded_runtime_state(PgConnection& client,
                                                                                const Tables& tables,
                                                                                std::string_view run_id,
                                                                                std::string_view workflow_id,
                                                                                std::string_view conversation_id) {
  auto run = server_run(client, tables, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  return recorded_runtime_state_of(client, tables, *run, run_id, workflow_id, conversation_id);
}

DatabaseResult<std::optional<RecordedRuntimeState>> recorded_runtime_state_of(PgConnection& client,
                                                                              const Tables& tables,
                                                                              const std::optional<ServerRun>& run,
                                                                              std::string_view run_id,
                                                                              std::string_view workflow_id,
                                                                              std::string_view conversation_id) {
  if (!run) return std::optional<RecordedRuntimeState>();
  if (auto same = check_run_identity(DatabaseBackend::kPostgres, *run, workflow_id, conversation_id); !same) {
    return std::unexpected(std::move(same.error()));
  }
  auto projected = projected_state(client, tables, run_id, workflow_id, conversation_id);
  // Returns on an error as well as on a found state; only a successful but empty answer goes on to
  // the replay.
  if (!projected || *projected) return projected;
  return replayed_state(client, tables, run_id, workflow_id, conversation_id);
}

DatabaseResult<RecordedTransitionResult> apply_recorded_runtime_transition_inner(
    PgConnection& tx, const Tables& tables, const RecordedRuntimeTransition& transition,
    const RecordedTransitionWrite& write, const RecordedRunBasis* known) {
  auto digest = transition_digest(transition);
  if (!digest) return std::unexpected(runtime_error(std::move(digest.error())));
  if (auto locked = lock_recorded_transition(tx, transition.transition_id); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  if (auto locked = lock_recorded_run(tx, transition.run_id); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  // With both locks held, a second recording of the same id has to wait above until the first
  // transaction ends, so the two cannot pass this lookup side by side.
  auto stored = recorded_transition_by_id(tx, tables, transition.transition_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Has to come before the check of expected_event_seq. Say a transition expecting 7 was stored as
  // event 8: its repeat still expects 7 while the latest is now 8, and would be refused there.
  if (*stored) {
    return replay_stored_transition(DatabaseBackend::kPostgres, (*stored)->first, (*stored)->second, *digest, write.handoff,
                                    transition.transition_id);
  }

  // Declared outside the block because known may be pointed at it and is used until the end of the
  // call.
  std::optional<RecordedRunBasis> read_here;
  if (known == nullptr || !basis_fits(*known, transition)) {
    RecordedRunBasis& reads = read_here.emplace();
    auto row = server_run(tx, tables, transition.run_id);
    if (!row) return std::unexpected(std::move(row.error()));
    reads.run = std::move(*row);
    auto state = recorded_runtime_state_of(tx, tables, reads.run, transition.run_id, transition.workflow_id,
                                           transition.conversation_id);
    if (!state) return std::unexpected(std::move(state.error()));
    reads.state = std::move(*state);
    auto latest = latest_server_run_event_seq(tx, tables, transition.run_id);
    if (!latest) return std::unexpected(std::move(latest.error()));
    reads.latest_event_seq = *latest;
    known = &*read_here;
  }
  const std::optional<ServerRun>& run = known->run;
  const std::optional<RecordedRuntimeState>& prior = known->state;
  if (auto checked = check_expected_event_seq(DatabaseBackend::kPostgres, transition.expected_event_seq, known->latest_event_seq);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // A null prior tells the reducer that the run has no state yet. Nothing has been written so far,
  // so a refused transition leaves no trace in the tables.
  auto reduced = reduce_recorded_transition(prior ? &*prior : nullptr, transition);
  if (!reduced) return std::unexpected(runtime_error(std::move(reduced.error())));

  // A run that has a row but no state skips this and keeps its row.
  if (!run && !prior) {
    if (!transition.user_turn_node_id) {
      return std::unexpected(recorded_runtime_conflict(DatabaseBackend::kPostgres, "start transition requires user_turn_node_id"));
    }
    auto created = create_server_run(tx, tables,
                                     ServerRunCreate{transition.run_id, transition.conversation_id,
                                                     transition.workflow_id, transition.user_id,
                                                     *transition.user_turn_node_id, reduced->server_status});
    if (!created) return std::unexpected(std::move(created.error()));
  }

  // digest and reduced are moved from here; later steps have to use persisted.reduced.
  const PersistedRecordedTransition persisted{kRecordedRuntimeContractVersion,
                                              transition.transition_id,
                                              std::move(*digest),
                                              write.handoff,
                                              write.worker_effect_digest,
                                              std::move(*reduced)};
  auto event = insert_server_run_event(tx, tables, transition.run_id, kRecordedTransitionEventType,
                                       persisted_transition_text(persisted));
  if (!event) return std::unexpected(std::move(event.error()));

  auto projections = runtime_projection_writes(DatabaseBackend::kPostgres, persisted.reduced, transition, event->seq);
  if (!projections) return std::unexpected(std::move(projections.error()));
  for (const RuntimeProjectionWrite& projection : *projections) {
    if (auto done = replace_named_projection(tx, tables, projection.namespace_name, projection.key, projection.write);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  // run is still the row as read before, so a run created above passes null here.
  auto update = recorded_run_update(run ? &*run : nullptr, persisted.reduced, transition.kind,
                                    [] { return unix_epoch_millis(); });
  if (!update) return std::unexpected(std::move(update.error()));
  auto updated_at = update_server_run(tx, tables, transition.run_id, *update);
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  // The statements above have already run in the transaction; this error only undoes them once the
  // caller rolls back.
  if (write.abort_after_writes) {
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{std::string(write.abort_reason)}));
  }
  // written stays as the caller left it when the run was new, when the call failed earlier, or
  // when a stored transition was answered.
  if (write.written != nullptr && run) {
    *write.written = written_basis(*run, *update, *updated_at, persisted.reduced.state, event->seq);
  }
  return persisted.result(event->seq, false);
}

// ---- PostgresUnitOfWork ----

DatabaseResult<RecordedTransitionResult> PostgresUnitOfWork::run(const store_op::ApplyRecordedRuntimeTransition& op) {
  // No handoff is set, so a repeat matches only a stored transition that has none either.
  RecordedTransitionWrite write;
  write.abort_after_writes = op.abort_after_writes;
  return apply_recorded_runtime_transition_inner(tx_, *tables_, op.transition, write, op.basis);
}

DatabaseResult<std::optional<RecordedRuntimeState>> PostgresUnitOfWork::run(
    const store_op::ReadRecordedRuntimeState& op) {
  return read_recorded_runtime_state(tx_, *tables_, op.run_id, op.workflow_id, op.conversation_id);
}

}  // namespace marnivole
