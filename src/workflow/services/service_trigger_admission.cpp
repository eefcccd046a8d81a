/*
 * Admits a run for a triggered service, or answers no run id when the queue is full. The admission
 * locks and counts the queue first, then settles the run's identity and ids, reads the target's
 * plan, builds the payload and writes it, all in one unit of work. Identity values come from the
 * trigger payload before the target configuration, while priority, budgets and runtime kind are
 * read from the configuration alone.
 */
#include "workflow/services/service_trigger_admission.h"

#include <limits>
#include <utility>

#include "json/string_member.h"

namespace marnivole {
namespace {

// The payload's text, else the configuration's, else none.
std::optional<std::string> resolved_text(const ServiceAdmissionRequest& request, std::string_view key) {
  if (const std::string* given = string_member(request.payload, key)) return *given;
  if (const std::string* configured = string_member(request.target_config, key)) return *configured;
  return std::nullopt;
}

JsonValue copied_member(const JsonObject& holder, std::string_view key) {
  const JsonValue* value = holder.find(key);
  return value != nullptr ? *value : JsonValue();
}

// Keeps two outcomes apart: a failed read is an error, while reads that yield no plan give an
// empty optional, which the payload builder accepts. The version bound is the i64 maximum, so it
// excludes no version.
DatabaseResult<std::optional<RuntimeGraphPlan>> read_plan(UnitOfWork& uow, const std::string& target_ref) {
  auto projection = uow.run(store_op::GetNamedProjection{.namespace_name = "workflow_design", .key = target_ref});
  if (!projection) return std::unexpected(std::move(projection.error()));
  auto snapshot = uow.run(store_op::GetWorkflowDesignSnapshot{
      .workflow_id = target_ref, .max_version = std::numeric_limits<std::int64_t>::max(), .schema_version = 1});
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return exact_runtime_graph_plan(std::move(*projection), std::move(*snapshot));
}

}  // namespace

ServiceRunIdentity service_run_identity(const ServiceAdmissionRequest& request) {
  ServiceRunIdentity identity;
  // With neither source set, service "s1" gets the conversation "svc:s1", so its runs share one
  // conversation.
  identity.conversation_id = resolved_text(request, "conversation_id").value_or("svc:" + request.service_id);
  identity.turn_node_id = resolved_text(request, "turn_node_id");
  identity.user_id = resolved_text(request, "user_id");
  if (const JsonValue* configured = request.target_config.find("initial_state");
      configured != nullptr && configured->is_object()) {
    identity.initial_state = configured->as_object();
  }
  if (const JsonValue* given = request.payload.find("initial_state"); given != nullptr && given->is_object()) {
    // The payload goes over the configuration key by key: {"a":1,"b":2} with {"b":3} gives a 1 and
    // b 3. Nested objects are replaced whole, and an initial_state that is not an object is
    // ignored.
    for (const auto& [key, value] : given->as_object()) identity.initial_state.insert_or_assign(key, value);
  }
  return identity;
}

// Takes the turn node id as its own argument, already settled by the caller; the optional one
// inside `identity` is not read here.
RuntimeAdmissionPayload service_admission_payload(const ServiceAdmissionRequest& request, ServiceRunIdentity identity,
                                                  std::string turn_node_id, std::string run_id,
                                                  const std::optional<RuntimeGraphPlan>& plan) {
  const JsonObject& config = request.target_config;
  RuntimeAdmissionPayload payload;
  payload.run_id = std::move(run_id);
  payload.workflow_id = request.target_ref;
  payload.conversation_id = std::move(identity.conversation_id);
  payload.turn_node_id = std::move(turn_node_id);
  payload.user_id = std::move(identity.user_id);
  const std::string* priority_class = string_member(config, "priority_class");
  payload.priority_class = priority_class != nullptr ? *priority_class : std::string("background");
  payload.token_budget = copied_member(config, "token_budget");
  payload.time_budget_ms = copied_member(config, "time_budget_ms");
  const std::string* runtime_kind = string_member(config, "runtime_kind");
  payload.runtime_kind = runtime_kind != nullptr ? *runtime_kind : std::string("sync");
  // Derived from the runtime kind, so it has to follow the default chosen above.
  payload.worker_protocol = runtime_worker_protocol(payload.runtime_kind);

  // Static, so that the reference below has an empty map to bind to when there is no plan.
  static const std::map<std::string, std::string> kNoOps;
  const std::map<std::string, std::string>& node_ops = plan ? plan->node_ops : kNoOps;
  if (plan) {
    set_admission_graph(payload, *plan);
  } else {
    payload.start_node_id = "start";
  }
  // Needs the start node settled above. Without a plan the map is empty and op keeps its initial
  // value.
  if (auto op = node_ops.find(payload.start_node_id); op != node_ops.end()) payload.op = op->second;

  payload.initial_state = std::move(identity.initial_state);
  // Works on the state already moved into the payload and reads the routes and the worker
  // protocol, so it comes after all of them are set.
  set_runtime_state_entries(payload.initial_state, payload.runtime_routes, node_ops, payload.worker_protocol);
  return payload;
}

DatabaseResult<std::optional<std::string>> admit_service_trigger_run(UnitOfWork& uow,
                                                                     const ServiceAdmissionRequest& request,
                                                                     std::int64_t now_seconds, std::uint64_t max_queue,
                                                                     UuidSource new_uuid) {
  // Locks before counting, so that the count is taken and acted on under the lock; counting first
  // would leave room for another admission in between.
  if (auto locked = lock_runtime_queue_admission(uow); !locked) return std::unexpected(std::move(locked.error()));
  auto queued = runtime_queue_count(uow, max_queue);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // A full queue is a success without a run id, not an error, and is answered before any uuid is
  // drawn. A max_queue of 0 admits nothing.
  if (*queued >= max_queue) return std::optional<std::string>();

  ServiceRunIdentity identity = service_run_identity(request);
  // Uuids are drawn in the order turn node, run, lane message; a request that names its turn node
  // draws only the last two.
  std::string turn_node_id = identity.turn_node_id ? std::move(*identity.turn_node_id)
                                                   : "wf_turn|" + uuid_hyphenated(new_uuid());
  std::string run_id = uuid_hyphenated(new_uuid());
  const std::string lane_message_id = "lane|" + uuid_hyphenated(new_uuid());

  auto plan = read_plan(uow, request.target_ref);
  if (!plan) return std::unexpected(std::move(plan.error()));
  RuntimeAdmissionPayload payload =
      service_admission_payload(request, std::move(identity), std::move(turn_node_id), std::move(run_id), *plan);
  // Copied now, because the payload is moved into the write below.
  std::string admitted = payload.run_id;
  if (auto written = write_runtime_admission(uow, std::move(payload), lane_message_id, now_seconds); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional<std::string>(std::move(admitted));
}

}  // namespace marnivole
