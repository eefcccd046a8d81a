/*
 * Maps the worker effect record to and from JSON: one field table gives the shape, and the readers
 * and the writer forward to the generic record functions.
 */
#include "runtime/worker_result.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<RecordedWorkerSuccessEffect>) {
  using R = RecordedWorkerSuccessEffect;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Row order gives array positions their meaning: with `status` third,
  // `[1,"e1","suspended"]` reads as a suspended effect, and moving a row would change that.
  static const JsonRecordDescription description = json_struct<R>("RecordedWorkerSuccessEffect", {
      json_required<&R::contract_version>("contract_version"),
      json_required<&R::effect_id>("effect_id"),
      json_defaulted<&R::status>("status"),
      json_defaulted<&R::state_update>("state_update"),
      json_optional<&R::update>("update"),
      json_defaulted<&R::state_schema>("state_schema"),
      json_defaulted<&R::successors>("successors"),
      json_defaulted<&R::route_next>("route_next"),
      json_optional<&R::result>("result"),
      json_defaulted<&R::errors>("errors"),
      json_optional<&R::wait_reason>("wait_reason"),
      json_optional<&R::resume_payload>("resume_payload"),
      json_optional<&R::usage>("usage"),
      json_defaulted<&R::trace_events>("trace_events"),
  });
  return description;
}

std::expected<RecordedWorkerSuccessEffect, JsonError> worker_effect_from_text(std::string_view text) {
  return record_from_text<RecordedWorkerSuccessEffect>(text);
}

std::expected<std::optional<RecordedWorkerSuccessEffect>, JsonError> optional_worker_effect_from_text(
    std::string_view text) {
  // A read that succeeds may still hold no effect, so a caller tests the outer result for an error
  // and then the inner optional.
  return record_from_text<std::optional<RecordedWorkerSuccessEffect>>(text);
}

std::expected<RecordedWorkerSuccessEffect, JsonError> worker_effect_from_value(const JsonValue& value) {
  return record_from_value<RecordedWorkerSuccessEffect>(value);
}

JsonValue worker_effect_json_value(const RecordedWorkerSuccessEffect& effect) { return record_to_value(effect); }

}  // namespace marnivole
