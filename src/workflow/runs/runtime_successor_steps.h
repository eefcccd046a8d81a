// What a recorded worker report leaves to do on the runtime lane: step
// messages for the pending tokens that no live message carries, or the
// completion of a run that has nothing left.
//
// live_runtime_lane_token(message): the token a message carries, which
//   covers that token: for status exactly "pending" or "claimed", the
//   string under "token_id" of a payload_json that parses to an object (a
//   repeated key counts with its later value, as the JSON reader keeps it);
//   none for an unparsable payload, another type, no payload or another
//   status. A payload is read in one pass without building a tree, every
//   byte checked all the same.
//
// project_runtime_successor_steps(uow, result, now_seconds, step_bytes_bound):
//   for each entry T of the result state's pending list, in frontier order,
//   unless a live message of the run already carries T's token or a message
//   with T's step id exists in any status: one "workflow.step.execute"
//   message (store/run_control_rules.h runtime_step_message) with step
//   sequence S = last_step_seq + 1 (saturating), expected_event_seq = the
//   result's event seq, created_at = available_at = now_seconds (read once
//   per message).
//   The live messages are those of the runtime inbox with the run's
//   correlation id and status "pending" or "claimed", with no cap: a run of
//   any length is seen whole. They are read a page at a time
//   (ListOpenLaneMessagesPage) and their tokens gathered into a set before
//   the first entry (live_runtime_lane_token), each payload read once;
//   every entry chosen for a message adds its token to the set for the
//   entries after it.
//   The step ids of the entries no live message covers are looked up in
//   the store 512 to a statement (ListPresentLaneMessageIds). The entries
//   are all chosen, and the bytes of their payloads added up, before the
//   first message is written: each payload is its entry's own members plus
//   the run's routes and state (RuntimeStepPayloadWriter, which writes those
//   two once), so the sum costs each entry's own members, not the shared
//   bytes again. When it passes step_bytes_bound, nothing is written and the
//   answer is StepMessagesTooLarge{sum, bound} (store/database_error.h:
//   "worker result would write {} bytes of step messages, more than {}");
//   the caller rolls its transaction back. Else the messages are written,
//   one payload at a time. So a report costs one read of each live payload,
//   one set lookup per entry, one statement per 512 entries not covered and
//   one write per message; it holds one page of live messages, the
//   uncovered entries' step ids and one step payload at a time besides the
//   set, and writes at most step_bytes_bound bytes of payloads. Answers how
//   many messages it projected and how many live payloads it read.
//
//   Why the bound: every step payload carries the run state, whose
//   "_rt_join" frontier lists every pending token, so a fan-out of n
//   successors writes n payloads of O(n) bytes (some 50 bytes per token in
//   each): without it, the 60,228 successors a 2 MiB result body holds would
//   write some 195 GB in one transaction. kRuntimeSuccessorStepBytes, the
//   results route's bound (64 MiB), admits a fan-out of about 1,100
//   successors from a small state, fewer the larger the state.
//   The bound also limits what later reports read: each live payload of a
//   run was written by an earlier request of that run (a report, within the
//   bound; a resume or the submission, one message each), so a report reads
//   at most the bound times the number of earlier reports whose step
//   messages are still live. What remains is that number, which nothing
//   bounds: a run whose workers keep many steps open makes each later report
//   read all of their payloads (live messages times state size).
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
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "store/store_operations.h"

namespace marnivole {

std::optional<std::string> live_runtime_lane_token(const ProjectedLaneMessage& message);

// What one worker result may write of step messages, in payload bytes.
inline constexpr std::uint64_t kRuntimeSuccessorStepBytes = std::uint64_t{64} << 20;

struct RuntimeSuccessorSteps {
  std::uint64_t projected = 0;
  std::uint64_t payloads_read = 0;
};

DatabaseResult<RuntimeSuccessorSteps> project_runtime_successor_steps(
    UnitOfWork& uow, const RecordedTransitionResult& result, const std::function<std::int64_t()>& now_seconds,
    std::uint64_t step_bytes_bound);

RecordedRuntimeTransition runtime_completion_transition(std::string_view context_id,
                                                        const RecordedTransitionResult& result,
                                                        const std::optional<JsonValue>& context_result);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_RUNS_RUNTIME_SUCCESSOR_STEPS_H_
