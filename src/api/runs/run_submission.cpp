/*
 * Turns a submitted body into one queued run, or into the answer that says why it was not queued.
 * The checks, the ids, the payload, its comparison value and the records to write are all prepared
 * while no admission lock is held. One store transaction then decides between accepting, a full
 * queue and a resubmission, and its decision becomes the response only after the transaction has
 * ended. The payload ties the steps together: the records, the comparison and the accepted answer
 * are all made from it.
 */
#include "api/runs/run_submission.h"

#include <limits>
#include <utility>
#include <vector>

#include "api/routes/route_errors.h"
#include "api/runs/storable_run_text.h"
#include "contracts/random_uuid.h"
#include "json/unicode_text.h"
#include "workflow/runs/runtime_start.h"
#include "workflow/runs/runtime_submit_retry.h"

namespace marnivole {
namespace {

// Bounds what a resubmission reads while it holds the admission lock, however many messages the
// run has gathered.
constexpr std::uint64_t kRetryListingLimit = 10;
constexpr std::string_view kRunStartRefusalPrefix = "run cannot be started: ";

// What the admission transaction decided.
struct AdmissionDecision {
  // All three kinds are successful results of the transaction; a store failure travels as the
  // error of the DatabaseResult instead. Accepted is the default, so an empty AdmissionDecision
  // means the run was written.
  enum class Kind : std::uint8_t { kAccepted, kQueueFull, kResubmission };
  Kind kind = Kind::kAccepted;
  RuntimeSubmitRetry retry;  // kResubmission
};

// `text` trimmed when that leaves something, else none.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into `text`, so a copy is returned. " r1 " gives "r1", while "  " has
  // already left as none, which lets callers supply their default with value_or.
  return std::string(trimmed);
}

// Presence decides, not the number: a budget of 0 stays 0, and an absent one becomes a default
// JsonValue, so its key still appears in the accepted answer.
JsonValue optional_integer(const std::optional<std::int64_t>& value) {
  return value ? JsonValue(*value) : JsonValue();
}

// Answers from the payload rather than the request, so the client sees the trimmed ids and the
// defaults in force. The lane message id comes separately because it is new on every call and
// would make equal payloads differ.
ApiEffectResponse accepted_answer(const RuntimeAdmissionPayload& payload, std::string_view lane_message_id) {
  JsonObject body;
  body.reserve(10);
  body.insert_or_assign("run_id", JsonValue(payload.run_id));
  body.insert_or_assign("conversation_id", JsonValue(payload.conversation_id));
  body.insert_or_assign("workflow_id", JsonValue(payload.workflow_id));
  body.insert_or_assign("turn_node_id", JsonValue(payload.turn_node_id));
  body.insert_or_assign("status", JsonValue("queued"));
  body.insert_or_assign("priority_class", JsonValue(payload.priority_class));
  body.insert_or_assign("token_budget", payload.token_budget);
  body.insert_or_assign("time_budget_ms", payload.time_budget_ms);
  body.insert_or_assign("admission", JsonValue("accepted"));
  body.insert_or_assign("lane_message_id", JsonValue(lane_message_id));
  return json_effect(202, JsonValue(std::move(body)));
}

// The class is the payload's, with the default already filled in: a submission that named none is
// answered as "deferred".
ApiEffectResponse queue_full_answer(std::string_view priority_class, std::uint64_t max_queue) {
  JsonObject body;
  body.reserve(3);
  body.insert_or_assign("admission", JsonValue(queue_full_admission(priority_class)));
  body.insert_or_assign("reason", JsonValue("queue_full"));
  body.insert_or_assign("max_queue", JsonValue(max_queue));
  return json_effect(429, JsonValue(std::move(body)));
}

// The admission messages a resubmission is compared with: the run's
// correlation in the runtime lane, the 10 oldest.
store_op::ListProjectedLaneMessages retry_listing(const std::string& run_id) {
  store_op::ListProjectedLaneMessages list;
  list.filter.namespace_name = std::string(kRuntimeLaneNamespace);
  list.filter.inbox_id = std::string(kRuntimeLaneInbox);
  list.filter.correlation_id = run_id;
  list.filter.limit = kRetryListingLimit;
  // Oldest first makes the limit drop the later messages: of 12 correlated with the run, the 2
  // newest are left out and the start of its history is kept.
  list.filter.newest_first = false;
  return list;
}

// Everything that does not need the admission lock is built before it (the
// records, the comparison): every admission of the store waits while this
// holds the lock.
DatabaseResult<AdmissionDecision> admit(UnitOfWork& uow, const RuntimeAdmissionPayload& payload,
                                        const JsonValue& comparison, const RuntimeAdmissionRecords& records,
                                        std::uint64_t max_queue) {
  // Must come first. Otherwise two submissions could both find no run, or both count 999 against a
  // bound of 1000, and both write.
  if (auto locked = lock_runtime_queue_admission(uow); !locked) return std::unexpected(std::move(locked.error()));

  auto existing = uow.run(store_op::GetServerRun{.run_id = payload.run_id});
  if (!existing) return std::unexpected(std::move(existing.error()));
  // The outer result holds a failed read, the inner optional a missing run. This is settled before
  // the count, or a client repeating an accepted submission would get 429 whenever the queue is
  // full.
  if (*existing) {
    auto messages = uow.run(retry_listing(payload.run_id));
    if (!messages) return std::unexpected(std::move(messages.error()));
    return AdmissionDecision{.kind = AdmissionDecision::Kind::kResubmission,
                             .retry = runtime_submit_retry_response(**existing, *messages, comparison)};
  }

  auto queued = runtime_queue_count(uow, max_queue);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // The count does not yet include this run, hence >=: with a bound of 3, a count of 2 admits the
  // third run and a count of 3 refuses. A bound of 0 refuses every new run.
  if (*queued >= max_queue) return AdmissionDecision{.kind = AdmissionDecision::Kind::kQueueFull, .retry = {}};

  if (auto written = write_runtime_admission(uow, records); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return AdmissionDecision{};
}

}  // namespace

std::string_view queue_full_admission(std::string_view priority_class) {
  // The match is exact, so "Batch" gives "deferred". Both results are literals and stay valid
  // after the argument is gone.
  return priority_class == "batch" || priority_class == "background" ? "rejected" : "deferred";
}

// Touches no store and does not test the trimmed ids for emptiness; submit_run_refusal must have
// passed the request first.
RuntimeAdmissionPayload submitted_admission_payload(const RuntimeSubmitRun& request, std::string run_id,
                                                    std::string turn_node_id,
                                                    const std::optional<RuntimeGraphPlan>& plan) {
  RuntimeAdmissionPayload payload;
  payload.run_id = std::move(run_id);
  payload.workflow_id = std::string(trim_unicode_white_space(request.workflow_id));
  payload.conversation_id = std::string(trim_unicode_white_space(request.conversation_id));
  payload.turn_node_id = std::move(turn_node_id);
  payload.user_id = request.user_id;
  // Only an empty class takes the default. A blank such as " " is kept as given, unlike the ids,
  // which are trimmed.
  payload.priority_class = request.priority_class.empty() ? default_runtime_priority_class() : request.priority_class;
  payload.token_budget = optional_integer(request.token_budget);
  payload.time_budget_ms = optional_integer(request.time_budget_ms);
  payload.runtime_kind = request.runtime_kind.empty() ? default_runtime_kind() : request.runtime_kind;
  payload.worker_protocol = runtime_worker_protocol(payload.runtime_kind);

  // The effective graph: the design's when it is authoritative, else the
  // submission's own.
  const std::map<std::string, std::string>& node_ops = plan ? plan->node_ops : request.node_ops;
  // Either branch has to leave start_node_id and runtime_routes set, since the op lookup and the
  // state entries below read them. With a plan, the request's own graph fields are not used here.
  if (plan) {
    set_admission_graph(payload, *plan);
  } else {
    payload.join_node_ids = request.join_node_ids;
    payload.start_join_mask = request.start_join_mask;
    payload.start_node_id = trimmed_non_empty(request.start_node_id).value_or("start");
    payload.runtime_routes = request.runtime_routes;
  }
  const auto start_op = node_ops.find(payload.start_node_id);
  payload.op = start_op != node_ops.end() ? start_op->second : std::string("noop");

  payload.initial_state = request.initial_state;
  // Runs after the client's state is copied, so that the graph's routes replace a "_rt_routes" the
  // client sent. Without routes in the graph the client's table stays, and the start check in
  // submit_runtime_run judges it.
  set_runtime_state_entries(payload.initial_state, payload.runtime_routes, node_ops, payload.worker_protocol);
  // Written last, so the request field wins: a state holding token_budget 5 with a request budget
  // of 9 ends at 9. Without the request field, the 5 remains.
  if (request.token_budget) payload.initial_state.insert_or_assign("token_budget", JsonValue(*request.token_budget));
  if (request.time_budget_ms) {
    payload.initial_state.insert_or_assign("time_budget_ms", JsonValue(*request.time_budget_ms));
  }
  return payload;
}

ApiEffectResponse submit_runtime_run(DatabaseStore& store, std::uint64_t max_queue, std::string_view body,
                                     std::string_view body_path) {
  auto request = read_runtime_request<RuntimeSubmitRun>(body);
  if (!request) return invalid_request_effect(request.error());
  if (auto refusal = submit_run_refusal(*request)) return invalid_request_effect(*refusal);

  // The derived values, in their order: a generated run id is drawn before
  // the lane message id.
  std::optional<std::string> given_run_id = trimmed_non_empty(request->run_id);
  std::string run_id = given_run_id ? std::move(*given_run_id) : uuid_hyphenated(uuid_v4());
  // Checks the trimmed id because that is the one stored: 1025 letters between two spaces are
  // reported as 1025 bytes, not 1027.
  if (auto refused = unstorable_run_text(
          store.backend(), body, body_path,
          {{"run_id", run_id}, {"conversation_id", trim_unicode_white_space(request->conversation_id)}})) {
    return std::move(*refused);
  }
  // Derived from the run id, so repeating a given id "r1" yields "wf_turn|r1" again and the
  // compared payloads can match. A random value here would make them differ.
  std::string turn_node_id = trimmed_non_empty(request->turn_node_id).value_or("wf_turn|" + run_id);
  const std::string lane_message_id = "lane|" + uuid_hyphenated(uuid_v4());
  const std::int64_t now_seconds = now_ms() / 1000;

  const std::string workflow_id(trim_unicode_white_space(request->workflow_id));
  // Both design reads happen before the transaction, which keeps them out of the time the lock is
  // held. The payload follows the design as read here.
  auto projection =
      store.run(store_op::GetNamedProjection{.namespace_name = "workflow_design", .key = workflow_id});
  if (!projection) return store_error_effect(projection.error());
  // The largest version number sets no upper bound on the snapshot's version.
  auto snapshot = store.run(store_op::GetWorkflowDesignSnapshot{
      .workflow_id = workflow_id, .max_version = std::numeric_limits<std::int64_t>::max(), .schema_version = 1});
  if (!snapshot) return store_error_effect(snapshot.error());
  const std::optional<RuntimeGraphPlan> plan = exact_runtime_graph_plan(std::move(*projection), std::move(*snapshot));
  if (plan && submitted_runtime_graph_conflicts(*plan, *request)) {
    return effect_error(409, "MARNIVOLE_RUNTIME_GRAPH_CONFLICT",
                        "submitted frozen runtime graph differs from authoritative workflow design");
  }

  // The run id is moved away here; later steps must take it from the payload.
  const RuntimeAdmissionPayload payload =
      submitted_admission_payload(*request, std::move(run_id), std::move(turn_node_id), plan);
  // Serves twice: the start check reads it now, and admit compares it with the messages of an
  // existing run.
  const JsonValue comparison = record_to_value(payload);
  if (auto start = readable_runtime_start(comparison, payload.run_id); !start) {
    return invalid_request_effect(std::string(kRunStartRefusalPrefix) + start.error().display());
  }

  const RuntimeAdmissionRecords records = runtime_admission_records(payload, lane_message_id, now_seconds);
  auto decision = store.transaction(
      [&](UnitOfWork& uow) { return admit(uow, payload, comparison, records, max_queue); });
  // A failed transaction leaves here, before any 202 can be built from its decision.
  if (!decision) return store_error_effect(decision.error());
  switch (decision->kind) {
    case AdmissionDecision::Kind::kAccepted:
      return accepted_answer(payload, lane_message_id);
    case AdmissionDecision::Kind::kQueueFull:
      return queue_full_answer(payload.priority_class, max_queue);
    case AdmissionDecision::Kind::kResubmission:
      break;
  }
  // Only a resubmission gets this far, the one kind that fills `retry`. Its body is used instead
  // of accepted_answer because the lane message id drawn in this call was never written.
  if (decision->retry.outcome == RuntimeSubmitRetry::Outcome::kIdempotent) {
    return json_effect(202, decision->retry.body);
  }
  return effect_error(409, "MARNIVOLE_RUNTIME_ADMISSION_CONFLICT", runtime_admission_conflict_message(payload.run_id));
}

}  // namespace marnivole
