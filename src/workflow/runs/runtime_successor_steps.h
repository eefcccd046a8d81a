// What a recorded worker report leaves to do on the runtime lane: step
// messages for the pending tokens that no live message carries, or the
// completion of a run that has nothing left.
//
// active_runtime_lane_covers_token(messages, token_id): some message with
//   status exactly "pending" or "claimed" whose payload_json parses to an
//   object holding the string token_id under "token_id" (byte for byte; a
//   repeated key counts with its later value, as the JSON reader keeps it);
//   unparsable payloads, other types and other statuses are passed over. A
//   payload is read in one pass without building a tree, every byte checked
//   all the same.
//
// project_runtime_successor_steps(uow, result, now_seconds): for each entry
//   T of the result state's pending list, in frontier order, unless a live
//   message of the run already carries T's token or a message with T's step
//   id exists in any status: one "workflow.step.execute" message
//   (store/run_control_rules.h runtime_step_message) with step sequence S =
//   last_step_seq + 1 (saturating), expected_event_seq = the result's event
//   seq, created_at = available_at = now_seconds (read once per message).
//   The live messages are those of the runtime inbox with the run's
//   correlation id and status "pending" or "claimed", with no cap: a run of
//   any length is seen whole. They are read a page at a time
//   (ListOpenLaneMessagesPage) and their tokens gathered into a set before
//   the first entry, each payload read once; every message projected here
//   adds its token to the set for the entries after it. So a report costs
//   one read of each live payload, one lookup per entry and one id lookup
//   and write per message projected, whatever the number of entries, and
//   holds one page of live messages and one step payload at a time besides
//   the set. Answers how many messages it projected and how many live
//   payloads it read.
//
// runtime_completion_transition(context_id, result, context_result): the
//   "complete" transition "complete-{context_id}" at the result's event seq,
//   with the state's ids, step_seq and last node/token/parent, an empty
//   frontier, state_schema {}, the context's result, nothing else.
//
// Thread-safety: as the unit of work; the other functions are pure.
#ifndef MARNIVOLE_WORKFLOW_RUNS_RUNTIME_SUCCESSOR_STEPS_H_
#define MARNIVOLE_WORKFLOW_RUNS_RUNTIME_SUCCESSOR_STEPS_H_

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

struct RuntimeSuccessorSteps {
  std::uint64_t projected = 0;
  std::uint64_t payloads_read = 0;
};

DatabaseResult<RuntimeSuccessorSteps> project_runtime_successor_steps(
    UnitOfWork& uow, const RecordedTransitionResult& result, const std::function<std::int64_t()>& now_seconds);

RecordedRuntimeTransition runtime_completion_transition(std::string_view context_id,
                                                        const RecordedTransitionResult& result,
                                                        const std::optional<JsonValue>& context_result);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_RUNS_RUNTIME_SUCCESSOR_STEPS_H_
