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

DatabaseError runtime_error(RecordedRuntimeError error) {
  return sqlite_store_error_value(DatabaseError::RecordedRuntime{std::move(error)});
}

struct StatusWords {
  const char* checkpoint;
  const char* run_status;
};

StatusWords status_words(RecordedRunStatus status) {
  switch (status) {
    case RecordedRunStatus::kRunning:
      return {"running", "running"};
    case RecordedRunStatus::kSuspended:
      return {"suspended", "suspended"};
    case RecordedRunStatus::kCompleted:
      return {"succeeded", "completed"};
    case RecordedRunStatus::kFailed:
      return {"failed", "failed"};
    case RecordedRunStatus::kCancelled:
      break;
  }
  return {"cancelled", "cancelled"};
}

bool same_identity(const RecordedRuntimeState& state, std::string_view run_id, std::string_view workflow_id,
                   std::string_view conversation_id) {
  return state.run_id == run_id && state.workflow_id == workflow_id && state.conversation_id == conversation_id;
}

DatabaseResult<bool> newer_transition_exists(SqliteConnection& conn, std::string_view run_id, std::int64_t seq) {
  auto exists = conn.query_required_int64(
      "SELECT EXISTS(SELECT 1 FROM server_run_events WHERE run_id = ?1 AND event_type = ?2 AND seq > ?3)", run_id,
      kRecordedTransitionEventType, seq);
  if (!exists) return std::unexpected(std::move(exists.error()));
  return *exists != 0;
}

// The state of the projection when it may answer; absent otherwise.
DatabaseResult<std::optional<RecordedRuntimeState>> fast_path_state(SqliteConnection& conn, std::string_view run_id,
                                                                    std::string_view workflow_id,
                                                                    std::string_view conversation_id) {
  auto projection = named_projection(conn, kRuntimeCurrentStateNamespace, run_id);
  if (!projection) return std::unexpected(std::move(projection.error()));
  if (!*projection || (*projection)->materialization_status != "ready") return std::optional<RecordedRuntimeState>();
  auto newer = newer_transition_exists(conn, run_id, (*projection)->last_authoritative_seq);
  if (!newer) return std::unexpected(std::move(newer.error()));
  if (*newer) return std::optional<RecordedRuntimeState>();
  auto state = record_from_value<RecordedRuntimeState>(JsonValue(std::move((*projection)->payload)));
  if (!state || !same_identity(*state, run_id, workflow_id, conversation_id)) {
    return std::optional<RecordedRuntimeState>();
  }
  return std::optional<RecordedRuntimeState>(std::move(*state));
}

DatabaseResult<std::optional<RecordedRuntimeState>> replayed_state(SqliteConnection& conn, std::string_view run_id,
                                                                   std::string_view workflow_id,
                                                                   std::string_view conversation_id) {
  auto stmt = conn.prepare(
      "SELECT seq, payload_json FROM server_run_events WHERE run_id = ?1 AND event_type = ?2 ORDER BY seq ASC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(run_id, kRecordedTransitionEventType); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  std::optional<RecordedRuntimeState> candidate;
  bool newest_unreadable = false;
  std::int64_t newest_seq = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto seq = stmt->int64(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    auto payload = stmt->text_view(1);
    if (!payload) return std::unexpected(std::move(payload.error()));
    newest_seq = *seq;
    auto persisted = persisted_transition_from_text(*payload);
    newest_unreadable = !persisted || persisted->contract_version != kRecordedRuntimeContractVersion;
    if (newest_unreadable) continue;
    if (same_identity(persisted->reduced.state, run_id, workflow_id, conversation_id)) {
      candidate = std::move(persisted->reduced.state);
    }
  }
  if (newest_unreadable) {
    return std::unexpected(recorded_conflict(error_text("run {} has an unreadable recorded transition at event seq {}",
                                                        {Quoted{run_id}, newest_seq})));
  }
  return candidate;
}

DatabaseResult<void> write_projections(SqliteConnection& conn, const StoreClock& clock,
                                       const PersistedRecordedTransition& persisted,
                                       const RecordedRuntimeTransition& transition, std::int64_t event_seq) {
  const ReducedRecordedTransition& reduced = persisted.reduced;
  JsonValue state = record_to_value(reduced.state);
  if (!state.is_object()) {
    return std::unexpected(
        sqlite_store_error_value(DatabaseError::TransactionAborted{"runtime projection payload is not an object"}));
  }
  const StatusWords words = status_words(reduced.state.status);
  if (auto done = replace_named_projection(conn, clock, kRuntimeCurrentStateNamespace, reduced.state.run_id,
                                           runtime_projection_write(std::move(state.as_object()), event_seq, "ready"));
      !done) {
    return done;
  }
  if (auto done = replace_named_projection(conn, clock, runtime_checkpoint_namespace(transition.conversation_id),
                                           transition.run_id,
                                           runtime_projection_write(reduced.checkpoint, event_seq, words.checkpoint));
      !done) {
    return done;
  }
  return replace_named_projection(conn, clock, runtime_status_namespace(transition.conversation_id), transition.run_id,
                                  runtime_projection_write(reduced.run_status, event_seq, words.run_status));
}

}  // namespace

