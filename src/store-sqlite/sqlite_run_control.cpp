// Run cancellation and token resume on the SQLite store: both advance a run
// only through recorded transitions (sqlite_recorded_runtime.h).
//
// Cancel: no run row -> nothing. No recorded state -> the start transition
// "start-{run}" is rebuilt from the run's first "workflow.run.execute"
// message and recorded first. A running or suspended state gets
// "cancel-{run}-{seq}" (seq = the latest event seq, read just before;
// step_seq 0 when the state's is negative). Otherwise (no state after all,
// or a final one) the row is flagged and turns "cancelling" unless it is
// 'cancelled', 'failed' or 'succeeded'. Every open lane message of the run
// is then cancelled and loses its claim.
//
// Resume: "run {:?} has no recorded runtime state" without a state; the
// suspended token moves back to pending ("resume-{run}-{token}-{seq}"), and
// one pending "workflow.step.execute" message is projected for it, with id
// "lane|" + the hyphenated stable id of ("runtime.worker.request", [run,
// token, node, step in decimal]) - the same resumed step always gets the
// same message.
#include "json/error_text.h"
#include "json/json_reader.h"
#include "store-sqlite/sqlite_lane_messages.h"
#include "store-sqlite/sqlite_recorded_runtime.h"
#include "store-sqlite/sqlite_server_runs.h"
#include "store-sqlite/sqlite_store.h"
#include "store-sqlite/sqlite_unit_of_work.h"
#include "store/run_control_rules.h"

namespace marnivole {
namespace {

DatabaseResult<RecordedTransitionResult> record(SqliteConnection& conn, const StoreClock& clock,
                                                const RecordedRuntimeTransition& transition) {
  return apply_recorded_transition(conn, clock, transition, RecordedTransitionWrite{});
}

// Records the start transition from the run's first run-execute message;
// false when there is none to build it from.
DatabaseResult<bool> bootstrap_start(SqliteConnection& conn, const StoreClock& clock, const ServerRun& run) {
  std::optional<std::string> payload_text;
  {
    auto stmt = conn.prepare(
        "SELECT payload_json FROM projected_lane_messages WHERE run_id=?1 AND msg_type='workflow.run.execute' ORDER "
        "BY created_at LIMIT 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(run.run_id); !bound) return std::unexpected(std::move(bound.error()));
    auto row = first_row(*stmt, [](const SqliteStatement& r) { return r.optional_text(0); });
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) payload_text = std::move(**row);
  }
  if (!payload_text) return false;
  auto payload = parse_json(*payload_text);
  if (!payload) {
    return std::unexpected(sqlite_store_error_value(DatabaseError::InvalidPayload{payload.error().to_string()}));
  }
  auto latest = latest_server_run_event_seq(conn, run.run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto recorded = record(conn, clock, cancel_bootstrap_start(run, *payload, *latest));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return true;
}

DatabaseResult<void> cancel_run(SqliteConnection& conn, const StoreClock& clock, std::string_view run_id) {
  auto run = server_run(conn, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return {};
  const ServerRun& row = **run;
  auto state = recorded_runtime_state_of(conn, *run, run_id, row.workflow_id, row.conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) {
    auto started = bootstrap_start(conn, clock, row);
    if (!started) return std::unexpected(std::move(started.error()));
    if (*started) {
      state = read_recorded_runtime_state(conn, run_id, row.workflow_id, row.conversation_id);
      if (!state) return std::unexpected(std::move(state.error()));
    }
  }
  if (*state && cancellable(**state)) {
    auto latest = latest_server_run_event_seq(conn, run_id);
    if (!latest) return std::unexpected(std::move(latest.error()));
    auto recorded = record(conn, clock, cancel_transition(row, **state, *latest));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  } else {
    auto now = clock.unix_epoch_millis();
    if (!now) return std::unexpected(std::move(now.error()));
    auto flagged = conn.execute(
        "UPDATE server_runs SET cancel_requested=1, status=CASE WHEN status IN ('cancelled','failed','succeeded') "
        "THEN status ELSE 'cancelling' END, updated_at_ms=?1 WHERE run_id=?2",
        *now, run_id);
    if (!flagged) return std::unexpected(std::move(flagged.error()));
  }
  auto lanes = conn.execute(
      "UPDATE projected_lane_messages SET status='cancelled',claimed_by=NULL,lease_until=NULL WHERE run_id=?1 AND "
      "status NOT IN ('completed','failed','cancelled','dead-letter')",
      run_id);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  return {};
}

}  // namespace

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::RequestServerRunCancel& op) {
  return cancel_run(conn_, clock_, op.run_id);
}

DatabaseResult<RecordedTransitionResult> SqliteUnitOfWork::run(const store_op::ResumeRecordedRuntimeToken& op) {
  const std::string& run_id = op.run_id;
  const std::string& workflow_id = op.workflow_id;
  const std::string& conversation_id = op.conversation_id;
  auto state = read_recorded_runtime_state(conn_, run_id, workflow_id, conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) {
    return std::unexpected(recorded_conflict(error_text("run {} has no recorded runtime state", {Quoted{run_id}})));
  }
  auto latest = latest_server_run_event_seq(conn_, run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto resume = resume_transition(DatabaseBackend::kSqlite, **state, run_id, workflow_id, conversation_id, op.node_id,
                                  op.token_id, op.resume_payload, *latest);
  if (!resume) return std::unexpected(std::move(resume.error()));
  auto result = record(conn_, clock_, *resume);
  if (!result) return result;

  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto projected = project_lane_message(conn_, resume_step_message(*resume, *result, *now)); !projected) {
    return std::unexpected(std::move(projected.error()));
  }
  return result;
}

}  // namespace marnivole
