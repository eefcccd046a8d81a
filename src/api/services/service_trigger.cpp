// The service trigger (service_routes.h): taken, held back or refused, and
// for a "workflow" service the admission of a run in the same transaction
// (service_trigger_admission.h).
#include <array>
#include <utility>

#include "api/routes/route_errors.h"
#include "api/services/service_routes.h"
#include "workflow/services/service_bodies.h"
#include "workflow/services/service_history.h"
#include "workflow/services/service_locks.h"
#include "workflow/services/service_nodes.h"
#include "workflow/services/service_transaction.h"
#include "workflow/services/service_trigger_admission.h"
#include "workflow/services/service_trigger_rules.h"

namespace marnivole {
namespace {

// Any status other than these three, even an unfamiliar one, counts as not ended and holds
// triggers back. A new final status must be added here, or a service whose last run ended with it
// would keep answering its stored row.
bool run_is_final(std::string_view status) {
  return status == "failed" || status == "succeeded" || status == "cancelled";
}

// What one trigger works with inside its transaction.
struct TriggerContext {
  // The reference members point at the caller's arguments and locals, so a TriggerContext must not
  // outlive the trigger_service_effect call that builds it.
  const std::string& service_id;
  const ServiceTriggerInput& input;
  std::uint64_t now_ms;
  std::uint64_t max_queue;
  UuidSource new_uuid;
  // Written by the body and read after the transaction has returned. Being a reference, it can be
  // set even through the const TriggerContext.
  bool& not_found;
};

// The transaction body: the row to answer, or none for a full queue.
DatabaseResult<std::optional<JsonObject>> trigger_body(UnitOfWork& uow, const TriggerContext& trigger) {
  const std::string& service_id = trigger.service_id;
  // Sets the flag before aborting, because the abort alone would look like any other failed
  // transaction and be answered with 409.
  auto not_found = [&]() -> DatabaseResult<std::optional<JsonObject>> {
    trigger.not_found = true;
    return std::unexpected(service_abort(uow, kServiceNotFound));
  };

  // Comes before every decision below, so on PostgreSQL a second trigger of the same service waits
  // and then judges the row the first one left.
  DatabaseResult<std::optional<NamedProjection>> stored = lock_and_read_service_row(uow, service_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return not_found();
  JsonObject& stored_row = (*stored)->payload;

  // A child run that has not ended holds every trigger back; the run itself
  // decides, not the row's current_child_status.
  if (const JsonValue* child = stored_row.find("current_child_run_id");
      child != nullptr && child->is_string() && !child->as_string().empty()) {
    // A run the store no longer has does not hold the trigger back. If the row names "r1", a
    // status of "running" answers the stored row, while "failed" or no run "r1" at all lets the
    // trigger go on.
    auto run = uow.run(store_op::GetServerRun{.run_id = child->as_string()});
    if (!run) return std::unexpected(std::move(run.error()));
    if (*run && !run_is_final((*run)->status)) return std::optional<JsonObject>(std::move(stored_row));
  }

  DatabaseResult<std::vector<RawEntityEvent>> events = uow.run(service_history_replay());
  if (!events) return std::unexpected(std::move(events.error()));
  // The definition is taken from the event history and not from the row, so a service with a row
  // but no definition event still ends as not found.
  const std::optional<JsonValue> definition = latest_service_definition(*events, service_id);
  if (!definition) return not_found();
  // The definition is a value of its own and the events are not used again in this body, so they
  // can be dropped before the remaining work.
  events->clear();
  const std::string& trigger_type = trigger.input.trigger_type;
  // Suppression is a success: the caller gets 200 with the unchanged row, and no event records the
  // attempt.
  if (service_trigger_is_suppressed(*definition, stored_row, trigger_type, trigger.now_ms)) {
    return std::optional<JsonObject>(std::move(stored_row));
  }
  std::expected<ServiceRuntime, std::string> runtime = service_definition_runtime(*definition);
  if (!runtime) return std::unexpected(service_abort(uow, runtime.error()));
  const std::string target_ref = service_target_ref(*definition);

  std::optional<std::string> run_id;
  // Other target kinds leave run_id empty, so they append two events below instead of three.
  if (runtime->target_kind == kWorkflowTargetKind) {
    const ServiceAdmissionRequest admission{.service_id = service_id,
                                            .payload = trigger.input.payload,
                                            .target_config = runtime->target_config,
                                            .target_ref = target_ref};
    // Admission runs before any event is appended, so a full queue can return without leaving a
    // "service.starting" behind. It takes whole seconds: 1999 ms is passed as 1.
    auto admitted = admit_service_trigger_run(uow, admission, static_cast<std::int64_t>(trigger.now_ms / 1000),
                                              trigger.max_queue, trigger.new_uuid);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    // A successful result without a run id means the queue is full; the empty optional carries
    // that out to the 429 answer.
    if (!*admitted) return std::optional<JsonObject>();
    run_id = std::move(**admitted);
  }

  // Every event of one trigger is given the same now_ms, so the order of the calls below is what
  // puts them in sequence.
  auto append_event = [&](std::string_view type, JsonObject payload) -> DatabaseResult<void> {
    const ServiceNode node =
        service_event_node(service_id, type, JsonValue(std::move(payload)), trigger.now_ms, trigger.new_uuid);
    DatabaseResult<std::int64_t> appended = append_service_node(uow, node, trigger.new_uuid);
    if (!appended) return std::unexpected(std::move(appended.error()));
    return {};
  };
  JsonObject starting;
  starting.insert_or_assign("trigger_type", JsonValue(trigger_type));
  if (auto appended = append_event("service.starting", std::move(starting)); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  if (auto appended = append_event("service.triggered", service_triggered_payload(trigger.input.payload, trigger_type));
      !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  if (run_id) {
    JsonObject spawned;
    spawned.reserve(3);
    spawned.insert_or_assign("trigger_type", JsonValue(trigger_type));
    spawned.insert_or_assign("run_id", JsonValue(*run_id));
    spawned.insert_or_assign("workflow_id", JsonValue(target_ref));
    if (auto appended = append_event("service.run_spawned", std::move(spawned)); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }

  // Must follow the appends and use the same unit of work, so that the rebuilt row includes this
  // trigger's events. A failure here fails the whole transaction, the appended events and an
  // admitted run included.
  DatabaseResult<JsonObject> row = rebuild_service_row(uow, service_id, "MARNIVOLE_SERVICE_TRIGGER_INVALID");
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<JsonObject>(std::move(*row));
}

}  // namespace

ApiEffectResponse trigger_service_effect(const ServiceRouteServices& services, const ApiEffectRequest& request,
                                         const std::string& service_id, std::uint64_t max_queue,
                                         ServiceCapabilityCheck capability_allowed) {
  static constexpr std::array<std::string_view, 1> kRequired = {"service.manage"};
  if (!capability_allowed("service.manage", kRequired)) {
    return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN", "Triggering service requires service.manage capability");
  }
  // A body that cannot be read gives 422, and one that reads well but is refused by validation
  // gives 400. Both are settled before a transaction is opened.
  std::expected<ServiceTriggerInput, std::string> input = read_service_trigger_input(request.body);
  if (!input) return effect_error(422, "MARNIVOLE_INVALID_REQUEST", input.error());
  if (std::optional<std::string_view> refusal = validate_service_trigger(*input)) {
    return effect_error(400, "MARNIVOLE_INVALID_REQUEST", *refusal);
  }
  // Read once, so suppression, admission and the events all work from the same moment.
  const auto now_ms = static_cast<std::uint64_t>(services.now_ms());
  auto new_uuid = [&] { return services.new_uuid(); };
  bool not_found = false;
  const TriggerContext trigger{.service_id = service_id,
                               .input = *input,
                               .now_ms = now_ms,
                               .max_queue = max_queue,
                               .new_uuid = new_uuid,
                               .not_found = not_found};

  DatabaseResult<std::optional<JsonObject>> outcome = services.store->transaction(
      [&](UnitOfWork& uow) -> DatabaseResult<std::optional<JsonObject>> { return trigger_body(uow, trigger); });
  // The flag is tested first because a not-found outcome is also an error and would otherwise
  // become 409. The two checks after it guarantee that outcome holds a row when it is dereferenced
  // twice below.
  if (not_found) return effect_error(404, kServiceNotFound, "Unknown service_id: " + service_id);
  if (!outcome) return conflict_effect("MARNIVOLE_SERVICE_TRIGGER_CONFLICT", outcome.error());
  if (!*outcome) return effect_error(429, "MARNIVOLE_QUEUE_FULL", "workflow runtime queue is full");
  return json_effect(200, JsonValue(std::move(**outcome)));
}

}  // namespace marnivole
