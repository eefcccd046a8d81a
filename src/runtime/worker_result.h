// RecordedWorkerSuccessEffect: a worker's reported outcome of one step (the
// worker result), from which a store builds the transition it records (see
// worker_protocol.h for how the frontier moves).
//
// JSON (json_record.h), "struct RecordedWorkerSuccessEffect", keys in this
// order (also the array form's and the written order):
//   contract_version  u32                        required (only 1 is applied)
//   effect_id         string                     required (the derived
//                                                 transition's transition_id)
//   status            RuntimeWorkerEffectStatus  defaulted "success"
//   state_update      list of RecordedStateUpdate defaulted []
//   update            object or null             optional
//   state_schema      object                     defaulted {}
//   successors        list of RuntimeSuccessor   defaulted []
//   route_next        list of string             defaulted []
//   result            any JSON or null           optional
//   errors            list of string             defaulted []
//   wait_reason       string or null             optional
//   resume_payload    any JSON or null           optional
//   usage             any JSON or null           optional
//   trace_events      list of JSON values        defaulted []
// Undeclared and repeated keys are refused; null under a defaulted key is
// read by its type and fails. The record checks nothing beyond its JSON
// shape: a store applying an effect refuses a contract_version other than 1
// or an empty effect_id itself.
//
// The JSON value form (for worker_effect_digest, runtime_digest.h) holds all
// fourteen keys, absent values as null, updates in the form they were read.
//
// Thread-safety: plain value type; pure functions.
#ifndef MARNIVOLE_RUNTIME_WORKER_RESULT_H_
#define MARNIVOLE_RUNTIME_WORKER_RESULT_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"
#include "runtime/recorded_transition_kind.h"
#include "runtime/recorded_state_update.h"
#include "runtime/successor_planning.h"

namespace marnivole {

struct RecordedWorkerSuccessEffect {
  std::uint32_t contract_version = 0;
  std::string effect_id;
  RuntimeWorkerEffectStatus status = RuntimeWorkerEffectStatus::kSuccess;
  std::vector<RecordedStateUpdate> state_update;
  std::optional<JsonObject> update;
  JsonObject state_schema;
  std::vector<RuntimeSuccessor> successors;
  std::vector<std::string> route_next;
  std::optional<JsonValue> result;
  std::vector<std::string> errors;
  std::optional<std::string> wait_reason;
  std::optional<JsonValue> resume_payload;
  std::optional<JsonValue> usage;
  std::vector<JsonValue> trace_events;

  friend bool operator==(const RecordedWorkerSuccessEffect&, const RecordedWorkerSuccessEffect&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RecordedWorkerSuccessEffect>);

// Text path (request bodies: UTF-8 bytes), the whole text.
std::expected<RecordedWorkerSuccessEffect, JsonError> worker_effect_from_text(std::string_view text);
// Text path; null gives no effect.
std::expected<std::optional<RecordedWorkerSuccessEffect>, JsonError> optional_worker_effect_from_text(
    std::string_view text);
// Parsed-value path.
std::expected<RecordedWorkerSuccessEffect, JsonError> worker_effect_from_value(const JsonValue& value);

// The JSON value form: all fourteen keys in order.
JsonValue worker_effect_json_value(const RecordedWorkerSuccessEffect& effect);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_WORKER_RESULT_H_
