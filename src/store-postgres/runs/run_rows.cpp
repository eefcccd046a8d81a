/*
 * Turns the row operations that the run-recording steps ask for into PostgreSQL statements,
 * written here or left to the helpers for runs, events, projections and lanes. The statements
 * share the caller's transaction, so the locks, the reads made under them and the writes that
 * follow stand or fall together. The unit-of-work operations at the end wrap that transaction in a
 * PostgresRunRows and pass it to a shared step function, which decides what is called and in which
 * order. Locks have to come before the reads they guard, or a decision could rest on rows that
 * another transaction is changing.
 */
#include "store-postgres/runs/run_rows.h"

#include <span>
#include <vector>

#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/error.h"
#include "store-postgres/core/transaction.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/events/named_projections.h"
#include "store-postgres/events/projection_rows.h"
#include "store-postgres/lanes/messages.h"
#include "store-postgres/lanes/rows.h"
#include "store-postgres/runs/server_run_events.h"
#include "store-postgres/runs/server_runs.h"
#include "store/recorded_runtime_rules.h"
#include "store/recorded_transition_steps.h"
#include "store/run_control_steps.h"

namespace marnivole {
namespace {

// The current-state projection with whether a newer transition event exists.
constexpr std::string_view kCurrentStateSql =
    "SELECT {},EXISTS(SELECT 1 FROM {} e WHERE e.run_id=$2 AND e.event_type=$3 AND "
    "e.seq>p.last_authoritative_seq) FROM {} p WHERE p.namespace=$1 AND p.key=$2";

// The run is always given: a plain run_id=$2 lets the plan the prepared
// statement settles on walk idx_server_run_events_run_seq (a condition like
// "$2 IS NULL OR run_id=$2" has no such plan for every value, so the server
// planned the statement again at every execution).
constexpr std::string_view kTransitionEventsSql =
    "SELECT {} FROM {} WHERE event_type=$1 AND run_id=$2 ORDER BY seq ASC";

// In PostgreSQL NOW() is the start time of the transaction, so this lease test and the one in
// kAcknowledgeSql compare with the same instant when both run in one transaction. FOR UPDATE keeps
// other transactions from changing the row until this one ends.
constexpr std::string_view kClaimedMessageSql = "SELECT {},lease_until>=NOW() FROM {} WHERE message_id=$1 FOR UPDATE";

// The claim is tested again in the WHERE clause: a message that is no longer claimed, is held by
// another claimant or has a lease that ran out matches no row and stays as it is. A NULL
// lease_until does not match either, as the comparison is then NULL.
constexpr std::string_view kAcknowledgeSql =
    "UPDATE {} SET status='completed',claimed_by=NULL,lease_until=NULL WHERE message_id=$1 AND status='claimed' AND "
    "claimed_by=$2 AND lease_until>=NOW()";

// COLLATE "C" orders the ids by their bytes whatever collation the database uses. Two transactions
// that lock the rows of one run so meet at the first row they share, rather than each holding a
// row the other waits for.
constexpr std::string_view kLockOpenLanesSql =
    "SELECT message_id FROM {} WHERE run_id=$1 AND status NOT IN ('completed','failed','cancelled','dead-letter') "
    "ORDER BY message_id COLLATE \"C\" FOR UPDATE";

// If a run has several execute messages, the one created first is read.
constexpr std::string_view kExecutePayloadSql =
    "SELECT payload_json FROM {} WHERE run_id=$1 AND msg_type='workflow.run.execute' ORDER BY created_at LIMIT 1";

// cancel_requested is set in either case, but a run that has ended keeps its status: 'succeeded'
// stays 'succeeded', while a status outside the three listed becomes 'cancelling'.
constexpr std::string_view kFlagSql =
    "UPDATE {} SET cancel_requested=1,status=CASE WHEN status IN ('cancelled','failed','succeeded') THEN status ELSE "
    "'cancelling' END,updated_at_ms=$1 WHERE run_id=$2";

// The status list is the same as in kLockOpenLanesSql and has to stay so, or rows would be
// withdrawn that lock_open_lane_rows did not lock. With the status changed and the claim cleared,
// a later completion by the former claimant matches nothing.
constexpr std::string_view kWithdrawSql =
    "UPDATE {} SET status='cancelled',claimed_by=NULL,lease_until=NULL WHERE run_id=$1 AND status NOT IN "
    "('completed','failed','cancelled','dead-letter')";

// The column after the lane columns in kClaimedMessageSql.
constexpr int kLeaseLiveColumn = 25;
// The column after the projection columns in kCurrentStateSql.
constexpr int kNewerTransitionColumn = 8;

}  // namespace

DatabaseBackend PostgresRunRows::backend() const noexcept { return DatabaseBackend::kPostgres; }

DatabaseResult<void> PostgresRunRows::savepoint(FunctionRef<DatabaseResult<void>()> body) {
  return run_in_savepoint(tx_, body);
}

// Both locks go out with the statement after them (the reads they guard):
// the server takes them first, in the order asked.
DatabaseResult<void> PostgresRunRows::lock_transition_id(std::string_view transition_id) {
  return advisory_lock_with_next(tx_, lock_key({"recorded-transition", transition_id}),
                                 lock_class::kRecordedTransition);
}

// Prefix and class both differ from those of lock_transition_id, so a run id and a transition id
// with the same text still name two separate locks.
DatabaseResult<void> PostgresRunRows::lock_run(std::string_view run_id) {
  return advisory_lock_with_next(tx_, lock_key({"recorded-run", run_id}), lock_class::kRecordedRun);
}

// The query is run for its row locks alone and the ids it returns are dropped. A run without open
// messages is a success that locks nothing.
DatabaseResult<void> PostgresRunRows::lock_open_lane_rows(std::string_view run_id) {
  auto lanes = tx_.query(compose_sql(kLockOpenLanesSql, {tables_.projected_lane_messages}), {PgParam::text(run_id)});
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  return {};
}

DatabaseResult<std::optional<ServerRun>> PostgresRunRows::run_row(std::string_view run_id) {
  return server_run(tx_, tables_, run_id);
}

DatabaseResult<void> PostgresRunRows::create_run(const ServerRunCreate& run) {
  return create_server_run(tx_, tables_, run);
}

DatabaseResult<std::int64_t> PostgresRunRows::update_run(std::string_view run_id, const ServerRunUpdate& update) {
  return update_server_run(tx_, tables_, run_id, update);
}

// The count of changed rows is not passed on, so a run_id without a row also ends in success. A
// caller that has to know whether the run exists must read it with run_row.
DatabaseResult<void> PostgresRunRows::flag_run_cancel(std::string_view run_id, std::int64_t now_ms) {
  auto flagged =
      tx_.execute(compose_sql(kFlagSql, {tables_.server_runs}), {PgParam::int8(now_ms), PgParam::text(run_id)});
  if (!flagged) return std::unexpected(std::move(flagged.error()));
  return {};
}

// Answers 0 for a run that has no events yet.
DatabaseResult<std::int64_t> PostgresRunRows::latest_event_seq(std::string_view run_id) {
  return latest_server_run_event_seq(tx_, tables_, run_id);
}

// The search is by transition id alone and covers the events of all runs, so a caller that expects
// a certain run has to compare it itself. The number in the pair is the seq of the event that
// holds the transition.
DatabaseResult<std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>>
PostgresRunRows::transition_by_id(std::string_view transition_id) {
  return recorded_transition_by_id(tx_, tables_, transition_id);
}

// Visits the run's transitions from the lowest seq to the highest. An error ends the walk, but the
// events before it have been visited by then, so visit must not treat its calls as a complete
// history until this returns success. The payload_json view points into an event that ends with
// its turn of the loop: visit has to copy what it wants to keep.
DatabaseResult<void> PostgresRunRows::each_transition_event(
    std::string_view run_id, FunctionRef<void(std::int64_t seq, std::string_view payload_json)> visit) {
  // A large payload is read in slices when its turn comes, so that no more
  // than one is held beside the rows.
  const PayloadSlicing slicing;
  auto rows = tx_.query(
      compose_sql(kTransitionEventsSql, {sliced_event_columns("", slicing), tables_.server_run_events}),
      {PgParam::text(kRecordedTransitionEventType), PgParam::text(run_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<LeftOutPayload> left_out;
  for (int i = 0; i < rows->size(); ++i) {
    // The vector is reused between rows. It must be emptied first, because the read below is given
    // one event only and entries from an earlier row do not belong to it.
    left_out.clear();
    auto event = read_sliced_event(rows->row(i), left_out);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto read = read_left_out_payloads(tx_, tables_, std::span(&*event, 1), left_out, slicing); !read) return read;
    visit(event->seq, event->payload_json);
  }
  return {};
}

// Returns the seq the database gave the new event. This goes to insert_server_run_event, which
// does not make the JSON check of append_server_run_event, so the caller has to pass text that is
// already valid JSON.
DatabaseResult<std::int64_t> PostgresRunRows::insert_transition_event(std::string_view run_id,
                                                                      std::string payload_json) {
  auto event = insert_server_run_event(tx_, tables_, run_id, kRecordedTransitionEventType, std::move(payload_json));
  if (!event) return std::unexpected(std::move(event.error()));
  return event->seq;
}

// The flag beside the projection tells whether it lags behind the events. With
// last_authoritative_seq 40, a transition event at seq 43 makes it true, while one at seq 40 is
// already covered and leaves it false.
DatabaseResult<std::optional<CurrentStateProjection>> PostgresRunRows::current_state_projection(
    std::string_view run_id) {
  using Current = std::optional<CurrentStateProjection>;
  // $2 serves twice, as the run id in the events and as the key in the projections: a run's
  // current state is stored under its own id.
  auto rows = tx_.query_opt(
      compose_sql(kCurrentStateSql, {kProjectionColumns, tables_.server_run_events, tables_.named_projections}),
      {PgParam::text(kRuntimeCurrentStateNamespace), PgParam::text(run_id),
       PgParam::text(kRecordedTransitionEventType)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No projection gives an empty result even when the run has transition events; the flag exists
  // only together with a projection.
  if (rows->empty()) return Current();
  const PgRow row = rows->row(0);
  auto projection = projection_from_row(row);
  if (!projection) return std::unexpected(std::move(projection.error()));
  auto newer = row.boolean(kNewerTransitionColumn);
  if (!newer) return std::unexpected(std::move(newer.error()));
  return Current(CurrentStateProjection{std::move(*projection), *newer});
}

DatabaseResult<void> PostgresRunRows::replace_projections(std::span<const KeyedProjectionWrite> writes) {
  return replace_named_projections(tx_, tables_, writes);
}

// Locks the row by its id alone, whatever its status and whoever claimed it. Judging the claim is
// left to the caller, who gets the row with its lease answer, or an empty result when no such
// message exists.
DatabaseResult<std::optional<ClaimedLaneRow>> PostgresRunRows::lock_claimed_message(std::string_view message_id) {
  auto rows = tx_.query_opt(compose_sql(kClaimedMessageSql, {kLaneMessageColumns, tables_.projected_lane_messages}),
                            {PgParam::text(message_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<ClaimedLaneRow>();
  const PgRow row = rows->row(0);
  auto message = lane_from_row(row);
  if (!message) return std::unexpected(std::move(message.error()));
  ClaimedLaneRow locked{std::move(*message), false};
  // A NULL lease_until makes the SQL comparison NULL, not false. The NULL test therefore comes
  // before the boolean is read, and lease_live keeps the false it started with.
  if (!row.is_null(kLeaseLiveColumn)) {
    auto live = row.boolean(kLeaseLiveColumn);
    if (!live) return std::unexpected(std::move(live.error()));
    locked.lease_live = *live;
  }
  return std::optional<ClaimedLaneRow>(std::move(locked));
}

// Answers from the row that lock_claimed_message read and sends no further statement.
DatabaseResult<bool> PostgresRunRows::claim_lease_live(const ClaimedLaneRow& row) { return row.lease_live; }

// The result is the number of rows changed: 0 means that the claim did not hold and nothing was
// written, which is not reported as an error.
DatabaseResult<std::int64_t> PostgresRunRows::complete_claimed_message(std::string_view message_id,
                                                                       std::string_view claimed_by) {
  auto changed = tx_.execute(compose_sql(kAcknowledgeSql, {tables_.projected_lane_messages}),
                             {PgParam::text(message_id), PgParam::text(claimed_by)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return static_cast<std::int64_t>(*changed);
}

DatabaseResult<std::optional<std::string>> PostgresRunRows::run_execute_payload(std::string_view run_id) {
  auto rows =
      tx_.query_opt(compose_sql(kExecutePayloadSql, {tables_.projected_lane_messages}), {PgParam::text(run_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::string>();
  auto text = rows->row(0).optional_text(0);
  if (!text || !*text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**text));
}

DatabaseResult<void> PostgresRunRows::withdraw_open_lane_messages(std::string_view run_id) {
  auto withdrawn =
      tx_.execute(compose_sql(kWithdrawSql, {tables_.projected_lane_messages}), {PgParam::text(run_id)});
  if (!withdrawn) return std::unexpected(std::move(withdrawn.error()));
  return {};
}

// The namespace is spelled out because this method hides the free function of the same name;
// without it the call would look up the member.
DatabaseResult<void> PostgresRunRows::project_lane_message(const NewProjectedLaneMessage& message) {
  return marnivole::project_lane_message(tx_, tables_, message);
}

DatabaseResult<std::int64_t> PostgresRunRows::now_millis() { return unix_epoch_millis(); }

// The division drops the rest of the second: 1999 ms gives 1.
DatabaseResult<std::int64_t> PostgresRunRows::now_seconds() {
  auto now = unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  return *now / 1000;
}

// ---- PostgresUnitOfWork: the run-recording operations ----

DatabaseResult<RecordedTransitionResult> PostgresUnitOfWork::run(const store_op::ApplyRecordedRuntimeTransition& op) {
  // The adapter holds only references to the connection and the table names, so it costs little to
  // build one for each operation, and it must not outlive the unit of work.
  PostgresRunRows rows(tx_, *tables_);
  RecordedTransitionWrite write;
  write.abort_after_writes = op.abort_after_writes;
  // op.run_row was read before the run's lock: the row is read again under it.
  write.first_reduction = op.first_reduction;
  return record_transition(rows, op.transition, write, op.basis);
}

DatabaseResult<std::optional<RecordedRuntimeState>> PostgresUnitOfWork::run(
    const store_op::ReadRecordedRuntimeState& op) {
  PostgresRunRows rows(tx_, *tables_);
  return read_recorded_state(rows, op.run_id, op.workflow_id, op.conversation_id);
}

DatabaseResult<RecordedTransitionResult> PostgresUnitOfWork::run(
    const store_op::ApplyClaimedRecordedRuntimeTransition& op) {
  PostgresRunRows rows(tx_, *tables_);
  return apply_claimed_transition(rows, op.handoff, op.transition, op.abort_after_writes, op.written);
}

DatabaseResult<RecordedTransitionResult> PostgresUnitOfWork::run(const store_op::ApplyClaimedRecordedWorkerEffect& op) {
  PostgresRunRows rows(tx_, *tables_);
  return apply_claimed_effect(rows, op.handoff, op.effect, op.written);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::RequestServerRunCancel& op) {
  PostgresRunRows rows(tx_, *tables_);
  return cancel_run(rows, op.run_id);
}

DatabaseResult<RecordedTransitionResult> PostgresUnitOfWork::run(const store_op::ResumeRecordedRuntimeToken& op) {
  PostgresRunRows rows(tx_, *tables_);
  return resume_token(rows, op.run_id, op.workflow_id, op.conversation_id, op.node_id, op.token_id,
                      op.resume_payload);
}

}  // namespace marnivole
