/*
 * Builds the JSON message that asks a worker to execute one step of a run.
 * RuntimeStepExecutePayload::from_recorded_state returns a full record with its own routes and
 * state, while the writer turns those two members into text once and reuses that text for each
 * step. Both get the remaining members from step_members, so a change there reaches both. The
 * writer's cached text is fixed at construction, so a changed state needs a new writer.
 */
#include "runtime/step_payload.h"

#include <limits>
#include <utility>

#include "json/unicode_text.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<RuntimeStepExecutePayload>) {
  using R = RuntimeStepExecutePayload;
  // An empty turn_node_id or parent_token_id is still written, as null, while an empty
  // resume_effect drops its key from the output.
  static const JsonRecordDescription description = json_struct<R>("RuntimeStepExecutePayload", {
      json_required<&R::contract_version>("contract_version"),
      json_required<&R::kind>("kind"),
      json_required<&R::worker_protocol>("worker_protocol"),
      json_required<&R::run_id>("run_id"),
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::conversation_id>("conversation_id"),
      json_optional<&R::turn_node_id>("turn_node_id"),
      json_required<&R::node_id>("node_id"),
      json_required<&R::op>("op"),
      json_required<&R::runtime_routes>("runtime_routes"),
      json_required<&R::join_mask>("join_mask"),
      json_required<&R::token_id>("token_id"),
      json_optional<&R::parent_token_id>("parent_token_id"),
      json_required<&R::step_seq>("step_seq"),
      json_required<&R::expected_event_seq>("expected_event_seq"),
      json_required<&R::state>("state"),
      json_optional<&R::resume_effect>("resume_effect").omitted_when_none(),
  });
  return description;
}

std::string_view runtime_worker_protocol(const JsonObject& state) {
  const JsonValue* value = state.find("_rt_worker_protocol");
  const std::string* text = value != nullptr ? value->if_string() : nullptr;
  // Surrounding white space is ignored, so " async-v2 " matches, but letter case counts. A missing
  // key, a value that is not a string and any other text fall back to "sync-v1". Returning
  // literals keeps the view valid after the state is gone.
  if (text != nullptr && trim_unicode_white_space(*text) == "async-v2") return "async-v2";
  return "sync-v1";
}

JsonValue runtime_step_op(const JsonObject& state, std::string_view node_id) {
  const JsonValue* ops = state.find("_rt_node_ops");
  // An entry that is found is returned as it is, whatever its JSON type; even a null entry is not
  // replaced by "noop".
  const JsonValue* op = ops != nullptr ? ops->find(node_id) : nullptr;
  return op != nullptr ? *op : JsonValue("noop");
}

std::int64_t next_runtime_step_seq(std::int64_t last_step_seq) noexcept {
  // Stays at the maximum because signed overflow is undefined: 41 gives 42, while the largest
  // value gives itself.
  return last_step_seq == std::numeric_limits<std::int64_t>::max() ? last_step_seq : last_step_seq + 1;
}

namespace {

// The payload of one step of `state` without the members that every step of
// the state shares (runtime_routes and state, left empty).
RuntimeStepExecutePayload step_members(const RecordedRuntimeState& state, std::string node_id, std::string token_id,
                                       std::optional<std::string> parent_token_id, JsonValue op,
                                       std::optional<JsonValue> resume_effect, std::int64_t join_mask,
                                       std::int64_t step_seq, std::int64_t expected_event_seq) {
  RuntimeStepExecutePayload out;
  out.contract_version = 1;
  out.kind = "workflow.step.execute";
  out.worker_protocol = std::string(runtime_worker_protocol(state.state));
  out.run_id = state.run_id;
  out.workflow_id = state.workflow_id;
  out.conversation_id = state.conversation_id;
  out.turn_node_id = state.user_turn_node_id;
  out.node_id = std::move(node_id);
  out.op = std::move(op);
  out.join_mask = join_mask;
  out.token_id = std::move(token_id);
  out.parent_token_id = std::move(parent_token_id);
  out.step_seq = step_seq;
  out.expected_event_seq = expected_event_seq;
  out.resume_effect = std::move(resume_effect);
  return out;
}

}  // namespace

RuntimeStepExecutePayload RuntimeStepExecutePayload::from_recorded_state(
    const RecordedRuntimeState& state, std::string node_id, std::string token_id,
    std::optional<std::string> parent_token_id, JsonValue op, std::optional<JsonValue> resume_effect,
    std::int64_t join_mask, std::int64_t step_seq, std::int64_t expected_event_seq) {
  RuntimeStepExecutePayload out =
      step_members(state, std::move(node_id), std::move(token_id), std::move(parent_token_id), std::move(op),
                   std::move(resume_effect), join_mask, step_seq, expected_event_seq);
  // Copied on each call, which is the cost the writer below avoids when many steps share one
  // state.
  out.runtime_routes = state.static_routes;
  out.state = state.state;
  return out;
}

std::string step_payload_text(const RuntimeStepExecutePayload& payload) { return record_to_text(payload); }

// Both texts are made from the parameter and not from state_, so they do not depend on the order
// in which the members are initialized.
RuntimeStepPayloadWriter::RuntimeStepPayloadWriter(const RecordedRuntimeState& state)
    : state_(state), routes_text_(record_to_text(state.static_routes)), state_text_(record_to_text(state.state)) {}

std::string RuntimeStepPayloadWriter::write(const RuntimeFrontierToken& token,
                                            std::optional<JsonValue> resume_effect, std::int64_t step_seq,
                                            std::int64_t expected_event_seq, std::string_view routes,
                                            std::string_view state) const {
  // The op is looked up by the token's node, where from_recorded_state takes it from its caller.
  // The routes and state inside this record stay empty; their text is supplied separately below.
  const RuntimeStepExecutePayload payload =
      step_members(state_, token.node_id, token.token_id, token.parent_token_id,
                   runtime_step_op(state_.state, token.node_id), std::move(resume_effect), token.join_mask, step_seq,
                   expected_event_seq);
  // The keys must match the names in the record description, since they tell which members the
  // prepared texts belong to.
  const JsonTextMember shared[] = {{"runtime_routes", routes}, {"state", state}};
  std::string out;
  // Reserves for the long texts plus some room for the other members; a payload that needs more
  // just makes the string grow.
  out.reserve(routes.size() + state.size() + 512);
  push_record_text(out, payload, shared);
  return out;
}

std::string RuntimeStepPayloadWriter::text(const RuntimeFrontierToken& token, std::optional<JsonValue> resume_effect,
                                           std::int64_t step_seq, std::int64_t expected_event_seq) const {
  return write(token, std::move(resume_effect), step_seq, expected_event_seq, routes_text_, state_text_);
}

std::size_t RuntimeStepPayloadWriter::text_size(const RuntimeFrontierToken& token,
                                                std::optional<JsonValue> resume_effect, std::int64_t step_seq,
                                                std::int64_t expected_event_seq) const {
  // Measures without copying the long texts: it writes the payload with both left empty and adds
  // their lengths. With 600 bytes for the rest, 40 of routes and 900 of state, the result is 1540.
  // This relies on the prepared texts going into the output unchanged.
  return write(token, std::move(resume_effect), step_seq, expected_event_seq, {}, {}).size() + routes_text_.size() +
         state_text_.size();
}

}  // namespace marnivole
