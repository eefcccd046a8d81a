// What a recorded worker report leaves to do on the runtime lane: step
// messages for the pending tokens that no live message carries, or the
// completion of a run that has nothing left.
//
// active_runtime_lane_covers_token(messages, token_id): some message with
//   status exactly "pending" or "claimed" whose payload_json parses to an
//   object holding the string token_id under "token_id" (byte for byte);
//   unparsable payloads, other types and other statuses are passed over.
//
// project_runtime_successor_steps(uow, result, now_seconds): for each entry
//   T of the result state's pending list, in frontier order, unless a live
//   message of the run already carries T's token or a message with T's step
//   id exists in any status: one "workflow.step.execute" message
//   (store/run_control_rules.h runtime_step_message) with step sequence S =
//   last_step_seq + 1 (saturating), expected_event_seq = the result's event
//   seq, created_at = available_at = now_seconds (read once per message).
//   Answers how many it projected.
//   The live messages are listed once, by the run's correlation id and
//   status ("pending", then "claimed"), with no cap: a run of any length is
//   seen whole, and every message projected here joins the list for the
//   tokens after it.
//
// runtime_completion_transition(context_id, result, context_result): the
//   "complete" transition "complete-{context_id}" at the result's event seq,
//   with the state's ids, step_seq and last node/token/parent, an empty
//   frontier, state_schema {}, the context's result, nothing else.
//
// Thread-safety: as the unit of work; the transition builder is pure.
#ifndef MARNIVOLE_API_RUNS_RUNTIME_SUCCESSOR_STEPS_H_
#define MARNIVOLE_API_RUNS_RUNTIME_SUCCESSOR_STEPS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "json/json_value.h"
#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "store/store_operations.h"

namespace marnivole {

bool active_runtime_lane_covers_token(std::span<const ProjectedLaneMessage> messages, std::string_view token_id);

DatabaseResult<std::uint64_t> project_runtime_successor_steps(UnitOfWork& uow, const RecordedTransitionResult& result,
                                                              const std::function<std::int64_t()>& now_seconds);

RecordedRuntimeTransition runtime_completion_transition(std::string_view context_id,
                                                        const RecordedTransitionResult& result,
                                                        const std::optional<JsonValue>& context_result);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUNTIME_SUCCESSOR_STEPS_H_
