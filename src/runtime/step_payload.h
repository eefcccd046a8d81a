// RuntimeStepExecutePayload: the worker's step message, the payload of a
// "workflow.step.execute" lane message: everything a worker needs to execute
// one node for one token and to report the outcome.
//
// Compact JSON, seventeen keys in this order, never read back:
//    1 contract_version    1
//    2 kind                "workflow.step.execute"
//    3 worker_protocol     "async-v2" when the state object's
//                          "_rt_worker_protocol" is a string that is exactly
//                          "async-v2" once leading and trailing Unicode white
//                          space is removed; "sync-v1" in every other case
//    4 run_id, 5 workflow_id, 6 conversation_id   the state's
//    7 turn_node_id        the state's user_turn_node_id, or null
//    8 node_id             step value
//    9 op                  step value (any JSON)
//   10 runtime_routes      the state's static_routes, every route with all
//                          ten keys, in stored order
//   11 join_mask           step value
//   12 token_id            step value
//   13 parent_token_id     step value, or null
//   14 step_seq            step value
//   15 expected_event_seq  step value
//   16 state               copy of the state object, members in held order
//   17 resume_effect       step value; the key is left out when absent, and
//                          written as null when present and null
// Example (no routes, empty state, no resume effect):
//   {"contract_version":1,"kind":"workflow.step.execute","worker_protocol":"sync-v1",
//    "run_id":"run-1","workflow_id":"wf-1","conversation_id":"conv-1","turn_node_id":null,
//    "node_id":"node-1","op":"noop","runtime_routes":[],"join_mask":0,"token_id":"tok-1",
//    "parent_token_id":null,"step_seq":1,"expected_event_seq":3,"state":{}}
// (one line, no white space).
//
// RuntimeStepPayloadWriter writes the payload texts of the steps of one
// state: the members that every step of the state repeats (runtime_routes
// and state, nearly all of a payload's bytes) are written once, when the
// writer is made, and each text() is built around them: the same bytes as
// step_payload_text(RuntimeStepExecutePayload::from_recorded_state(state,
// node, token, parent, runtime_step_op(state, node), ...)) for the token's
// node, id, parent and join mask, without a copy of the state per step.
// text_size() is the length of that text, found without writing the shared
// members again: a caller learns what many steps would write for the cost of
// their own members. The writer reads the state it was made from at each
// call: the state must outlive it, unchanged.
//
// What callers pass (after applying a worker result, and when resuming):
// the pending token's node id, token id, parent and join mask; op =
// runtime_step_op(state, node_id); step_seq = next_runtime_step_seq(new
// state's last_step_seq); expected_event_seq = the event_seq of the
// transition just recorded; resume_effect = the resumed state's
// resume_payload when a suspended token is resumed (absent otherwise).
//
// Thread-safety: plain value type; pure functions.
#ifndef MARNIVOLE_RUNTIME_STEP_PAYLOAD_H_
#define MARNIVOLE_RUNTIME_STEP_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"
#include "runtime/run_state.h"
#include "runtime/static_route.h"

namespace marnivole {

struct RuntimeStepExecutePayload {
  std::uint32_t contract_version = 1;
  std::string kind;
  std::string worker_protocol;
  std::string run_id;
  std::string workflow_id;
  std::string conversation_id;
  std::optional<std::string> turn_node_id;
  std::string node_id;
  JsonValue op;
  std::vector<RuntimeStaticRoute> runtime_routes;
  std::int64_t join_mask = 0;
  std::string token_id;
  std::optional<std::string> parent_token_id;
  std::int64_t step_seq = 0;
  std::int64_t expected_event_seq = 0;
  JsonObject state;
  // Engaged with a null value: "resume_effect":null; disengaged: no key.
  std::optional<JsonValue> resume_effect;

  // Builds the message from the run's state (only read) and the values of
  // one step (moved in). Never fails.
  static RuntimeStepExecutePayload from_recorded_state(const RecordedRuntimeState& state, std::string node_id,
                                                       std::string token_id,
                                                       std::optional<std::string> parent_token_id, JsonValue op,
                                                       std::optional<JsonValue> resume_effect,
                                                       std::int64_t join_mask, std::int64_t step_seq,
                                                       std::int64_t expected_event_seq);

  friend bool operator==(const RuntimeStepExecutePayload&, const RuntimeStepExecutePayload&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RuntimeStepExecutePayload>);

// The lane message payload text.
std::string step_payload_text(const RuntimeStepExecutePayload& payload);

class RuntimeStepPayloadWriter {
 public:
  explicit RuntimeStepPayloadWriter(const RecordedRuntimeState& state);

  const RecordedRuntimeState& state() const noexcept { return state_; }
  std::string text(const RuntimeFrontierToken& token, std::optional<JsonValue> resume_effect, std::int64_t step_seq,
                   std::int64_t expected_event_seq) const;
  std::size_t text_size(const RuntimeFrontierToken& token, std::optional<JsonValue> resume_effect,
                        std::int64_t step_seq, std::int64_t expected_event_seq) const;

 private:
  // The text with `routes` and `state` standing for the shared members.
  std::string write(const RuntimeFrontierToken& token, std::optional<JsonValue> resume_effect, std::int64_t step_seq,
                    std::int64_t expected_event_seq, std::string_view routes, std::string_view state) const;

  const RecordedRuntimeState& state_;
  std::string routes_text_;
  std::string state_text_;
};

// "async-v2" or "sync-v1" for a state object (rule of the file comment).
std::string_view runtime_worker_protocol(const JsonObject& state);
// The node's entry in the state object's "_rt_node_ops" object; the string
// "noop" when that is no object or has no entry for the node.
JsonValue runtime_step_op(const JsonObject& state, std::string_view node_id);
// last_step_seq + 1, held at the largest signed 64-bit value.
std::int64_t next_runtime_step_seq(std::int64_t last_step_seq) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_STEP_PAYLOAD_H_
