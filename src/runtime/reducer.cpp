/*
 * Decides whether a transition may follow a run's prior state and, if so, computes the state,
 * records and digests that result. The public reduce and check functions all go through
 * reduce_with_digest; they differ in whether the digest is handed in and whether the full answer
 * is built. That function refuses at the first failed check, then edits local copies of the state
 * and frontier and finally moves them into the output. Later steps rely on earlier ones having
 * passed, so their order matters for correctness as well as for which error is reported.
 */
#include "runtime/reducer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "runtime/runtime_digest.h"
#include "runtime/state_object.h"

namespace marnivole {
namespace {

using Kind = RecordedTransitionKind;
using Status = RecordedRunStatus;

// The new status of `kind` from the non-terminal `prior`, or nullopt when the
// lifecycle table forbids it.
std::optional<Status> next_status(Kind kind, Status prior) {
  // The prior is never terminal here, so "not running" means suspended. That is why resume can
  // simply test for the opposite of the other kinds.
  const bool running = prior == Status::kRunning;
  switch (kind) {
    case Kind::kRecordedStepSuccess:
      return running ? std::optional(Status::kRunning) : std::nullopt;
    case Kind::kSuspend:
      return running ? std::optional(Status::kSuspended) : std::nullopt;
    case Kind::kResumeResult:
      return running ? std::nullopt : std::optional(Status::kRunning);
    case Kind::kCancel:
      // Cancel and fail are legal from both running and suspended, so they ignore the prior.
      return Status::kCancelled;
    case Kind::kComplete:
      return running ? std::optional(Status::kCompleted) : std::nullopt;
    case Kind::kFail:
      return Status::kFailed;
    // A start with a prior state is refused before this function is called; the case keeps the
    // switch complete.
    case Kind::kStart:
      break;
  }
  return std::nullopt;
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  // An absent parent stays distinct from an empty one. The returned view borrows from `text`,
  // which must outlive it.
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

bool holds(const std::vector<RuntimeFrontierToken>& tokens, const RecordedRuntimeTransition& t) {
  // The empty fallbacks are not reached for step kinds, whose node and token ids have been
  // required before placement is checked.
  return RuntimeFrontier::contains_pending(tokens, t.node_id.value_or(std::string()), t.token_id.value_or(std::string()),
                                           view(t.parent_token_id));
}

// Step 18: whether the step's token is where its kind requires it.
bool token_placed(const RecordedRuntimeTransition& t, const RuntimeFrontier& prior, const RuntimeFrontier& next) {
  // `prior` shows where the token was and `next` where it ends up. When a transition brings no
  // frontier, `next` is the prior one normalized, so a suspend or resume needs its own frontier to
  // show the token's move.
  switch (t.kind) {
    case Kind::kRecordedStepSuccess:
      return holds(prior.pending, t);
    case Kind::kSuspend:
      return holds(prior.pending, t) && holds(next.suspended, t);
    case Kind::kResumeResult:
      return holds(prior.suspended, t) && !holds(next.suspended, t);
    default:
      return true;
  }
}

}  // namespace

std::expected<void, RecordedRuntimeError> require_transition_identity(const RecordedRuntimeTransition& t) {
  const bool step = is_step_kind(t.kind);
  const auto check = [&](const std::optional<std::string>& value, bool required) {
    // A present value must be non-empty; an absent one passes unless required. A cancel without
    // node_id passes, but a cancel with node_id "" is refused.
    return value ? !value->empty() : !required;
  };
  if (!check(t.node_id, step)) return std::unexpected(RecordedRuntimeError::MissingTransitionField(t.kind, "node_id"));
  if (!check(t.token_id, step)) return std::unexpected(RecordedRuntimeError::MissingTransitionField(t.kind, "token_id"));
  if (!check(t.parent_token_id, false)) {
    return std::unexpected(RecordedRuntimeError::MissingTransitionField(t.kind, "parent_token_id"));
  }
  return {};
}

namespace {

// What the caller wants of a reduction.
enum class ReductionWanted : std::uint8_t {
  kAnswer,
  // The verdict alone: the steps that cannot fail (the digests, the records
  // and the state text of the answer) are left out.
  kVerdict,
};

// known_digest: the transition's digest when the caller has it, else null.
std::expected<ReducedRecordedTransition, RecordedRuntimeError> reduce_with_digest(
    const RecordedRuntimeState* prior, const RecordedRuntimeTransition& t, std::string* known_digest,
    ReductionWanted wanted = ReductionWanted::kAnswer) {
  using Error = RecordedRuntimeError;

  // 1-5: the transition's own values.
  if (t.contract_version != kRecordedRuntimeContractVersion) {
    return std::unexpected(Error::UnsupportedContractVersion(t.contract_version, kRecordedRuntimeContractVersion));
  }
  if (t.transition_id.empty()) return std::unexpected(Error::EmptyField("transition_id"));
  if (t.run_id.empty()) return std::unexpected(Error::EmptyField("run_id"));
  if (t.workflow_id.empty()) return std::unexpected(Error::EmptyField("workflow_id"));
  if (t.conversation_id.empty()) return std::unexpected(Error::EmptyField("conversation_id"));
  if (t.expected_event_seq < 0 || t.step_seq < 0) return std::unexpected(Error::NegativeStepSequence());
  if (!t.state_update.empty() && t.update) return std::unexpected(Error::ConflictingStateUpdates());

  // 6
  std::expected<std::string, RecordedRuntimeError> digest;
  // In verdict mode `digest` keeps its default, an empty string held as a value, and is not read.
  // A digest handed in is moved from, so the caller's string is used up.
  if (wanted == ReductionWanted::kAnswer) {
    digest = known_digest != nullptr ? std::move(*known_digest) : transition_digest(t);
    if (!digest) return std::unexpected(std::move(digest.error()));
  }

  // 7
  const bool start = t.kind == Kind::kStart;
  // After these two checks `prior` is null exactly when the kind is start. The later branches for
  // other kinds dereference it without testing again.
  if (prior == nullptr && !start) return std::unexpected(Error::MissingPriorState(t.kind));
  if (prior != nullptr && start) return std::unexpected(Error::StartWithPriorState());

  // 8: a start builds its working state here; any other kind copies the
  // prior's after its checks (nothing in between reads the copy).
  JsonObject state;
  std::vector<RuntimeStaticRoute> routes;
  if (start) {
    if (t.initial_state) state = *t.initial_state;
    if (JsonValue* table = state.find("_rt_routes"); table != nullptr) {
      // `table` points into `state`, so its value is moved out before the key is removed. The
      // routes then live in static_routes and not in the state object.
      JsonValue value = std::move(*table);
      state.swap_remove("_rt_routes");
      auto read = record_from_value<std::vector<RuntimeStaticRoute>>(value);
      if (!read) return std::unexpected(Error::EncodeJson(read.error().to_string()));
      routes = std::move(*read);
    }
  }

  // This is the status of a start; any other kind replaces it from the lifecycle table below.
  Status status = Status::kRunning;
  if (prior != nullptr) {
    // 9
    if (t.run_id != prior->run_id) return std::unexpected(Error::IdentityMismatch("run_id", prior->run_id, t.run_id));
    if (t.workflow_id != prior->workflow_id) {
      return std::unexpected(Error::IdentityMismatch("workflow_id", prior->workflow_id, t.workflow_id));
    }
    if (t.conversation_id != prior->conversation_id) {
      return std::unexpected(Error::IdentityMismatch("conversation_id", prior->conversation_id, t.conversation_id));
    }
    // 10-12
    const std::string prior_status(run_status_display_name(prior->status));
    // Must come before next_status, which takes any status other than running for suspended:
    // without this check a completed run could be resumed.
    if (is_terminal_status(prior->status)) return std::unexpected(Error::TerminalStateImmutable(prior_status));
    if (t.initial_state) return std::unexpected(Error::IllegalTransition(t.kind, prior_status));
    const std::optional<Status> next = next_status(t.kind, prior->status);
    if (!next) return std::unexpected(Error::IllegalTransition(t.kind, prior_status));
    status = *next;
    // 13
    const std::int64_t current = prior->last_step_seq;
    // With the last step at 3, a recorded step at 3 is refused but one at 4 or 9 passes, since
    // gaps are allowed. A cancel may reuse 3 but not go back to 2.
    if (t.step_seq < current) return std::unexpected(Error::StepSequenceRegresses(current, t.step_seq));
    if (t.step_seq == current && is_step_kind(t.kind)) {
      return std::unexpected(Error::StepSequenceMustAdvance(current, t.step_seq));
    }
  }

  // 14
  if (auto identity = require_transition_identity(t); !identity) return std::unexpected(std::move(identity.error()));

  if (prior != nullptr) {
    // Copied late, so the refusals above cost no copy. The updates below change this copy and
    // leave the prior as it was.
    state = prior->state;
    routes = prior->static_routes;
  }

  // 15
  if (auto applied = apply_state_updates(state, t); !applied) return std::unexpected(std::move(applied.error()));

  // 16
  RuntimeFrontier frontier;
  // A kind that is not a step and brings no frontier gets an empty one, not the prior's. A cancel
  // without a frontier therefore drops the prior's tokens and passes the unfinished-work check,
  // which looks at the new frontier.
  if (t.frontier) {
    auto normalized = RuntimeFrontier::normalize(*t.frontier);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    frontier = std::move(*normalized);
  } else if (is_step_kind(t.kind)) {
    auto normalized = RuntimeFrontier::normalize(prior->frontier);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    frontier = std::move(*normalized);
  }

  // 17
  if (is_terminal_kind(t.kind) && frontier.has_unfinished_work()) {
    return std::unexpected(Error::TerminalWithUnfinishedWork());
  }

  // 18
  if (is_step_kind(t.kind) && !token_placed(t, prior->frontier, frontier)) {
    return std::unexpected(Error::TokenNotInFrontier());
  }

  // 19
  std::optional<std::string> wait_reason;
  std::optional<JsonValue> resume_payload;
  switch (t.kind) {
    case Kind::kStart:
      break;
    case Kind::kSuspend:
      wait_reason = t.wait_reason;
      resume_payload = t.resume_payload;
      break;
    case Kind::kResumeResult:
      resume_payload = t.resume_payload;
      break;
    default:
      // A run suspended with a wait reason and then cancelled keeps that reason. A resume clears
      // it, because its case leaves wait_reason unset.
      wait_reason = prior->wait_reason;
      resume_payload = prior->resume_payload;
      break;
  }

  // 20
  if (auto checkpointed = checkpoint_state(state, frontier, wait_reason); !checkpointed) {
    return std::unexpected(std::move(checkpointed.error()));
  }
  // The blank result only signals success; check_start_transition discards it.
  if (wanted == ReductionWanted::kVerdict) return ReducedRecordedTransition{};

  // 21
  ReducedRecordedTransition out;
  // `next` refers to the state inside `out`, so filling it fills the answer.
  RecordedRuntimeState& next = out.state;
  next.contract_version = kRecordedRuntimeContractVersion;
  next.run_id = t.run_id;
  next.workflow_id = t.workflow_id;
  next.conversation_id = t.conversation_id;
  next.user_turn_node_id = start ? t.user_turn_node_id : prior->user_turn_node_id;
  next.status = status;
  // A start leaves -1 whatever its own step_seq, so the first step may be number 0. The records
  // below still carry the transition's step_seq.
  next.last_step_seq = start ? -1 : t.step_seq;
  next.state = std::move(state);
  next.frontier = std::move(frontier);
  next.static_routes = std::move(routes);
  next.wait_reason = std::move(wait_reason);
  next.resume_payload = std::move(resume_payload);
  // Copied even when absent, so a cancel without ids clears those of the last step.
  next.last_node_id = t.node_id;
  next.last_token_id = t.token_id;
  next.last_parent_token_id = t.parent_token_id;

  // 22
  out.checkpoint = checkpoint_record(t.run_id, t.workflow_id, t.conversation_id, t.step_seq);
  out.run_status = run_status_record(t.run_id, t.workflow_id, t.conversation_id, status, t.step_seq);

  // 23, 24: the state object is canonicalised once, for state_json and
  // inside the state digest.
  {
    // The block ends the writer's life before state_json is read. `state` has been moved from by
    // now, so the text is taken from next.state.
    CanonicalWriter writer(out.state_json, /*ensure_ascii=*/false);
    writer.write(next.state);
  }
  // `next` must be complete here, as a field set later would not be covered by the digest. This is
  // the last step that can refuse.
  auto new_digest = state_digest(next, out.state_json);
  if (!new_digest) return std::unexpected(std::move(new_digest.error()));

  out.contract_version = kRecordedRuntimeContractVersion;
  out.transition_id = t.transition_id;
  // A full answer always has a digest by this point: its failure returned early, and verdicts have
  // already left.
  out.transition_digest = std::move(*digest);
  out.state_digest = std::move(*new_digest);
  out.checkpoint_schema_version = kCheckpointSchemaVersion;
  out.server_status = std::string(server_status_word(status));
  out.result = t.result;
  out.errors = t.errors;
  return out;
}

}  // namespace

std::expected<void, RecordedRuntimeError> check_start_transition(const RecordedRuntimeTransition& start) {
  // With no prior, any kind but start is refused with MissingPriorState once its own values pass.
  auto reduced = reduce_with_digest(nullptr, start, nullptr, ReductionWanted::kVerdict);
  if (!reduced) return std::unexpected(std::move(reduced.error()));
  return {};
}

std::expected<ReducedRecordedTransition, RecordedRuntimeError> reduce_recorded_transition(
    const RecordedRuntimeState* prior, const RecordedRuntimeTransition& transition) {
  return reduce_with_digest(prior, transition, nullptr);
}

std::expected<ReducedRecordedTransition, RecordedRuntimeError> reduce_recorded_transition(
    const RecordedRuntimeState* prior, const RecordedRuntimeTransition& transition, std::string digest) {
  // The pointer is to this function's own by-value parameter, which lives through the call and may
  // be moved from.
  return reduce_with_digest(prior, transition, &digest);
}

}  // namespace marnivole
