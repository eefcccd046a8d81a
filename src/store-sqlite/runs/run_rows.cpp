/*
 * Supplies the SQLite reads and writes of the run-recording steps and runs those steps as store
 * operations. An operation reaches a run() overload of SqliteUnitOfWork, which builds a
 * SqliteRunRows over its own connection and clock and hands it to a shared step function such as
 * record_transition or cancel_run. The rows object holds only those two references, so what one
 * call leaves for the next is in the tables. A failed statement or clock read is passed up as an
 * error, while a lookup here that finds no row answers an empty optional.
 */
#include "store-sqlite/runs/run_rows.h"

#include "store-sqlite/core/error.h"
#include "store-sqlite/core/status_terms.h"
#include "store-sqlite/lanes/messages.h"
#include "store-sqlite/events/named_projections.h"
#include "store-sqlite/events/projection_rows.h"
#include "store-sqlite/runs/server_run_events.h"
#include "store-sqlite/runs/server_runs.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store/recorded_transition_steps.h"
#include "store/run_control_steps.h"
#include "store/recorded_runtime_rules.h"

namespace marnivole {

// The recorded transition event type as an SQL literal (see the header).
#define MARNIVOLE_RECORDED_EVENT_TYPE_SQL "'workflow.recorded_transition.v1'"
// Events are inserted with the constant and searched with the literal. If the two drifted apart,
// the reads would find no transitions and report no error, so the build stops instead.
static_assert(kRecordedTransitionEventType == "workflow.recorded_transition.v1");

DatabaseBackend SqliteRunRows::backend() const noexcept { return DatabaseBackend::kSqlite; }

DatabaseResult<void> SqliteRunRows::savepoint(FunctionRef<DatabaseResult<void>()> body) {
  return run_in_savepoint(conn_, body);
}

// The store lock already makes each writer one step.
DatabaseResult<void> SqliteRunRows::lock_transition_id(std::string_view) { return {}; }
DatabaseResult<void> SqliteRunRows::lock_run(std::string_view) { return {}; }
DatabaseResult<void> SqliteRunRows::lock_open_lane_rows(std::string_view) { return {}; }

DatabaseResult<std::optional<ServerRun>> SqliteRunRows::run_row(std::string_view run_id) {
  return server_run(conn_, run_id);
}

DatabaseResult<void> SqliteRunRows::create_run(const ServerRunCreate& run) {
  return create_server_run(conn_, clock_, run);
}

DatabaseResult<std::int64_t> SqliteRunRows::update_run(std::string_view run_id, const ServerRunUpdate& update) {
  return update_server_run(conn_, clock_, run_id, update);
}

// Marks the cancel request on the run. A finished run keeps its status but still gets the flag and
// the new time; any other, such as a queued one, becomes 'cancelling'. The time comes from the
// caller, not from clock_. An unknown run_id changes no row and still succeeds.
DatabaseResult<void> SqliteRunRows::flag_run_cancel(std::string_view run_id, std::int64_t now_ms) {
  auto flagged = conn_.execute(
      "UPDATE server_runs SET cancel_requested=1, status=CASE WHEN " MARNIVOLE_RUN_FINISHED_TERM
      " THEN status ELSE 'cancelling' END, updated_at_ms=?1 WHERE run_id=?2",
      now_ms, run_id);
  if (!flagged) return std::unexpected(std::move(flagged.error()));
  return {};
}

DatabaseResult<std::int64_t> SqliteRunRows::latest_event_seq(std::string_view run_id) {
  return latest_server_run_event_seq(conn_, run_id);
}

DatabaseResult<std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>> SqliteRunRows::transition_by_id(
    std::string_view transition_id) {
  using Found = std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>;
  // The search is not limited to one run, so an id recorded under another run is found too. The
  // seq is answered beside the payload.
  auto stmt = conn_.prepare(
      "SELECT payload_json, seq FROM server_run_events WHERE event_type = " MARNIVOLE_RECORDED_EVENT_TYPE_SQL
      " AND json_extract(payload_json, '$.transition_id') = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(transition_id); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Found();
  // The view points at text the statement holds, so it is parsed below while the statement still
  // stands on this row.
  auto payload = stmt->text_view(0);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto seq = stmt->int64(1);
  if (!seq) return std::unexpected(std::move(seq.error()));
  auto persisted = persisted_transition_from_text(*payload);
  if (!persisted) {
    // A stored payload that cannot be read back is an error, not "not found": the caller must not
    // take the id for unused.
    return std::unexpected(sqlite_store_error_value(DatabaseError::InvalidPayload{persisted.error().to_string()}));
  }
  return Found(std::in_place, std::move(*persisted), *seq);
}

// Calls visit once per recorded transition of the run, in rising seq. The payload view is good
// only during the call, so a visitor that needs the text later has to copy it. If a later row
// fails, the earlier ones have already been visited.
DatabaseResult<void> SqliteRunRows::each_transition_event(
    std::string_view run_id, FunctionRef<void(std::int64_t seq, std::string_view payload_json)> visit) {
  auto stmt = conn_.prepare(
      "SELECT seq, payload_json FROM server_run_events WHERE run_id = ?1 AND event_type = "
      MARNIVOLE_RECORDED_EVENT_TYPE_SQL " ORDER BY seq ASC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(run_id); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto seq = stmt->int64(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    auto payload = stmt->text_view(1);
    if (!payload) return std::unexpected(std::move(payload.error()));
    visit(*seq, *payload);
  }
}

DatabaseResult<std::optional<CurrentStateProjection>> SqliteRunRows::current_state_projection(
    std::string_view run_id) {
  using Current = std::optional<CurrentStateProjection>;
  // Fetches the projection together with a flag that says whether the run has a recorded
  // transition newer than it. With last_authoritative_seq 7, a transition at seq 9 sets the flag;
  // an event of another type at 9 does not. One statement answers both, so they describe the same
  // state of the database.
  auto stmt = conn_.prepare(
      "SELECT " MARNIVOLE_PROJECTION_COLUMNS ", EXISTS(SELECT 1 FROM server_run_events e WHERE e.run_id = ?2 AND "
      "e.event_type = " MARNIVOLE_RECORDED_EVENT_TYPE_SQL " AND e.seq > p.last_authoritative_seq) "
      "FROM named_projections p WHERE p.namespace = ?1 AND p.key = ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(kRuntimeCurrentStateNamespace, run_id); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Current();
  auto projection = projection_from_row(*stmt);
  if (!projection) return std::unexpected(std::move(projection.error()));
  // The flag comes right after the projection's columns, 0 to 7. A column added to
  // MARNIVOLE_PROJECTION_COLUMNS moves this index.
  auto newer = stmt->int64(8);
  if (!newer) return std::unexpected(std::move(newer.error()));
  return Current(CurrentStateProjection{std::move(*projection), *newer != 0});
}

#undef MARNIVOLE_RECORDED_EVENT_TYPE_SQL

DatabaseResult<std::int64_t> SqliteRunRows::insert_transition_event(std::string_view run_id,
                                                                    std::string payload_json) {
  // The persisted transition text is the store's own JSON: not checked again.
  auto event =
      insert_server_run_event(conn_, clock_, run_id, kRecordedTransitionEventType, std::move(payload_json));
  if (!event) return std::unexpected(std::move(event.error()));
  return event->seq;
}

DatabaseResult<void> SqliteRunRows::replace_projections(std::span<const KeyedProjectionWrite> writes) {
  return replace_named_projections(conn_, clock_, writes);
}

// Answers the message whatever its status and claimant. Those are tested in the WHERE of
// complete_claimed_message.
DatabaseResult<std::optional<ClaimedLaneRow>> SqliteRunRows::lock_claimed_message(std::string_view message_id) {
  auto message = projected_lane_message(conn_, message_id);
  if (!message) return std::unexpected(std::move(message.error()));
  if (!*message) return std::optional<ClaimedLaneRow>();
  return std::optional<ClaimedLaneRow>(ClaimedLaneRow{std::move(**message), false});
}

DatabaseResult<bool> SqliteRunRows::claim_lease_live(const ClaimedLaneRow& row) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  // A message with no lease, or with one not kept in seconds, counts as not live.
  const std::int64_t* lease = row.message.lease_until ? row.message.lease_until->if_seconds() : nullptr;
  // A lease of 100 is live at second 100 and over at 101, the same bound as in the UPDATE of
  // complete_claimed_message.
  return lease != nullptr && *lease >= *now;
}

DatabaseResult<std::int64_t> SqliteRunRows::complete_claimed_message(std::string_view message_id,
                                                                     std::string_view claimed_by) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  // The WHERE tests the claim once more in the same step that ends it. If the message was
  // withdrawn, is claimed by another worker or its lease ran out since an earlier check, no row
  // changes and the caller gets 0. Clearing claimed_by and lease_until leaves no trace of a claim
  // on a completed message.
  auto changed = conn_.execute(
      "UPDATE projected_lane_messages SET status='completed',claimed_by=NULL,lease_until=NULL WHERE message_id=?1 AND "
      "status='claimed' AND claimed_by=?2 AND lease_until>=?3",
      message_id, claimed_by, *now);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return static_cast<std::int64_t>(*changed);
}

// Takes the payload of the run's earliest start message by created_at.
DatabaseResult<std::optional<std::string>> SqliteRunRows::run_execute_payload(std::string_view run_id) {
  auto stmt = conn_.prepare(
      "SELECT payload_json FROM projected_lane_messages WHERE run_id=?1 AND msg_type='workflow.run.execute' ORDER "
      "BY created_at LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(run_id); !bound) return std::unexpected(std::move(bound.error()));
  auto row = first_row(*stmt, [](const SqliteStatement& r) { return r.optional_text(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  // There are two layers of optional here, one for the row and one for its payload. Both a missing
  // message and a NULL payload come out empty, so the caller cannot tell them apart.
  if (!*row) return std::optional<std::string>();
  return std::move(**row);
}

// Cancels the run's messages that are not settled yet, including those a worker holds. Such a
// worker can no longer complete its message, since complete_claimed_message asks for status
// 'claimed'. Settled messages stay as they are, and having none to withdraw is a success.
DatabaseResult<void> SqliteRunRows::withdraw_open_lane_messages(std::string_view run_id) {
  auto lanes = conn_.execute(
      "UPDATE projected_lane_messages SET status='cancelled',claimed_by=NULL,lease_until=NULL WHERE run_id=?1 AND "
      MARNIVOLE_LANE_NOT_SETTLED_TERM,
      run_id);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  return {};
}

DatabaseResult<void> SqliteRunRows::project_lane_message(const NewProjectedLaneMessage& message) {
  // The qualified name reaches the free function; without it, the lookup would stop at this member
  // of the same name.
  return marnivole::project_lane_message(conn_, message);
}

// Run rows and events are stamped in milliseconds, lane messages and leases in seconds, so the two
// clock reads must not be exchanged.
DatabaseResult<std::int64_t> SqliteRunRows::now_millis() { return clock_.unix_epoch_millis(); }
DatabaseResult<std::int64_t> SqliteRunRows::now_seconds() { return clock_.unix_epoch_seconds(); }

// ---- SqliteUnitOfWork: the run-recording operations ----

DatabaseResult<RecordedTransitionResult> SqliteUnitOfWork::run(const store_op::ApplyRecordedRuntimeTransition& op) {
  SqliteRunRows rows(conn_, clock_);
  // Gathers the options of this one write; the transition and its basis go to record_transition
  // separately.
  RecordedTransitionWrite write;
  write.abort_after_writes = op.abort_after_writes;
  write.run_row = op.run_row;
  write.first_reduction = op.first_reduction;
  return record_transition(rows, op.transition, write, op.basis);
}

DatabaseResult<std::optional<RecordedRuntimeState>> SqliteUnitOfWork::run(
    const store_op::ReadRecordedRuntimeState& op) {
  SqliteRunRows rows(conn_, clock_);
  return read_recorded_state(rows, op.run_id, op.workflow_id, op.conversation_id);
}

DatabaseResult<RecordedTransitionResult> SqliteUnitOfWork::run(
    const store_op::ApplyClaimedRecordedRuntimeTransition& op) {
  SqliteRunRows rows(conn_, clock_);
  return apply_claimed_transition(rows, op.handoff, op.transition, op.abort_after_writes, op.written);
}

DatabaseResult<RecordedTransitionResult> SqliteUnitOfWork::run(const store_op::ApplyClaimedRecordedWorkerEffect& op) {
  SqliteRunRows rows(conn_, clock_);
  return apply_claimed_effect(rows, op.handoff, op.effect, op.written);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::RequestServerRunCancel& op) {
  SqliteRunRows rows(conn_, clock_);
  return cancel_run(rows, op.run_id);
}

DatabaseResult<RecordedTransitionResult> SqliteUnitOfWork::run(const store_op::ResumeRecordedRuntimeToken& op) {
  SqliteRunRows rows(conn_, clock_);
  // The ids go in as run, workflow, conversation, node, token.
  return resume_token(rows, op.run_id, op.workflow_id, op.conversation_id, op.node_id, op.token_id,
                      op.resume_payload);
}

}  // namespace marnivole
