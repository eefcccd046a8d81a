// Declare: a new definition version and its lifecycle events, then the
// service's row rebuilt from the whole log (service_routes.h).
#include <array>
#include <utility>

#include "api/routes/route_errors.h"
#include "api/services/service_routes.h"
#include "workflow/services/service_bodies.h"
#include "workflow/services/service_locks.h"
#include "workflow/services/service_nodes.h"
#include "workflow/services/service_transaction.h"

namespace marnivole {

// Answers a declare request by appending to the service log and folding that log back into the
// service's row. The capability, the body's shape and its values are checked in that order before
// the transaction opens, so a refusal writes nothing. Inside the transaction the service's lock
// comes first, then the definition, its lifecycle events and the rebuild, which has to see the new
// nodes. An error at one of these steps leaves the lambda as unexpected and becomes a 409.
ApiEffectResponse declare_service_effect(const ServiceRouteServices& services, const ApiEffectRequest& request,
                                         ServiceCapabilityCheck capability_allowed) {
  static constexpr std::array<std::string_view, 1> kRequired = {"service.manage"};
  if (!capability_allowed("service.manage", kRequired)) {
    return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN", "Declaring service requires service.manage capability");
  }
  std::expected<ServiceDeclareInput, std::string> declaration = read_service_declare_input(request.body);
  if (!declaration) return effect_error(422, "MARNIVOLE_INVALID_REQUEST", declaration.error());
  if (std::optional<std::string_view> refusal = validate_service_declare(*declaration)) {
    return effect_error(422, "MARNIVOLE_INVALID_REQUEST", *refusal);
  }
  // One reading for all the nodes, so the definition and its events carry the same time.
  const auto now_ms = static_cast<std::uint64_t>(services.now_ms());
  const std::string service_id = declaration->service_id;
  auto new_uuid = [&] { return services.new_uuid(); };

  DatabaseResult<JsonObject> row = services.store->transaction([&](UnitOfWork& uow) -> DatabaseResult<JsonObject> {
    if (auto locked = lock_service_row(uow, service_id); !locked) return std::unexpected(std::move(locked.error()));
    const ServiceNode definition = service_definition_node(*declaration, now_ms, new_uuid);
    if (auto seq = append_service_node(uow, definition, new_uuid); !seq) return std::unexpected(std::move(seq.error()));

    JsonObject flags;
    flags.insert_or_assign("enabled", declaration->enabled);
    flags.insert_or_assign("autostart", declaration->autostart);
    // The flag picks the event: true gives service.enabled, false service.stopped, with both flags
    // in the payload either way.
    const ServiceNode lifecycle =
        service_event_node(service_id, declaration->enabled ? "service.enabled" : "service.stopped",
                           JsonValue(std::move(flags)), now_ms, new_uuid);
    if (auto seq = append_service_node(uow, lifecycle, new_uuid); !seq) return std::unexpected(std::move(seq.error()));

    // An enabled service starts out degraded until a heartbeat reports it healthy, so an enabled
    // declaration appends three nodes and a disabled one two.
    if (declaration->enabled) {
      JsonObject health;
      health.insert_or_assign("health_status", "degraded");
      const ServiceNode degraded =
          service_event_node(service_id, "service.degraded", JsonValue(std::move(health)), now_ms, new_uuid);
      if (auto seq = append_service_node(uow, degraded, new_uuid); !seq) {
        return std::unexpected(std::move(seq.error()));
      }
    }
    // Last and in the same transaction: a fold that fails takes the appended nodes back with it.
    return rebuild_service_row(uow, service_id, "MARNIVOLE_SERVICE_DECLARATION_INVALID");
  });
  if (!row) return conflict_effect("MARNIVOLE_SERVICE_DECLARATION_CONFLICT", row.error());
  return json_effect(200, JsonValue(std::move(*row)));
}

}  // namespace marnivole