DatabaseError recorded_conflict(std::string detail) {
  return sqlite_store_error_value(DatabaseError::RecordedRuntimeConflict{std::move(detail)});
}

DatabaseResult<std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>> recorded_transition_by_id(
    SqliteConnection& conn, std::string_view transition_id) {
  using Found = std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>;
  auto stmt = conn.prepare(
      "SELECT payload_json, seq FROM server_run_events WHERE event_type = ?1 AND json_extract(payload_json, "
      "'$.transition_id') = ?2 LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(kRecordedTransitionEventType, transition_id); !bound) {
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
  if (!persisted) {
    return std::unexpected(sqlite_store_error_value(DatabaseError::InvalidPayload{persisted.error().to_string()}));
  }
  return Found(std::in_place, std::move(*persisted), *seq);
}

DatabaseResult<std::optional<RecordedRuntimeState>> read_recorded_runtime_state(SqliteConnection& conn,
                                                                                std::string_view run_id,
                                                                                std::string_view workflow_id,
                                                                                std::string_view conversation_id) {
  auto run = server_run(conn, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return std::optional<RecordedRuntimeState>();
  if ((*run)->workflow_id != workflow_id || (*run)->conversation_id != conversation_id) {
    return std::unexpected(recorded_conflict(error_text("run identity differs for {}", {Quoted{run_id}})));
  }
  auto fast = fast_path_state(conn, run_id, workflow_id, conversation_id);
  if (!fast || *fast) return fast;
  return replayed_state(conn, run_id, workflow_id, conversation_id);
}

DatabaseResult<RecordedTransitionResult> record_new_transition(SqliteConnection& conn, const StoreClock& clock,
                                                               const RecordedRuntimeTransition& transition,
                                                               std::string request_digest,
                                                               const RecordedTransitionWrite& write) {
  auto run = server_run(conn, transition.run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (*run && ((*run)->workflow_id != transition.workflow_id || (*run)->conversation_id != transition.conversation_id)) {
    return std::unexpected(recorded_conflict(error_text("run identity differs for {}", {Quoted{transition.run_id}})));
  }
  auto prior =
      read_recorded_runtime_state(conn, transition.run_id, transition.workflow_id, transition.conversation_id);
  if (!prior) return std::unexpected(std::move(prior.error()));
  auto current = latest_server_run_event_seq(conn, transition.run_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current != transition.expected_event_seq) {
    return std::unexpected(recorded_conflict(
        error_text("expected_event_seq {}, current {}", {transition.expected_event_seq, *current})));
  }
  auto reduced = reduce_recorded_transition(*prior ? &**prior : nullptr, transition);
  if (!reduced) return std::unexpected(runtime_error(std::move(reduced.error())));
  if (!*run) {
    if (!transition.user_turn_node_id) {
      return std::unexpected(recorded_conflict("start transition requires user_turn_node_id"));
    }
    auto created = create_server_run(conn, clock,
                                     ServerRunCreate{transition.run_id, transition.conversation_id,
                                                     transition.workflow_id, transition.user_id,
                                                     *transition.user_turn_node_id, reduced->server_status});
    if (!created) return std::unexpected(std::move(created.error()));
  }
  PersistedRecordedTransition persisted{kRecordedRuntimeContractVersion, transition.transition_id,
                                        std::move(request_digest),       write.handoff,
                                        write.worker_effect_digest,      std::move(*reduced)};
  auto event = append_server_run_event(conn, clock, transition.run_id, kRecordedTransitionEventType,
                                       persisted_transition_text(persisted));
  if (!event) return std::unexpected(std::move(event.error()));
  const std::int64_t event_seq = event->seq;
  if (auto done = write_projections(conn, clock, persisted, transition, event_seq); !done) {
    return std::unexpected(std::move(done.error()));
  }

  const ReducedRecordedTransition& out = persisted.reduced;
  const ServerRun* previous = *run ? &**run : nullptr;
  ServerRunUpdate update;
  update.status = out.server_status;
  if (previous != nullptr) update.assistant_turn_node_id = previous->assistant_turn_node_id;
  if (out.result) {
    update.result_json = compact_json(*out.result);
  } else if (previous != nullptr) {
    update.result_json = previous->result_json;
  }
  if (!out.errors.empty()) {
    JsonArray errors;
    for (const std::string& error : out.errors) errors.emplace_back(error);
    update.error_json = compact_json(JsonValue(std::move(errors)));
  } else if (previous != nullptr) {
    update.error_json = previous->error_json;
  }
  const bool terminal = is_terminal_status(out.state.status);
  if (previous != nullptr && previous->started_at_ms) {
    update.started_at_ms = previous->started_at_ms;
  } else if (transition.kind == RecordedTransitionKind::kStart) {
    auto now = clock.unix_epoch_millis();
    if (!now) return std::unexpected(std::move(now.error()));
    update.started_at_ms = *now;
  }
  if (terminal) {
    auto now = clock.unix_epoch_millis();
    if (!now) return std::unexpected(std::move(now.error()));
    update.finished_at_ms = *now;
  } else if (previous != nullptr) {
    update.finished_at_ms = previous->finished_at_ms;
  }
  // A pending cancel request survives every transition that does not end
  // the run as cancelled.
  if (out.state.status == RecordedRunStatus::kCancelled) update.cancel_requested = true;
  if (auto done = update_server_run(conn, clock, transition.run_id, update); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (write.abort_after_writes) {
    return std::unexpected(sqlite_store_error_value(DatabaseError::TransactionAborted{std::string(write.abort_reason)}));
  }
  return persisted.result(event_seq, false);
}

DatabaseResult<RecordedTransitionResult> apply_recorded_transition(SqliteConnection& conn, const StoreClock& clock,
                                                                   const RecordedRuntimeTransition& transition,
                                                                   const RecordedTransitionWrite& write) {
  auto digest = transition_digest(transition);
  if (!digest) return std::unexpected(runtime_error(std::move(digest.error())));
  auto stored = recorded_transition_by_id(conn, transition.transition_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    const auto& [persisted, seq] = **stored;
    if (persisted.request_digest == *digest && persisted.worker_handoff == write.handoff) {
      return persisted.result(seq, true);
    }
    return std::unexpected(recorded_conflict(
        error_text("transition_id {} reused with different payload", {Quoted{transition.transition_id}})));
  }
  return record_new_transition(conn, clock, transition, std::move(*digest), write);
}

DatabaseResult<RecordedTransitionResult> SqliteUnitOfWork::run(const store_op::ApplyRecordedRuntimeTransition& op) {
  RecordedTransitionWrite write;
  write.abort_after_writes = op.abort_after_writes;
  return apply_recorded_transition(conn_, clock_, op.transition, write);
}

DatabaseResult<std::optional<RecordedRuntimeState>> SqliteUnitOfWork::run(
    const store_op::ReadRecordedRuntimeState& op) {
  return read_recorded_runtime_state(conn_, op.run_id, op.workflow_id, op.conversation_id);
}

}  // namespace marnivole
