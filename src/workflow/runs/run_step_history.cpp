#include "workflow/runs/run_step_history.h"

#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "json/json_object_members.h"
#include "json/json_reader.h"
#include "json/json_record.h"
#include "runtime/frontier.h"
#include "runtime/reduced_transition.h"
#include "runtime/static_route.h"

namespace marnivole {

namespace {

// The members of a recorded-transition payload that the views read, taken
// in one pass over the text: every other member, and every member that
// `parts` leaves out, is skipped (checked, not built), so a payload costs a
// tree only for what is kept, and whether the event makes a snapshot never
// depends on the parts. A repeated key replaces what the earlier one gave,
// as the tree reader would.
struct StateMembers {
  std::optional<JsonValue> last_step_seq;
  std::optional<JsonValue> workflow_id;
  std::optional<JsonValue> last_node_id;
  std::optional<JsonValue> state;
};
struct ReducedMembers {
  bool is_object = false;
  std::optional<StateMembers> state;  // present, whatever its type
  std::optional<JsonValue> result;
  std::optional<JsonValue> errors;
  std::optional<JsonValue> server_status;
};
struct PayloadMembers {
  std::optional<JsonValue> transition_id;
  std::optional<ReducedMembers> reduced;
};

// Reads the value at the reader's point into `slot`; answers true (read).
std::expected<bool, JsonError> read_into(JsonReader& reader, std::optional<JsonValue>& slot) {
  auto value = reader.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return true;
}

std::expected<StateMembers, JsonError> read_state(JsonReader& reader, SnapshotParts parts) {
  StateMembers state;
  auto members = read_object_members(reader, [&](std::string_view name) -> std::expected<bool, JsonError> {
    for (auto [wanted, slot, kept] : {std::tuple{"last_step_seq", &state.last_step_seq, true},
                                      std::tuple{"workflow_id", &state.workflow_id, true},
                                      std::tuple{"last_node_id", &state.last_node_id, parts != SnapshotParts::kStep},
                                      std::tuple{"state", &state.state, parts == SnapshotParts::kAll}}) {
      if (name == wanted) return kept ? read_into(reader, *slot) : false;
    }
    return false;
  });
  if (!members) return std::unexpected(std::move(members.error()));
  return state;
}

std::expected<ReducedMembers, JsonError> read_reduced(JsonReader& reader, SnapshotParts parts) {
  ReducedMembers reduced;
  auto members = read_object_members(reader, [&](std::string_view name) -> std::expected<bool, JsonError> {
    if (name == "state") {
      auto state = read_state(reader, parts);
      if (!state) return std::unexpected(std::move(state.error()));
      reduced.state = std::move(*state);
      return true;
    }
    if (parts == SnapshotParts::kStep) return false;
    for (auto [wanted, slot] : {std::pair{"result", &reduced.result}, std::pair{"errors", &reduced.errors},
                                std::pair{"server_status", &reduced.server_status}}) {
      if (name == wanted) return read_into(reader, *slot);
    }
    return false;
  });
  if (!members) return std::unexpected(std::move(members.error()));
  reduced.is_object = *members;
  return reduced;
}

// The payload's members, or none when the text is not one JSON value.
std::optional<PayloadMembers> payload_members(std::string_view text, SnapshotParts parts) {
  PayloadMembers payload;
  JsonReader reader(text);
  auto members = read_object_members(reader, [&](std::string_view name) -> std::expected<bool, JsonError> {
    if (name == "reduced") {
      auto reduced = read_reduced(reader, parts);
      if (!reduced) return std::unexpected(std::move(reduced.error()));
      payload.reduced = std::move(*reduced);
      return true;
    }
    if (name == "transition_id") return read_into(reader, payload.transition_id);
    return false;
  });
  if (!members || !reader.finish()) return std::nullopt;
  return payload;
}

std::string text_or_empty(std::optional<JsonValue>& value) {
  if (!value || !value->is_string()) return std::string();
  return std::move(value->as_string());
}

std::string id_of(std::string_view prefix, std::string_view run_id, std::int64_t step_seq) {
  std::string id(prefix);
  id += run_id;
  id += '|';
  id += std::to_string(step_seq);
  return id;
}

// Neighbours that the collapse joins.
bool same_group(const RecordedInspectionSnapshot& a, const RecordedInspectionSnapshot& b) {
  return a.step_seq == b.step_seq && a.last_node_id == b.last_node_id;
}

}  // namespace

std::optional<RecordedInspectionSnapshot> recorded_inspection_snapshot(const ServerRunEvent& event,
                                                                     SnapshotParts parts) {
  if (event.event_type != kRecordedTransitionEventType) return std::nullopt;
  std::optional<PayloadMembers> payload = payload_members(event.payload_json, parts);
  if (!payload) return std::nullopt;
  if (!payload->reduced || !payload->reduced->is_object) return std::nullopt;
  ReducedMembers& reduced = *payload->reduced;
  if (!reduced.state) return std::nullopt;
  StateMembers& state = *reduced.state;
  if (!payload->transition_id || !payload->transition_id->is_string()) return std::nullopt;
  const std::optional<std::int64_t> step_seq = state.last_step_seq ? state.last_step_seq->get_i64() : std::nullopt;
  if (!step_seq) return std::nullopt;
  if (!state.workflow_id || !state.workflow_id->is_string()) return std::nullopt;

  RecordedInspectionSnapshot snapshot;
  snapshot.transition_id = std::move(payload->transition_id->as_string());
  snapshot.workflow_id = std::move(state.workflow_id->as_string());
  snapshot.last_node_id = text_or_empty(state.last_node_id);
  if (reduced.errors && reduced.errors->is_array()) snapshot.errors = std::move(reduced.errors->as_array());
  snapshot.server_status = text_or_empty(reduced.server_status);
  snapshot.state = state.state ? std::move(*state.state) : JsonValue(JsonObject());
  if (reduced.result) snapshot.result = std::move(*reduced.result);
  snapshot.event_seq = event.seq;
  snapshot.created_at_ms = event.created_at_ms;
  snapshot.step_seq = *step_seq;
  return snapshot;
}

std::optional<RecordedInspectionSnapshot> InspectionStepFold::push(RecordedInspectionSnapshot snapshot) {
  if (snapshot.step_seq < 0) return std::nullopt;
  if (held_ && same_group(*held_, snapshot)) {
    *held_ = std::move(snapshot);
    return std::nullopt;
  }
  return std::exchange(held_, std::move(snapshot));
}

std::optional<RecordedInspectionSnapshot> InspectionStepFold::finish() { return std::exchange(held_, std::nullopt); }

bool InspectionStepLookup::push(const ServerRunEvent& event) {
  if (decided_) return true;
  // Before the step's first snapshot only the step of each event counts;
  // after it, whether the next snapshot joins its group.
  const SnapshotParts parts = found_ ? SnapshotParts::kWithoutState : SnapshotParts::kStep;
  std::optional<RecordedInspectionSnapshot> read = recorded_inspection_snapshot(event, parts);
  if (!read || read->step_seq < 0) return false;
  if (found_ ? !same_group(*found_, *read) : read->step_seq != step_seq_) {
    decided_ = found_.has_value();
    return decided_;
  }
  found_ = recorded_inspection_snapshot(event);
  ++snapshots_built_;
  return false;
}

std::string step_node_id(std::string_view run_id, std::int64_t step_seq) {
  return id_of("wf_step|", run_id, step_seq);
}

JsonValue step_view_row(std::string_view run_id, RecordedInspectionSnapshot& snapshot) {
  JsonObject row;
  row.insert_or_assign("node_id", JsonValue(step_node_id(run_id, snapshot.step_seq)));
  row.insert_or_assign("step_seq", JsonValue(snapshot.step_seq));
  row.insert_or_assign("workflow_id", JsonValue(std::move(snapshot.workflow_id)));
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
