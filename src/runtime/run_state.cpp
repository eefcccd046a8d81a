/*
 * Ties the members of the run snapshot to their JSON keys; reading and writing both follow this
 * one list.
 */
#include "runtime/run_state.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<RecordedRuntimeState>) {
  using S = RecordedRuntimeState;
  // The order of the entries fixes the order of the written keys and the positions of the array
  // form, so a new key anywhere but at the end shifts the positions after it. An absent
  // `static_routes` reads as an empty list but null is refused, while the optional entries accept
  // both.
  static const JsonRecordDescription description = json_struct<S>(
      "RecordedRuntimeState", {
                                  json_required<&S::contract_version>("contract_version"),
                                  json_required<&S::run_id>("run_id"),
                                  json_required<&S::workflow_id>("workflow_id"),
                                  json_required<&S::conversation_id>("conversation_id"),
                                  json_optional<&S::user_turn_node_id>("user_turn_node_id"),
                                  json_required<&S::status>("status"),
                                  json_required<&S::last_step_seq>("last_step_seq"),
                                  json_required<&S::state>("state"),
                                  json_required<&S::frontier>("frontier"),
                                  json_defaulted<&S::static_routes>("static_routes"),
                                  json_optional<&S::wait_reason>("wait_reason"),
                                  json_optional<&S::resume_payload>("resume_payload"),
                                  json_optional<&S::last_node_id>("last_node_id"),
                                  json_optional<&S::last_token_id>("last_token_id"),
                                  json_optional<&S::last_parent_token_id>("last_parent_token_id"),
                              });
  return description;
}

}  // namespace marnivole
