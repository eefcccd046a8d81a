/*
 * Supplies the JSON description of the reducer's output, and the id strings and JSON records that
 * go with it. Both records take their node id from the same helpers: checkpoint_record calls
 * checkpoint_node_id, and run_status_record calls terminal_node_id, which falls back to
 * checkpoint_node_id while the run has not ended. For such a run the two records therefore name
 * the same node. Apart from the description, built once and shared, the functions depend on their
 * arguments alone.
 */
#include "runtime/reduced_transition.h"

#include "json/json_writer.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<ReducedRecordedTransition>) {
  using R = ReducedRecordedTransition;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The language makes this first initialisation safe when threads race for it.
  static const JsonRecordDescription description = json_struct<R>("ReducedRecordedTransition", {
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
      json_defaulted<&R::errors>("errors"),
  });
  return description;
}

std::string checkpoint_node_id(std::string_view run_id, std::int64_t step_seq) {
  std::string id = "wf_ckpt|";
  id += run_id;
  id += '|';
  // Appends the number in decimal: run "r1" at step 3 gives "wf_ckpt|r1|3".
  push_i64(id, step_seq);
  return id;
}

std::string terminal_node_id(std::string_view run_id, RecordedRunStatus status, std::int64_t step_seq) {
  std::string_view prefix;
  switch (status) {
    case RecordedRunStatus::kCompleted:
      prefix = "wf_completed|";
      break;
    case RecordedRunStatus::kFailed:
      prefix = "wf_failed|";
      break;
    case RecordedRunStatus::kCancelled:
      prefix = "wf_cancelled|";
      break;
    // Running and suspended land here. Terminal ids leave the step out, so a failed "r1" is
    // "wf_failed|r1" at whatever step it failed, while a suspended one at step 3 is
    // "wf_ckpt|r1|3".
    default:
      return checkpoint_node_id(run_id, step_seq);
  }
  std::string id(prefix);
  id += run_id;
  return id;
}

std::string_view server_status_word(RecordedRunStatus status) noexcept {
  return status == RecordedRunStatus::kCompleted ? std::string_view("succeeded") : run_status_json(status);
}

JsonObject checkpoint_record(std::string_view run_id, std::string_view workflow_id, std::string_view conversation_id,
                             std::int64_t step_seq) {
  JsonObject record;
  record.reserve(6);
  record.insert_or_assign("entity_type", JsonValue("workflow_checkpoint"));
  record.insert_or_assign("run_id", JsonValue(run_id));
  record.insert_or_assign("workflow_id", JsonValue(workflow_id));
  record.insert_or_assign("conversation_id", JsonValue(conversation_id));
  record.insert_or_assign("step_seq", JsonValue(step_seq));
  record.insert_or_assign("node_id", JsonValue(checkpoint_node_id(run_id, step_seq)));
  return record;
}

JsonObject run_status_record(std::string_view run_id, std::string_view workflow_id, std::string_view conversation_id,
                             RecordedRunStatus status, std::int64_t step_seq) {
  JsonObject record;
  record.reserve(7);
  record.insert_or_assign("run_id", JsonValue(run_id));
  record.insert_or_assign("workflow_id", JsonValue(workflow_id));
  record.insert_or_assign("conversation_id", JsonValue(conversation_id));
  record.insert_or_assign("status", JsonValue(run_status_json(status)));
  // The flag comes from is_terminal_status but the id below from the switch in terminal_node_id,
  // so a new terminal status must be added to both or the record contradicts itself.
  record.insert_or_assign("terminal", JsonValue(is_terminal_status(status)));
  record.insert_or_assign("terminal_node_id", JsonValue(terminal_node_id(run_id, status, step_seq)));
  record.insert_or_assign("accepted_step_seq", JsonValue(step_seq));
  return record;
}

}  // namespace marnivole
