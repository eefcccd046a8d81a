// RecordedRuntimeState: the durable snapshot of one workflow run after the
// last transition accepted for it.
//
// JSON (json_record.h), "struct RecordedRuntimeState", fifteen keys in this
// order (also the array form's order and the writers' order):
//   contract_version      u32                    required
//   run_id                string                 required
//   workflow_id           string                 required
//   conversation_id       string                 required
//   user_turn_node_id     string or null         optional
//   status                RecordedRunStatus      required
//   last_step_seq         i64                    required
//   state                 JSON object            required (members in reading order)
//   frontier              RuntimeFrontier        required
//   static_routes         list of routes         defaulted []
//   wait_reason           string or null         optional
//   resume_payload        any JSON or null       optional (null means none)
//   last_node_id          string or null         optional
//   last_token_id         string or null         optional
//   last_parent_token_id  string or null         optional
// Read on the text path (record_from_text / record_from_reader) and the
// parsed-value path (record_from_value); written with all fifteen keys, a
// nullopt as null (record_to_text, record_to_value). Reading checks JSON
// forms only: the reducer judges content. The record owns all its parts; a
// copy is a deep copy and keeps the member order of `state`.
//
// Thread-safety: plain value type.
#ifndef MARNIVOLE_RUNTIME_RUN_STATE_H_
#define MARNIVOLE_RUNTIME_RUN_STATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"
#include "runtime/frontier.h"
#include "runtime/run_status.h"
#include "runtime/static_route.h"

namespace marnivole {

struct RecordedRuntimeState {
  std::uint32_t contract_version = 0;
  std::string run_id;
  std::string workflow_id;
  std::string conversation_id;
  std::optional<std::string> user_turn_node_id;
  RecordedRunStatus status = RecordedRunStatus::kRunning;
  std::int64_t last_step_seq = 0;
  JsonObject state;
  RuntimeFrontier frontier;
  std::vector<RuntimeStaticRoute> static_routes;
  std::optional<std::string> wait_reason;
  std::optional<JsonValue> resume_payload;
  std::optional<std::string> last_node_id;
  std::optional<std::string> last_token_id;
  std::optional<std::string> last_parent_token_id;

  // Equal members; `state` compares as a map (member order aside).
  friend bool operator==(const RecordedRuntimeState&, const RecordedRuntimeState&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RecordedRuntimeState>);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_RUN_STATE_H_
