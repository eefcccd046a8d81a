/*
 * Maps the two stored design records to their JSON keys. Overloads are chosen by a type_identity
 * tag, so no record object is needed to ask for a description.
 */
#include "store/design_records.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<WorkflowDesignSnapshot>) {
  using R = WorkflowDesignSnapshot;
  // A function-local static is built on the first call, even with several threads calling, and
  // lives until the program ends, so the returned reference can be kept.
  static const JsonRecordDescription description = json_struct<R>("WorkflowDesignSnapshot", {
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::version>("version"),
      json_required<&R::seq>("seq"),
      json_required<&R::payload_json>("payload_json"),
      json_required<&R::schema_version>("schema_version"),
      json_required<&R::created_at_ms>("created_at_ms"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<WorkflowDesignDelta>) {
  using R = WorkflowDesignDelta;
  // The strings fix the JSON form; a field can be renamed without changing it.
  static const JsonRecordDescription description = json_struct<R>("WorkflowDesignDelta", {
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::version>("version"),
      json_required<&R::prev_version>("prev_version"),
      json_required<&R::target_seq>("target_seq"),
      json_required<&R::forward_json>("forward_json"),
      json_required<&R::inverse_json>("inverse_json"),
      json_required<&R::schema_version>("schema_version"),
      json_required<&R::created_at_ms>("created_at_ms"),
  });
  return description;
}

}  // namespace marnivole
