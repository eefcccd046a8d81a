/*
 * Ties the transition struct to the generic JSON record functions. One description table names
 * each key with its member and its rule for absence, and the text, optional-text, buffered and
 * value-writing functions are thin calls that pick the path for that type.
 */
#include "runtime/recorded_transition.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<RecordedRuntimeTransition>) {
  using R = RecordedRuntimeTransition;
  // Built once, on the first call, and returned by reference afterwards; initialization of a local
  // static is thread-safe. The order of entries is part of the format: in the array form the
  // position alone selects the member, so moving a line changes what existing arrays mean. As
  // step_seq is required and stands tenth, an array needs at least ten elements even though
  // user_id and user_turn_node_id before it are optional.
  static const JsonRecordDescription description = json_struct<R>("RecordedRuntimeTransition", {
      json_required<&R::contract_version>("contract_version"),
      json_required<&R::transition_id>("transition_id"),
      json_required<&R::expected_event_seq>("expected_event_seq"),
      json_required<&R::kind>("kind"),
      json_required<&R::run_id>("run_id"),
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::conversation_id>("conversation_id"),
      json_optional<&R::user_id>("user_id"),
      json_optional<&R::user_turn_node_id>("user_turn_node_id"),
      json_required<&R::step_seq>("step_seq"),
      json_optional<&R::node_id>("node_id"),
      json_optional<&R::token_id>("token_id"),
      json_optional<&R::parent_token_id>("parent_token_id"),
      json_optional<&R::initial_state>("initial_state"),
      json_defaulted<&R::state_update>("state_update"),
      json_optional<&R::update>("update"),
      json_defaulted<&R::state_schema>("state_schema"),
      json_optional<&R::frontier>("frontier"),
      json_optional<&R::result>("result"),
      json_optional<&R::wait_reason>("wait_reason"),
      json_optional<&R::resume_payload>("resume_payload"),
      json_defaulted<&R::errors>("errors"),
  });
  return description;
}

std::expected<RecordedRuntimeTransition, JsonError> recorded_transition_from_text(std::string_view text) {
  return record_from_text<RecordedRuntimeTransition>(text);
}

std::expected<std::optional<RecordedRuntimeTransition>, JsonError> optional_recorded_transition_from_text(
    std::string_view text) {
  return record_from_text<std::optional<RecordedRuntimeTransition>>(text);
}

std::expected<RecordedRuntimeTransition, JsonError> recorded_transition_from_buffered(const JsonValue& content) {
  return record_from_buffered<RecordedRuntimeTransition>(content);
}

JsonValue recorded_transition_json_value(const RecordedRuntimeTransition& transition) {
  return record_to_value(transition);
}

}  // namespace marnivole
