/*
 * Turns recorded transition events into inspection snapshots, finds the event that answers for a
 * given step, and writes snapshots and resume state out as JSON rows. One ordered member table
 * drives both the list of payload fields to request and the decoding of the values that come back
 * by position, so the two sides agree as long as both use the same parts. The step lookup decodes
 * its events through the same snapshot function, reading keys only. The row writers consume the
 * snapshot they are given, so each snapshot serves one row.
 */
#include "workflow/runs/run_step_history.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json_record.h"
#include "runtime/frontier.h"
#include "runtime/reduced_transition.h"
#include "runtime/static_route.h"

namespace marnivole {

namespace {

// The members of a recorded-transition payload that the views read, and
// which parts read each.
enum Member : std::uint8_t {
  // The enumerators index the array of decoded values, and kMemberCount gives its size, so it has
  // to stay last.
  kTransitionId,
  kLastStepSeq,
  kWorkflowId,
  kLastNodeId,
  kResult,
  kErrors,
  kState,
  kServerStatus,
  kMemberCount
};

struct MemberField {
  Member member;
  PayloadField field;
};

// The order of this table is the order in which values are requested and later consumed. A new
// enumerator needs an entry here to be read at all, and a case in reads unless each choice of
// parts should carry it.
const std::vector<MemberField>& member_fields() {
  static const std::vector<MemberField> members = {
      {kTransitionId, {.path = {"transition_id"}, .kind = PayloadFieldKind::kAny}},
      {kLastStepSeq, {.path = {"reduced", "state", "last_step_seq"}, .kind = PayloadFieldKind::kInteger}},
      {kWorkflowId, {.path = {"reduced", "state", "workflow_id"}, .kind = PayloadFieldKind::kAny}},
      {kLastNodeId, {.path = {"reduced", "state", "last_node_id"}, .kind = PayloadFieldKind::kAny}},
      {kResult, {.path = {"reduced", "result"}, .kind = PayloadFieldKind::kAny}},
      {kErrors, {.path = {"reduced", "errors"}, .kind = PayloadFieldKind::kAny}},
      {kState, {.path = {"reduced", "state", "state"}, .kind = PayloadFieldKind::kAny}},
      {kServerStatus, {.path = {"reduced", "server_status"}, .kind = PayloadFieldKind::kAny}}};
  return members;
}

// The four key members fall to the default and belong to each choice. So kKeys reads four fields,
// kStepRow and kCheckpointRow six each, and kAll eight.
bool reads(SnapshotParts parts, Member member) {
  switch (member) {
    case kResult:
    case kErrors:
      return parts == SnapshotParts::kStepRow || parts == SnapshotParts::kAll;
    case kState:
    case kServerStatus:
      return parts == SnapshotParts::kCheckpointRow || parts == SnapshotParts::kAll;
    default:
      return true;
  }
}

std::vector<PayloadField> fields_of(SnapshotParts parts) {
  std::vector<PayloadField> fields;
  for (const MemberField& m : member_fields()) {
    if (reads(parts, m.member)) fields.push_back(m.field);
  }
  return fields;
}

// Moves the text out and leaves the optional engaged, so it should be called once per value.
std::string text_or_empty(std::optional<JsonValue>& value) {
  if (!value || !value->is_string()) return std::string();
  return std::move(value->as_string());
}

// With prefix "wf_step|", run "r1" and step 3 this gives "wf_step|r1|3"; the prefix brings its own
// separator.
std::string id_of(std::string_view prefix, std::string_view run_id, std::int64_t step_seq) {
  std::string id(prefix);
  id += run_id;
  id += '|';
  id += std::to_string(step_seq);
  return id;
}

}  // namespace

const std::vector<PayloadField>& snapshot_fields(SnapshotParts parts) {
  // All four lists are built on the first call and live until the program ends, so callers may
  // keep the returned reference.
  static const std::vector<PayloadField> keys = fields_of(SnapshotParts::kKeys);
  static const std::vector<PayloadField> step_row = fields_of(SnapshotParts::kStepRow);
  static const std::vector<PayloadField> checkpoint_row = fields_of(SnapshotParts::kCheckpointRow);
  static const std::vector<PayloadField> all = fields_of(SnapshotParts::kAll);
  switch (parts) {
    case SnapshotParts::kKeys:
      return keys;
    case SnapshotParts::kStepRow:
      return step_row;
    case SnapshotParts::kCheckpointRow:
      return checkpoint_row;
    case SnapshotParts::kAll:
      break;
  }
  return all;
}

std::optional<RecordedInspectionSnapshot> recorded_inspection_snapshot(RunEventFields event, SnapshotParts parts) {
  if (event.event_type != kRecordedTransitionEventType) return std::nullopt;
  // The values by member: those the parts read, in order; none elsewhere.
  std::optional<JsonValue> values[kMemberCount];
  // Advances only for members these parts read, so a position means different things per choice:
  // value 4 is the result for kStepRow but the state for kCheckpointRow. Too few values reject the
  // event as a whole, even where the absent member would have had a default.
  std::size_t next = 0;
  for (const MemberField& m : member_fields()) {
    if (!reads(parts, m.member)) continue;
    if (next >= event.values.size()) return std::nullopt;
    values[m.member] = std::move(event.values[next++]);
  }
  std::optional<JsonValue>& transition_id = values[kTransitionId];
  if (!transition_id || !transition_id->is_string()) return std::nullopt;
  // An absent value and one that is no 64-bit integer both end up empty here, so one test rejects
  // both.
  const std::optional<std::int64_t> step_seq = values[kLastStepSeq] ? values[kLastStepSeq]->get_i64() : std::nullopt;
  if (!step_seq) return std::nullopt;
  std::optional<JsonValue>& workflow_id = values[kWorkflowId];
  if (!workflow_id || !workflow_id->is_string()) return std::nullopt;

  RecordedInspectionSnapshot snapshot;
  snapshot.transition_id = std::move(transition_id->as_string());
  snapshot.workflow_id = std::move(workflow_id->as_string());
  snapshot.last_node_id = text_or_empty(values[kLastNodeId]);
  if (values[kErrors] && values[kErrors]->is_array()) snapshot.errors = std::move(values[kErrors]->as_array());
  snapshot.server_status = text_or_empty(values[kServerStatus]);
  // Only an absent state becomes {}; a JSON null that is present is kept as null. A choice of
  // parts that does not read the state also leaves {}.
  snapshot.state = values[kState] ? std::move(*values[kState]) : JsonValue(JsonObject());
  if (values[kResult]) snapshot.result = std::move(*values[kResult]);
  snapshot.event_seq = event.seq;
  snapshot.created_at_ms = event.created_at_ms;
  snapshot.step_seq = *step_seq;
  return snapshot;
}

std::optional<RecordedInspectionSnapshot> recorded_inspection_snapshot(const ServerRunEvent& event,
                                                                     SnapshotParts parts) {
  return recorded_inspection_snapshot(
      run_event_fields(event, kRecordedTransitionEventType, snapshot_fields(parts)), parts);
}

bool InspectionStepLookup::push(const RunEventFields& event) {
  if (decided_) return true;
  // The snapshot function takes its event by value, so the caller's event is copied here and stays
  // intact.
  std::optional<RecordedInspectionSnapshot> read = recorded_inspection_snapshot(event, SnapshotParts::kKeys);
  if (!read) return false;
  InspectionStepKey key = inspection_step_key(*read);
  // A negative step returns before any comparison, so it cannot end a group: the snapshots on
  // either side of it still count as neighbours.
  if (key.dropped()) return false;
  // Before the step's first snapshot only the step of each event counts;
  // after it, whether the next snapshot joins its group.
  if (found_key_ ? key != *found_key_ : key.step_seq != step_seq_) {
    // Before the group has started, a different step is merely passed over; afterwards, any
    // different key closes the group. Looking for step 2 in (1,a), (2,b), (2,b), (3,c): the first
    // is passed, the second starts the group, the third replaces its seq, and the fourth decides
    // for the third.
    decided_ = found_key_.has_value();
    return decided_;
  }
  found_key_ = std::move(key);
  found_seq_ = read->event_seq;
  return false;
}

std::string step_node_id(std::string_view run_id, std::int64_t step_seq) {
  return id_of("wf_step|", run_id, step_seq);
}

// Needs a snapshot read with kStepRow or kAll. With other parts errors is left empty, and the row
// would say "success" whatever the event recorded.
JsonValue step_view_row(std::string_view run_id, RecordedInspectionSnapshot& snapshot) {
  JsonObject row;
  row.insert_or_assign("node_id", JsonValue(step_node_id(run_id, snapshot.step_seq)));
  row.insert_or_assign("step_seq", JsonValue(snapshot.step_seq));
  row.insert_or_assign("workflow_id", JsonValue(std::move(snapshot.workflow_id)));
  // Copied here because the next line moves the same text into op; the order of the two must stay.
  row.insert_or_assign("workflow_node_id", JsonValue(snapshot.last_node_id));
  row.insert_or_assign("op", JsonValue(std::move(snapshot.last_node_id)));
  row.insert_or_assign("status", JsonValue(snapshot.errors.empty() ? "success" : "failure"));
  row.insert_or_assign("duration_ms", JsonValue(0));
  row.insert_or_assign("result", std::move(snapshot.result));
  row.insert_or_assign("event_seq", JsonValue(snapshot.event_seq));
  row.insert_or_assign("created_at_ms", JsonValue(snapshot.created_at_ms));
  row.insert_or_assign("transition_id", JsonValue(std::move(snapshot.transition_id)));
  return JsonValue(std::move(row));
}

// Needs a snapshot read with kCheckpointRow or kAll; otherwise state shows as {} and status as the
// empty text.
JsonValue checkpoint_view_row(std::string_view run_id, RecordedInspectionSnapshot& snapshot) {
  JsonObject row;
  row.insert_or_assign("node_id", JsonValue(checkpoint_node_id(run_id, snapshot.step_seq)));
  row.insert_or_assign("step_seq", JsonValue(snapshot.step_seq));
  row.insert_or_assign("workflow_id", JsonValue(std::move(snapshot.workflow_id)));
  row.insert_or_assign("state", std::move(snapshot.state));
  row.insert_or_assign("event_seq", JsonValue(snapshot.event_seq));
  row.insert_or_assign("created_at_ms", JsonValue(snapshot.created_at_ms));
  row.insert_or_assign("status", JsonValue(std::move(snapshot.server_status)));
  return JsonValue(std::move(row));
}

// Copies out of the recorded state, unlike the row writers above, so the caller can go on using
// it.
JsonValue resume_contract_value(const RecordedRuntimeState& state) {
  JsonObject contract;
  contract.insert_or_assign("run_id", JsonValue(state.run_id));
  contract.insert_or_assign("status", JsonValue(run_status_json(state.status)));
  contract.insert_or_assign("wait_reason", state.wait_reason ? JsonValue(*state.wait_reason) : JsonValue());
  contract.insert_or_assign("resume_payload", state.resume_payload ? *state.resume_payload : JsonValue());
  contract.insert_or_assign("suspended", record_to_value(state.frontier.suspended));
  contract.insert_or_assign("last_step_seq", JsonValue(state.last_step_seq));
  contract.insert_or_assign("runtime_routes", record_to_value(state.static_routes));
  const JsonValue* node_ops = state.state.find("_rt_node_ops");
  contract.insert_or_assign("node_ops", node_ops != nullptr ? *node_ops : JsonValue(JsonObject()));
  return JsonValue(std::move(contract));
}

}  // namespace marnivole
