/*
 * Records run transitions as events in server_run_events and reads a run's state back from them. A
 * transition is first looked up by its id: a stored one is answered from its event, while a new
 * one is checked against the latest event seq, reduced over the prior state and then written as
 * event, projections and run row update. State reads try the current-state projection first and
 * replay the events when it cannot answer. The functions work on the caller's connection and open
 * no transaction, so a failure between two writes relies on the caller to roll back the earlier
 * ones.
 */
#include "store-sqlite/sqlite_recorded_runtime.h"

#include "json/error_text.h"
#include "json/json_writer.h"
#include "runtime/reducer.h"
#include "runtime/runtime_digest.h"
#include "store-sqlite/sqlite_projections.h"
#include "store-sqlite/sqlite_server_runs.h"
#include "store-sqlite/sqlite_unit_of_work.h"
#include "store/event_records.h"

namespace marnivole {
namespace {

// The recorded transition event type as an SQL literal. It is written into
// the statements, never bound: server_run_events has a partial index whose
// WHERE names this type, and with the type bound SQLite plans the statement
// with the bound value and marks it to be prepared afresh whenever that
// parameter is bound again, so every run of a cached statement would parse
// and plan it anew.
#define MARNIVOLE_RECORDED_EVENT_TYPE_SQL "'workflow.recorded_transition.v1'"
// Events are appended with the constant but looked up with the literal. If the two drifted apart,
// stored transitions would no longer be found, so the build stops instead.
static_assert(kRecordedTransitionEventType == "workflow.recorded_transition.v1");

// Tells whether a transition was recorded after seq. The comparison is strict: for a projection
// standing at 7, a transition at 7 is the one it already holds, and one at 8 makes it outdated.
// Events of other types do not count, so they leave the projection usable.
DatabaseResult<bool> newer_transition_exists(SqliteConnection& conn, std::string_view run_id, std::int64_t seq) {
  auto exists = conn.query_required_int64(
      "SELECT EXISTS(SELECT 1 FROM server_run_events WHERE run_id = ?1 AND event_type = "
      MARNIVOLE_RECORDED_EVENT_TYPE_SQL " AND seq > ?2)",
      run_id, seq);
  if (!exists) return std::unexpected(std::move(exists.error()));
  return *exists != 0;
}

// The state of the projection when it may answer; absent otherwise.
DatabaseResult<std::optional<RecordedRuntimeState>> fast_path_state(SqliteConnection& conn, std::string_view run_id,
                                                                    std::string_view workflow_id,
                                                                    std::string_view conversation_id) {
  auto projection = named_projection(conn, kRuntimeCurrentStateNamespace, run_id);
  if (!projection) return std::unexpected(std::move(projection.error()));
  // A missing projection or one with another status is no error; the absent state sends the caller
  // on to the replay.
  if (!*projection || (*projection)->materialization_status != kRuntimeCurrentStateStatus) {
    return std::optional<RecordedRuntimeState>();
  }
  auto newer = newer_transition_exists(conn, run_id, (*projection)->last_authoritative_seq);
  if (!newer) return std::unexpected(std::move(newer.error()));
  if (*newer) return std::optional<RecordedRuntimeState>();
  // The payload is moved out, so the projection must not be read after this line. A payload that
  // does not parse, or a state that names another run, workflow or conversation, also counts as
  // absent, because the events can still give the answer.
  auto state = record_from_value<RecordedRuntimeState>(JsonValue(std::move((*projection)->payload)));
  if (!state || !state_names_run(*state, run_id, workflow_id, conversation_id)) {
    return std::optional<RecordedRuntimeState>();
  }
  return std::optional<RecordedRuntimeState>(std::move(*state));
}

// Builds the state from the run's recorded transitions alone, fed to the replay in ascending seq
// order. It reads every such event of the run, so its cost grows with the run's history, which is
// what the projection path avoids.
DatabaseResult<std::optional<RecordedRuntimeState>> replayed_state(SqliteConnection& conn, std::string_view run_id,
                                                                   std::string_view workflow_id,
                                                                   std::string_view conversation_id) {
  auto stmt = conn.prepare(
      "SELECT seq, payload_json FROM server_run_events WHERE run_id = ?1 AND event_type = "
      MARNIVOLE_RECORDED_EVENT_TYPE_SQL " ORDER BY seq ASC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(run_id); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  RecordedStateReplay replay(run_id, workflow_id, conversation_id);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto seq = stmt->int64(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    // A view of a column's text lasts only until the statement steps again, so the payload is
    // handed to the replay within the same turn of the loop.
    auto payload = stmt->text_view(1);
    if (!payload) return std::unexpected(std::move(payload.error()));
    replay.add(*seq, *payload);
  }
  return std::move(replay).finish(DatabaseBackend::kSqlite);
}

// Replaces the projections that follow from one recorded transition. It stops at the first failure
// and leaves those already replaced to the caller's rollback.
DatabaseResult<void> write_projections(SqliteConnection& conn, const StoreClock& clock,
                                       const PersistedRecordedTransition& persisted,
                                       const RecordedRuntimeTransition& transition, std::int64_t event_seq) {
  auto projections = runtime_projection_writes(DatabaseBackend::kSqlite, persisted.reduced, transition, event_seq);
  if (!projections) return std::unexpected(std::move(projections.error()));
  for (const RuntimeProjectionWrite& projection : *projections) {
    if (auto done = replace_named_projection(conn, clock, projection.namespace_name, projection.key, projection.write);
        !done) {
      return done;
    }
  }
  return {};
}

}  // namespace

DatabaseError recorded_conflict(std::string detail) { return recorded_runtime_conflict(DatabaseBackend::kSqlite, std::move(detail)); }

// Finds a recorded transition by its id, with its event seq. The query does not filter by run, so
// ids share one space across the whole store: an id used for one run is also found when another
// run sends it.
DatabaseResult<std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>> recorded_transition_by_id(
    SqliteConnection& conn, std::string_view transition_id) {
  using Found = std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>;
  auto stmt = conn.prepare(
      "SELECT payload_json, seq FROM server_run_events WHERE event_type = " MARNIVOLE_RECORDED_EVENT_TYPE_SQL
      " AND json_extract(payload_json, '$.transition_id') = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(transition_id); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Found();
  auto payload = stmt->text_view(0);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto seq = stmt->int64(1);
  if (!seq) return std::unexpected(std::move(seq.error()));
  auto persisted = persisted_transition_from_text(*payload);
  // Unlike on the projection path, an unreadable payload is an error here. Reporting it as not
  // found would let the same transition be recorded a second time.
  if (!persisted) {
    return std::unexpected(sqlite_store_error_value(DatabaseError::InvalidPayload{persisted.error().to_string()}));
  }
  return Found(std::in_place, std::move(*persisted), *seq);
}

// Takes a run row the caller has already read. Without a row there is no state, and neither
// projections nor events are looked at. A row of another workflow or conversation is an error, not
// an absent state.
DatabaseResult<std::optional<RecordedRuntimeState>> recorded_runtime_state_of(SqliteConnection& conn,
                                                                              const std::optional<ServerRun>& run,
                                                                              std::string_view run_id,
                                                                              std::string_view workflow_id,
                                                                              std::string_view conversation_id) {
  if (!run) return std::optional<RecordedRuntimeState>();
  if (auto same = check_run_identity(DatabaseBackend::kSqlite, *run, workflow_id, conversation_id); !same) {
    return std::unexpected(std::move(same.error()));
  }
  auto fast = fast_path_state(conn, run_id, workflow_id, conversation_id);
  // An error and a found state both return here; only a lookup that succeeded without a usable
  // state goes on to the replay.
  if (!fast || *fast) return fast;
  return replayed_state(conn, run_id, workflow_id, conversation_id);
}

DatabaseResult<std::optional<RecordedRuntimeState>> read_recorded_runtime_state(SqliteConnection& conn,
                                                                                std::string_view run_id,
                                                                                std::string_view workflow_id,
                                                                                std::string_view conversation_id) {
  auto run = server_run(conn, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  return recorded_runtime_state_of(conn, *run, run_id, workflow_id, conversation_id);
}

namespace {

// Steps 3 to 5's reads: the run row (its identity checked), the state, the
// latest event seq.
DatabaseResult<RecordedRunBasis> read_prior(SqliteConnection& conn, const RecordedRuntimeTransition& transition) {
  RecordedRunBasis reads;
  auto run = server_run(conn, transition.run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  reads.run = std::move(*run);
  auto state =
      recorded_runtime_state_of(conn, reads.run, transition.run_id, transition.workflow_id, transition.conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  reads.state = std::move(*state);
  // A run without events gives 0, so a first transition has a number to be checked against as
  // well.
  auto latest = latest_server_run_event_seq(conn, transition.run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  reads.latest_event_seq = *latest;
  return reads;
}

}  // namespace

// Expects that the transition's id is not stored yet; apply_recorded_transition looks that up
// first. A non-null known is used as it is, so the caller must make sure that it fits the
// transition and is still current. The seq check and the reduction come before the first write, so
// a transition refused there changes nothing.
DatabaseResult<RecordedTransitionResult> record_new_transition(SqliteConnection& conn, const StoreClock& clock,
                                                               const RecordedRuntimeTransition& transition,
                                                               std::string request_digest,
                                                               const RecordedTransitionWrite& write,
                                                               const RecordedRunBasis* known) {
  // Declared at function level because known, run and prior point into it until the end.
  std::optional<RecordedRunBasis> read_here;
  if (known == nullptr) {
    auto reads = read_prior(conn, transition);
    if (!reads) return std::unexpected(std::move(reads.error()));
    known = &read_here.emplace(std::move(*reads));
  }
  const std::optional<ServerRun>& run = known->run;
  const std::optional<RecordedRuntimeState>& prior = known->state;
  // A completion made after a step at seq 2 expects 2. If another event has been appended since,
  // the latest seq is 3 and the transition no longer builds on what its sender saw.
  if (auto checked = check_expected_event_seq(DatabaseBackend::kSqlite, transition.expected_event_seq, known->latest_event_seq);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto reduced = reduce_recorded_transition(prior ? &*prior : nullptr, transition);
  if (!reduced) return std::unexpected(sqlite_runtime_error(std::move(reduced.error())));
  // A row that already exists, such as one queued earlier, is kept and only updated further down.
  // A new row needs the user turn node, hence the conflict without one.
  if (!run) {
    if (!transition.user_turn_node_id) {
      return std::unexpected(recorded_conflict("start transition requires user_turn_node_id"));
    }
    auto created = create_server_run(conn, clock,
                                     ServerRunCreate{transition.run_id, transition.conversation_id,
                                                     transition.workflow_id, transition.user_id,
                                                     *transition.user_turn_node_id, reduced->server_status});
    if (!created) return std::unexpected(std::move(created.error()));
  }
  // The reduction moves into persisted here; later steps must read persisted.reduced, not reduced.
  PersistedRecordedTransition persisted{kRecordedRuntimeContractVersion, transition.transition_id,
                                        std::move(request_digest),       write.handoff,
                                        write.worker_effect_digest,      std::move(*reduced)};
  // The event goes in ahead of the projections because its seq is assigned by the append, and the
  // projections, the handed-on basis and the result all need it.
  auto event = append_server_run_event(conn, clock, transition.run_id, kRecordedTransitionEventType,
                                       persisted_transition_text(persisted));
  if (!event) return std::unexpected(std::move(event.error()));
  const std::int64_t event_seq = event->seq;
  if (auto done = write_projections(conn, clock, persisted, transition, event_seq); !done) {
    return std::unexpected(std::move(done.error()));
  }

  // For a row created above, run is still empty, so the update is worked out as for a run that had
  // no row before.
  auto update = recorded_run_update(run ? &*run : nullptr, persisted.reduced, transition.kind,
                                    [&] { return clock.unix_epoch_millis(); });
  if (!update) return std::unexpected(std::move(update.error()));
  auto updated_at = update_server_run(conn, clock, transition.run_id, *update);
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  // Placed after the last write, so that an abort on request exercises the rollback of the full
  // set. It also leaves the basis in write.written unset.
  if (write.abort_after_writes) {
    return std::unexpected(sqlite_store_error_value(DatabaseError::TransactionAborted{std::string(write.abort_reason)}));
  }
  // The basis lets a following transition in the same transaction skip its reads. It is built from
  // the earlier row plus this update, so a run created in this call hands on nothing. Another
  // event appended to the run makes it outdated.
  if (write.written != nullptr && run) {
    *write.written = written_basis(*run, *update, *updated_at, persisted.reduced.state, event_seq);
  }
  return persisted.result(event_seq, false);
}

DatabaseResult<RecordedTransitionResult> apply_recorded_transition(SqliteConnection& conn, const StoreClock& clock,
                                                                   const RecordedRuntimeTransition& transition,
                                                                   const RecordedTransitionWrite& write,
                                                                   const RecordedRunBasis* basis) {
  auto digest = transition_digest(transition);
  if (!digest) return std::unexpected(sqlite_runtime_error(std::move(digest.error())));
  auto stored = recorded_transition_by_id(conn, transition.transition_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // This comes before the seq check so that retries work: a step sent with expected seq 1 and
  // stored at 2 would fail that check when sent again. The digest and handoff go along for
  // comparison with what was stored under the id.
  if (*stored) {
    return replay_stored_transition(DatabaseBackend::kSqlite, (*stored)->first, (*stored)->second, *digest, write.handoff,
                                    transition.transition_id);
  }
  // A basis that does not fit is dropped rather than refused; the recording then reads the rows
  // itself.
  if (basis != nullptr && !basis_fits(*basis, transition)) basis = nullptr;
  return record_new_transition(conn, clock, transition, std::move(*digest), write, basis);
}

// Records a transition without a worker handoff. The basis is optional, and null means that the
// prior rows are read.
DatabaseResult<RecordedTransitionResult> SqliteUnitOfWork::run(const store_op::ApplyRecordedRuntimeTransition& op) {
  RecordedTransitionWrite write;
  write.abort_after_writes = op.abort_after_writes;
  return apply_recorded_transition(conn_, clock_, op.transition, write, op.basis);
}

DatabaseResult<std::optional<RecordedRuntimeState>> SqliteUnitOfWork::run(
    const store_op::ReadRecordedRuntimeState& op) {
  return read_recorded_runtime_state(conn_, op.run_id, op.workflow_id, op.conversation_id);
}

}  // namespace marnivole
