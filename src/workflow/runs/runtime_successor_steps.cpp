#include "workflow/runs/runtime_successor_steps.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/json_object_members.h"
#include "json/json_reader.h"
#include "runtime/built_transition_ids.h"
#include "runtime/step_payload.h"
#include "store/run_control_rules.h"
#include "workflow/runs/runtime_admission.h"

namespace marnivole {
namespace {

// The payload's top-level string "token_id", if the whole text is one JSON
// object; every other member is checked and skipped, not built.
std::optional<std::string> payload_token_id(std::string_view text) {
  std::optional<std::string> token;
  JsonReader reader(text);
  auto object = read_object_members(reader, [&](std::string_view name) -> std::expected<bool, JsonError> {
    if (name != "token_id") return false;
    token.reset();  // a repeated key: the later value counts
    if (reader.peek() != '"') return false;
    auto value = reader.read_string();
    if (!value) return std::unexpected(std::move(value.error()));
    token.emplace(*value);
    return true;
  });
  if (!object || !*object || !reader.finish()) return std::nullopt;
  return token;
}

// The live messages of the run are read this many at a time.
constexpr std::uint64_t kLivePage = 32;

// The tokens that the run's live messages carry.
struct LiveTokens {
  std::unordered_set<std::string> tokens;
  std::uint64_t payloads_read = 0;
};

store_op::ListOpenLaneMessagesPage first_live_page(const std::string& run_id) {
  return {std::string(kRuntimeLaneNamespace), std::string(kRuntimeLaneInbox), run_id, std::nullopt, kLivePage};
}

// From the messages: each payload read once.
DatabaseResult<LiveTokens> read_live_tokens(UnitOfWork& uow, const std::string& run_id, LiveTokens read) {
  store_op::ListOpenLaneMessagesPage page = first_live_page(run_id);
  for (;;) {
    auto live = uow.run(page);
    if (!live) return std::unexpected(std::move(live.error()));
    for (const ProjectedLaneMessage& message : *live) {
      if (message.payload_json) ++read.payloads_read;
      if (std::optional<std::string> token = live_runtime_lane_token(message)) read.tokens.insert(std::move(*token));
    }
    if (live->size() < kLivePage) return read;
    const ProjectedLaneMessage& last = live->back();
    page.after = LaneMessagePlace{last.seq, last.created_at, last.message_id};
  }
}

// From the recording: the tokens pending in the state the step replaced,
// less the one whose message the step completed (the header comment).
DatabaseResult<LiveTokens> recorded_live_tokens(UnitOfWork& uow, const RecordedRuntimeState& state,
                                                const RuntimeReportedStep& reported) {
  LiveTokens kept;
  kept.tokens.insert(reported.written->replaced_pending_tokens.begin(),
                     reported.written->replaced_pending_tokens.end());
  if (reported.effect) {
    if (state.last_token_id) kept.tokens.erase(*state.last_token_id);
    return kept;
  }
  auto completed = uow.run(store_op::GetProjectedLaneMessage{std::string(reported.completed_message_id)});
  if (!completed) return std::unexpected(std::move(completed.error()));
  if (*completed && (*completed)->payload_json) {
    ++kept.payloads_read;
    if (std::optional<std::string> token = payload_token_id(*(*completed)->payload_json)) kept.tokens.erase(*token);
  }
  return kept;
}

DatabaseResult<LiveTokens> live_run_tokens(UnitOfWork& uow, const RecordedRuntimeState& state,
                                           const RuntimeReportedStep* reported) {
  LiveTokens read;
  if (reported != nullptr && reported->written != nullptr) {
    auto recorded = recorded_live_tokens(uow, state, *reported);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    auto open = uow.run(store_op::CountOpenRunLaneMessages{std::string(kRuntimeLaneNamespace),
                                                            std::string(kRuntimeLaneInbox), state.run_id});
    if (!open) return std::unexpected(std::move(open.error()));
    if (*open == recorded->tokens.size()) return recorded;
    read.payloads_read = recorded->payloads_read;
  }
  return read_live_tokens(uow, state.run_id, std::move(read));
}

// The step messages go out about this many payload bytes at a time: each
// write but the last of a batch goes with the next (ProjectLaneMessage's
// with_next), so that a store that can sends a batch in one round trip.
constexpr std::uint64_t kStepBatchBytes = std::uint64_t{1} << 20;

// The step message ids are looked up this many at a time.
constexpr std::size_t kStepIdPage = 512;

// Those of `ids` that a stored lane message has.
DatabaseResult<std::unordered_set<std::string>> stored_step_ids(UnitOfWork& uow, const std::vector<std::string>& ids) {
  std::unordered_set<std::string> stored;
  for (std::size_t from = 0; from < ids.size(); from += kStepIdPage) {
    const auto page = ids.begin() + static_cast<std::ptrdiff_t>(from);
    auto present = uow.run(store_op::ListPresentLaneMessageIds{
        std::vector<std::string>(page, page + static_cast<std::ptrdiff_t>(std::min(kStepIdPage, ids.size() - from)))});
    if (!present) return std::unexpected(std::move(present.error()));
    for (std::string& id : *present) stored.insert(std::move(id));
  }
  return stored;
}

}  // namespace

std::optional<std::string> live_runtime_lane_token(const ProjectedLaneMessage& message) {
  if ((message.status != "pending" && message.status != "claimed") || !message.payload_json) return std::nullopt;
  return payload_token_id(*message.payload_json);
}

DatabaseResult<RuntimeSuccessorSteps> project_runtime_successor_steps(
    UnitOfWork& uow, const RecordedTransitionResult& result, const std::function<std::int64_t()>& now_seconds,
    std::uint64_t step_bytes_bound, const RuntimeReportedStep* reported) {
  const RecordedRuntimeState& state = result.reduced.state;
  RuntimeSuccessorSteps steps;
  if (state.frontier.pending.empty()) return steps;
  auto live = live_run_tokens(uow, state, reported);
  if (!live) return std::unexpected(std::move(live.error()));
  steps.payloads_read = live->payloads_read;
  const std::int64_t step_seq = next_runtime_step_seq(state.last_step_seq);
  const RuntimeStepPayloadWriter payloads(state);
  // The entries that no live message covers, and which of their step ids
  // a stored message already has.
  std::vector<const RuntimeFrontierToken*> uncovered;
  std::vector<std::string> step_ids;
  for (const RuntimeFrontierToken& token : state.frontier.pending) {
    if (live->tokens.contains(token.token_id)) continue;
    uncovered.push_back(&token);
    step_ids.push_back(runtime_step_message_id(state.run_id, token.token_id, token.node_id, step_seq));
  }
  auto stored = stored_step_ids(uow, step_ids);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The entries to project and the bytes of their payloads, before any is
  // written.
  std::vector<const RuntimeFrontierToken*> chosen;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < uncovered.size(); ++i) {
    const RuntimeFrontierToken& token = *uncovered[i];
    if (stored->contains(step_ids[i]) || !live->tokens.insert(token.token_id).second) continue;
    chosen.push_back(&token);
    bytes += payloads.text_size(token, std::nullopt, step_seq, result.event_seq);
  }
  if (bytes > step_bytes_bound) {
    return std::unexpected(DatabaseError(uow.backend(), DatabaseError::StepMessagesTooLarge{bytes, step_bytes_bound}));
  }
  std::uint64_t batched = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    NewProjectedLaneMessage message =
        runtime_step_message(payloads, *chosen[i], std::nullopt, step_seq, result.event_seq, now_seconds());
    batched += message.payload_json ? message.payload_json->size() : 0;
    const bool with_next = i + 1 < chosen.size() && batched < kStepBatchBytes;
    if (!with_next) batched = 0;
    if (auto done = uow.run(store_op::ProjectLaneMessage{.message = std::move(message), .with_next = with_next});
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  steps.projected = chosen.size();
  return steps;
}

RecordedRuntimeTransition runtime_completion_transition(std::string_view context_id,
                                                        const RecordedTransitionResult& result,
                                                        const std::optional<JsonValue>& context_result) {
  const RecordedRuntimeState& state = result.reduced.state;
  RecordedRuntimeTransition complete;
  complete.contract_version = 1;
  complete.transition_id = completion_transition_id(context_id);
  complete.expected_event_seq = result.event_seq;
  complete.kind = RecordedTransitionKind::kComplete;
  complete.run_id = state.run_id;
  complete.workflow_id = state.workflow_id;
  complete.conversation_id = state.conversation_id;
  complete.step_seq = state.last_step_seq;
  complete.node_id = state.last_node_id;
  complete.token_id = state.last_token_id;
  complete.parent_token_id = state.last_parent_token_id;
  complete.frontier = RuntimeFrontier{};
  complete.result = context_result;
  return complete;
}

}  // namespace marnivole
