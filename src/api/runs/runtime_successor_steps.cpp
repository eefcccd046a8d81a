/*
 * Turns the state left by a recorded transition into what comes next: lane messages for its
 * pending tokens, or the transition that completes the run. Projection reads the run's live
 * messages once, then tests each token twice, against that list by parsing payloads and against
 * the store by message id. A store error ends the loop and is returned at once; nothing here
 * undoes messages projected before it.
 */
#include "api/runs/runtime_successor_steps.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "api/runs/runtime_claim.h"
#include "json/json_reader.h"
#include "runtime/step_payload.h"
#include "store/run_control_rules.h"

namespace marnivole {
namespace {

// These must stay the same two statuses that live_run_messages asks for: one added only there
// would be listed and then skipped, one added only here would not be listed.
bool is_live(std::string_view status) { return status == "pending" || status == "claimed"; }

// The run's live runtime-lane messages: pending ones, then claimed ones.
DatabaseResult<std::vector<ProjectedLaneMessage>> live_run_messages(UnitOfWork& uow, const std::string& run_id) {
  std::vector<ProjectedLaneMessage> live;
  for (std::string_view status : {std::string_view("pending"), std::string_view("claimed")}) {
    LaneMessageFilter filter;
    filter.namespace_name = kRuntimeLaneNamespace;
    filter.inbox_id = kRuntimeLaneInbox;
    filter.correlation_id = run_id;
    filter.status = std::string(status);
    // The largest count that still fits a signed 64-bit integer. A real cap could hide a live
    // message and make its token look uncovered.
    filter.limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto listed = uow.run(store_op::ListProjectedLaneMessages{std::move(filter), std::nullopt});
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (ProjectedLaneMessage& message : *listed) live.push_back(std::move(message));
  }
  return live;
}

// The projected message as the store holds it for the covers check.
ProjectedLaneMessage as_listed(const NewProjectedLaneMessage& message) {
  // Only the id and the two fields the covers check reads are filled; a check that reads more
  // needs them copied here too.
  ProjectedLaneMessage listed;
  listed.message_id = message.message_id;
  listed.status = message.status;
  listed.payload_json = message.payload_json;
  return listed;
}

}  // namespace

bool active_runtime_lane_covers_token(std::span<const ProjectedLaneMessage> messages, std::string_view token_id) {
  for (const ProjectedLaneMessage& message : messages) {
    if (!is_live(message.status) || !message.payload_json) continue;
    auto payload = parse_json(*message.payload_json);
    if (!payload) continue;
    const JsonValue* token = payload->find("token_id");
    if (token != nullptr && token->is_string() && token->as_string() == token_id) return true;
  }
  return false;
}

DatabaseResult<std::uint64_t> project_runtime_successor_steps(UnitOfWork& uow, const RecordedTransitionResult& result,
                                                              const std::function<std::int64_t()>& now_seconds) {
  const RecordedRuntimeState& state = result.reduced.state;
  if (state.frontier.pending.empty()) return std::uint64_t{0};
  auto live = live_run_messages(uow, state.run_id);
  if (!live) return std::unexpected(std::move(live.error()));
  // Shared by the whole call: with last_step_seq 4, each token projected here gets step 5,
  // parallel branches included.
  const std::int64_t step_seq = next_runtime_step_seq(state.last_step_seq);
  std::uint64_t projected = 0;
  for (const RuntimeFrontierToken& token : state.frontier.pending) {
    if (active_runtime_lane_covers_token(*live, token.token_id)) continue;
    const std::string message_id = runtime_step_message_id(state.run_id, token.token_id, token.node_id, step_seq);
    // Catches a repeated call whose earlier message has since left the live statuses and so is
    // missing from the list. The outer test is for a failed read, the inner one for a message
    // found.
    auto existing = uow.run(store_op::GetProjectedLaneMessage{message_id});
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) continue;
    NewProjectedLaneMessage message =
        runtime_step_message(state, token, std::nullopt, step_seq, result.event_seq, now_seconds());
    if (auto done = uow.run(store_op::ProjectLaneMessage{message}); !done) return std::unexpected(std::move(done.error()));
    // Lets a token id repeated in the frontier find the message just written: pending a, b, a with
    // nothing live projects 2.
    live->push_back(as_listed(message));
    ++projected;
  }
  return projected;
}

RecordedRuntimeTransition runtime_completion_transition(std::string_view context_id,
                                                        const RecordedTransitionResult& result,
                                                        const std::optional<JsonValue>& context_result) {
  const RecordedRuntimeState& state = result.reduced.state;
  RecordedRuntimeTransition complete;
  complete.contract_version = 1;
  complete.transition_id = "complete-" + std::string(context_id);
  complete.expected_event_seq = result.event_seq;
  complete.kind = RecordedTransitionKind::kComplete;
  complete.run_id = state.run_id;
  complete.workflow_id = state.workflow_id;
  complete.conversation_id = state.conversation_id;
  // The last step, not the next one: where successors would get 5, the completion keeps 4.
  complete.step_seq = state.last_step_seq;
  complete.node_id = state.last_node_id;
  complete.token_id = state.last_token_id;
  complete.parent_token_id = state.last_parent_token_id;
  // The state's own frontier is not looked at, so the caller must first make sure that no token is
  // pending.
  complete.frontier = RuntimeFrontier{};
  complete.result = context_result;
  return complete;
}

}  // namespace marnivole
