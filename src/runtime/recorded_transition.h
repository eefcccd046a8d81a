// RecordedRuntimeTransition: one submitted transition of a workflow run, the
// input of the reducer (reducer.h).
//
// JSON (json_record.h), "struct RecordedRuntimeTransition", 22 keys in this
// order (also the array form's and the written order):
//    0 contract_version    u32                          required
//    1 transition_id       string                       required
//    2 expected_event_seq  i64                          required
//    3 kind                RecordedTransitionKind       required
//    4 run_id              string                       required
//    5 workflow_id         string                       required
//    6 conversation_id     string                       required
//    7 user_id             string or null               optional (digest only)
//    8 user_turn_node_id   string or null               optional (start only)
//    9 step_seq            i64                          required
//   10 node_id             string or null               optional
//   11 token_id            string or null               optional
//   12 parent_token_id     string or null               optional
//   13 initial_state       object or null               optional (start only)
//   14 state_update        list of RecordedStateUpdate  defaulted []
//   15 update              object or null               optional ({} is a value)
//   16 state_schema        object                       defaulted {}
//   17 frontier            RuntimeFrontier or null      optional
//   18 result              any JSON or null             optional
//   19 wait_reason         string or null               optional
//   20 resume_payload      any JSON or null             optional
//   21 errors              list of string               defaulted []
// Undeclared keys are refused, a key given twice too (on the buffered path
// only when the buffer came from text with the key repeated); null under a
// defaulted key fails by its type. Reading checks JSON shapes only; values
// (version, empty ids, signs, modes) are the reducer's to refuse.
//
// Read paths: the text path (a worker result body; bytes), optionally null
// (no transition), and the buffered path (the transition of a kind-tagged
// store request). The only writer is the JSON value form (for the digest):
// all 22 keys, absent values as null, each state update in its read form.
//
// Thread-safety: plain value type; pure functions.
#ifndef MARNIVOLE_RUNTIME_RECORDED_TRANSITION_H_
#define MARNIVOLE_RUNTIME_RECORDED_TRANSITION_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"
#include "runtime/frontier.h"
#include "runtime/recorded_transition_kind.h"
#include "runtime/recorded_state_update.h"

namespace marnivole {

struct RecordedRuntimeTransition {
  std::uint32_t contract_version = 0;
  std::string transition_id;
  std::int64_t expected_event_seq = 0;
  RecordedTransitionKind kind = RecordedTransitionKind::kStart;
  std::string run_id;
  std::string workflow_id;
  std::string conversation_id;
  std::optional<std::string> user_id;
  std::optional<std::string> user_turn_node_id;
  std::int64_t step_seq = 0;
  std::optional<std::string> node_id;
  std::optional<std::string> token_id;
  std::optional<std::string> parent_token_id;
  std::optional<JsonObject> initial_state;
  std::vector<RecordedStateUpdate> state_update;
  std::optional<JsonObject> update;
  JsonObject state_schema;
  std::optional<RuntimeFrontier> frontier;
  std::optional<JsonValue> result;
  std::optional<std::string> wait_reason;
  std::optional<JsonValue> resume_payload;
  std::vector<std::string> errors;

  friend bool operator==(const RecordedRuntimeTransition&, const RecordedRuntimeTransition&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RecordedRuntimeTransition>);

// Text path (UTF-8 bytes or characters), the whole text.
std::expected<RecordedRuntimeTransition, JsonError> recorded_transition_from_text(std::string_view text);
// Text path; the literal null gives no transition.
std::expected<std::optional<RecordedRuntimeTransition>, JsonError> optional_recorded_transition_from_text(
    std::string_view text);
// Buffered path: `content` parsed with JsonDuplicateKeys::kKeep (or a parsed
// value, where repeated keys were already merged).
std::expected<RecordedRuntimeTransition, JsonError> recorded_transition_from_buffered(const JsonValue& content);

// The JSON value form: all 22 keys in order.
JsonValue recorded_transition_json_value(const RecordedRuntimeTransition& transition);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_RECORDED_TRANSITION_H_
