// ReducedRecordedTransition: the reducer's output for one accepted
// transition (reducer.h), and the checkpoint and run-status records and ids
// it carries.
//
// JSON (json_record.h), "struct ReducedRecordedTransition", twelve keys in
// this order:
//   contract_version           u32                   required (the reducer writes 1)
//   transition_id              string                required
//   transition_digest          string                required (64 lowercase hex)
//   state_digest               string                required (64 lowercase hex)
//   checkpoint_schema_version  u32                   required (the reducer writes 1)
//   state_json                 string                required (canonical text of state.state)
//   state                      RecordedRuntimeState  required
//   server_status              string                required
//   checkpoint                 JSON object           required
//   run_status                 JSON object           required
//   result                     any JSON or null      optional (written as null)
//   errors                     list of string        defaulted []
// Read on the text path as the `reduced` member of a persisted transition,
// written as compact text there. Reading checks types only: digests, the
// state text and the status words are not re-verified.
//
// Checkpoint record (keys in this order): "entity_type":
// "workflow_checkpoint", "run_id", "workflow_id", "conversation_id",
// "step_seq" (integer), "node_id" (the checkpoint id).
// Run-status record: "run_id", "workflow_id", "conversation_id", "status"
// (the run status's JSON string), "terminal" (boolean), "terminal_node_id",
// "accepted_step_seq" (integer).
// Ids: checkpoint id "wf_ckpt|{run}|{step_seq}"; terminal id
// "wf_completed|{run}", "wf_failed|{run}", "wf_cancelled|{run}" for the
// terminal statuses, the checkpoint id otherwise. Server status: the status's
// JSON string, except "succeeded" for completed.
//
// Thread-safety: plain value type; pure functions.
#ifndef MARNIVOLE_RUNTIME_REDUCED_TRANSITION_H_
#define MARNIVOLE_RUNTIME_REDUCED_TRANSITION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"
#include "runtime/run_state.h"
#include "runtime/run_status.h"

namespace marnivole {

struct ReducedRecordedTransition {
  std::uint32_t contract_version = 0;
  std::string transition_id;
  std::string transition_digest;
  std::string state_digest;
  std::uint32_t checkpoint_schema_version = 0;
  std::string state_json;
  RecordedRuntimeState state;
  std::string server_status;
  JsonObject checkpoint;
  JsonObject run_status;
  std::optional<JsonValue> result;
  std::vector<std::string> errors;

  friend bool operator==(const ReducedRecordedTransition&, const ReducedRecordedTransition&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<ReducedRecordedTransition>);

// "wf_ckpt|{run_id}|{step_seq}".
std::string checkpoint_node_id(std::string_view run_id, std::int64_t step_seq);
// "wf_completed|{run_id}" / "wf_failed|..." / "wf_cancelled|..." for the
// terminal statuses, otherwise checkpoint_node_id(run_id, step_seq).
std::string terminal_node_id(std::string_view run_id, RecordedRunStatus status, std::int64_t step_seq);
// "running", "suspended", "succeeded", "failed", "cancelled".
std::string_view server_status_word(RecordedRunStatus status) noexcept;

// The two records, keys in the order of the file comment.
JsonObject checkpoint_record(std::string_view run_id, std::string_view workflow_id, std::string_view conversation_id,
                             std::int64_t step_seq);
JsonObject run_status_record(std::string_view run_id, std::string_view workflow_id, std::string_view conversation_id,
                             RecordedRunStatus status, std::int64_t step_seq);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_REDUCED_TRANSITION_H_
