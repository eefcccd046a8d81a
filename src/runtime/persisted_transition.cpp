#include "runtime/persisted_transition.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<PersistedRecordedTransition>) {
  using R = PersistedRecordedTransition;
  static const JsonRecordDescription description = json_struct<R>("PersistedRecordedTransition", {
      json_required<&R::contract_version>("contract_version"),
      json_required<&R::transition_id>("transition_id"),
      json_required<&R::request_digest>("request_digest"),
      json_optional<&R::worker_handoff>("worker_handoff"),
      json_optional<&R::worker_effect_digest>("worker_effect_digest"),
      json_required<&R::reduced>("reduced"),
  });
  return description;
}

// Written only; the description serves the writers.
const JsonRecordDescription& json_description(std::type_identity<RecordedTransitionResult>) {
  using R = RecordedTransitionResult;
  static const JsonRecordDescription description = json_struct<R>("RecordedTransitionResult", {
      json_required<&R::contract_version>("contract_version"),
      json_required<&R::transition_id>("transition_id"),
      json_required<&R::transition_digest>("transition_digest"),
      json_required<&R::state_digest>("state_digest"),
      json_required<&R::checkpoint_schema_version>("checkpoint_schema_version"),
      json_required<&R::state_json>("state_json"),
      json_required<&R::state>("state"),
      json_required<&R::server_status>("server_status"),
      json_required<&R::checkpoint>("checkpoint"),
      json_required<&R::run_status>("run_status"),
      json_optional<&R::result>("result"),
      json_required<&R::errors>("errors"),
      json_required<&R::event_seq>("event_seq"),
      json_required<&R::idempotent>("idempotent"),
  });
  return description;
}

RecordedTransitionResult PersistedRecordedTransition::result(std::int64_t event_seq, bool idempotent) const {
  RecordedTransitionResult out;
  out.contract_version = reduced.contract_version;
  out.transition_id = reduced.transition_id;
  out.transition_digest = reduced.transition_digest;
  out.state_digest = reduced.state_digest;
  out.checkpoint_schema_version = reduced.checkpoint_schema_version;
  out.state_json = reduced.state_json;
  out.state = reduced.state;
  out.server_status = reduced.server_status;
  out.checkpoint = reduced.checkpoint;
  out.run_status = reduced.run_status;
  out.result = reduced.result;
  out.errors = reduced.errors;
  out.event_seq = event_seq;
  out.idempotent = idempotent;
  return out;
}

std::string persisted_transition_text(const PersistedRecordedTransition& record) { return record_to_text(record); }

std::expected<PersistedRecordedTransition, JsonError> persisted_transition_from_text(std::string_view text) {
  return record_from_text<PersistedRecordedTransition>(text);
}

JsonValue transition_result_json_value(const RecordedTransitionResult& result) { return record_to_value(result); }

std::string transition_result_text(const RecordedTransitionResult& result) { return record_to_text(result); }

}  // namespace marnivole
