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
// project_runtime_successor_steps(uow, result, now_seconds, step_bytes_bound,
//                                 reported):
//   for each entry T of the result state's pending list, in frontier order,
//   unless a live message of the run already carries T's token or a message
//   with T's step id exists in any status: one "workflow.step.execute"
//   message (store/run_control_rules.h runtime_step_message) with step
//   sequence S = last_step_seq + 1 (saturating), expected_event_seq = the
//   result's event seq, created_at = available_at = now_seconds (read once
//   per message). Every entry chosen for a message adds its token to the
//   live set for the entries after it.
//   The live messages are the run's open messages of the runtime inbox:
//   status "pending" or "claimed", run_id and correlation_id both the run's
//   id (as the service writes every message of a run), with no cap. Their
//   tokens come from one of two places:
//    - from the recording, when `reported` names the step's completed
//      message and the recording's written basis (the step was recorded
//      afresh): the tokens pending in the state the step replaced, less the
//      token the completed message carried: for a worker effect the step's
//      own (the state's last token; the store held the message's token to
//      it), for a transition the one its payload names (that payload is
//      read). The service projects one message per uncovered pending
//      token, so those were exactly the live messages' tokens, one message
//      each; this holds while the run's open messages number exactly that
//      many (CountOpenRunLaneMessages), which is checked.
//    - otherwise (no basis; a count that differs, as after a dead letter, a
//      requeue, a transition that dropped a token, or a message of someone
//      else's), from the messages: read a page at a time
//      (ListOpenLaneMessagesPage) with each payload read once
//      (live_runtime_lane_token).
//   So a report costs what its run's state costs, whatever the number of its
//   live messages: one count over the run's open messages, none of their
//   payloads (a transition's completed message's at most). Only the second
//   way reads their payloads (live messages times state size), once, after
//   which the run's messages match its state again.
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
//   in batches of about 1 MiB of payloads, each batch's writes sent together
//   where the store can (PostgreSQL: one round trip, so that the runtime
//   inbox's lock, which the first write takes and the transaction holds to
//   its end, is held for the writes and not for the trips between them). It
//   holds one page of live messages (second way only), the uncovered
//   entries' step ids and one batch of step payloads at a time besides the
//   set, and writes at most step_bytes_bound bytes of payloads.
//   Answers how many messages it projected and how many payloads it read.
//
//   Why the bound: every step payload carries the run state, whose
//   "_rt_join" frontier lists every pending token, so a fan-out of n
//   successors writes n payloads of O(n) bytes (some 50 bytes per token in
//   each): without it, the 60,228 successors a 2 MiB result body holds would
//   write some 195 GB in one transaction. kRuntimeSuccessorStepBytes, the
//   results route's bound (64 MiB), admits a fan-out of about 1,100
//   successors from a small state, fewer the larger the state.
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
#include "store/recorded_runtime_rules.h"
#include "store/store_operations.h"

namespace marnivole {

std::optional<std::string> live_runtime_lane_token(const ProjectedLaneMessage& message);

// What one worker result may write of step messages, in payload bytes.
inline constexpr std::uint64_t kRuntimeSuccessorStepBytes = std::uint64_t{64} << 20;

struct RuntimeSuccessorSteps {
  std::uint64_t projected = 0;
  std::uint64_t payloads_read = 0;
};

// The report whose result is projected, as its recording left it: the lane
// message it completed, whether it was a worker effect (else a transition),
// and the recording's written basis (the claimed operation's `written`; null
// when it left none: a retry answered again).
struct RuntimeReportedStep {
  std::string_view completed_message_id;
  bool effect = false;
  const RecordedRunBasis* written = nullptr;
};

DatabaseResult<RuntimeSuccessorSteps> project_runtime_successor_steps(
    UnitOfWork& uow, const RecordedTransitionResult& result, const std::function<std::int64_t()>& now_seconds,
    std::uint64_t step_bytes_bound, const RuntimeReportedStep* reported = nullptr);

RecordedRuntimeTransition runtime_completion_transition(std::string_view context_id,
                                                        const RecordedTransitionResult& result,
                                                        const std::optional<JsonValue>& context_result);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_RUNS_RUNTIME_SUCCESSOR_STEPS_H_
