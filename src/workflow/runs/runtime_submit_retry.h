// The answer to a run submission whose run id already exists.
//
// runtime_submit_retry_response(run, messages, comparison):
//   1. the first listed message whose run_id is the run's and whose msg_type
//      is exactly "workflow.run.execute" is the admission message; none
//      found: kNoAdmissionMessage;
//   2. its payload (an absent one read as "{}") parsed as JSON, unparsable:
//      kRefused; an object loses "expected_event_seq" and "runtime_started"
//      (what the admission and the first claim add);
//   3. compared with `comparison` (the new submission's payload without
//      expected_event_seq) by JSON value equality: objects as maps, 1 and
//      1.0 unequal; unequal: kRefused;
//   4. equal: kIdempotent with the answer body {run_id, conversation_id,
//      workflow_id, turn_node_id (the stored user turn node or null),
//      status (the run's current one), priority_class, token_budget,
//      time_budget_ms (from `comparison`), admission "accepted", idempotent
//      true, lane_message_id (the admission message's id)}.
// runtime_admission_conflict_message(run_id) is the text of the 409 that
// every outcome but kIdempotent gets: "run_id {:?} already exists with
// different admission state".
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_RUNS_RUNTIME_SUBMIT_RETRY_H_
#define MARNIVOLE_WORKFLOW_RUNS_RUNTIME_SUBMIT_RETRY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "store/run_records.h"

namespace marnivole {

struct RuntimeSubmitRetry {
  enum class Outcome : std::uint8_t { kNoAdmissionMessage, kIdempotent, kRefused };
  Outcome outcome = Outcome::kNoAdmissionMessage;
  JsonValue body;  // the idempotent answer body; null otherwise
};

RuntimeSubmitRetry runtime_submit_retry_response(const ServerRun& run,
                                                 const std::vector<ProjectedLaneMessage>& messages,
                                                 const JsonValue& comparison);

std::string runtime_admission_conflict_message(std::string_view run_id);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_RUNS_RUNTIME_SUBMIT_RETRY_H_
