// The service registry families of RouteFamiliesService: each a short call of the operation in
// services/service_routes.h with the service's store and the request's
// capability check on the service's registry.
#include <span>
#include <string_view>

#include "api/application/route_families_service.h"
#include "api/routes/route_table.h"
#include "api/services/service_routes.h"

namespace marnivole {

namespace {

// Gives each handler below the store handle and a capability check bound to this request, and
// returns what `operation` answers. The handlers turn the route match into the operation's own
// arguments, so this helper knows nothing of paths or captures. The handle and the check are made
// for one call and must not be kept after it.
template <class Operation>
ApiEffectResponse with_service_routes(RouteFamiliesService& service, const ApiEffectRequest& request,
                                      Operation operation) {
  const ServiceRouteServices routes{.store = &service.store()};
  auto allowed = [&](std::string_view action, std::span<const std::string_view> required) {
    return capability_allowed(request, service.capabilities(), action, required);
  };
  return operation(routes, ServiceCapabilityCheck(allowed));
}

}  // namespace

// Reads answer GET alone (a HEAD the frame let through answers 501).
ApiEffectResponse RouteFamiliesService::service_read(const ApiEffectRequest& request, const RouteMatch& route) {
  if (request.method != "GET") return unavailable_effect(request);
  ServiceRead read;
  // Without a capture `read` keeps its default state; index 0 is read only once the count shows
  // that it exists.
  if (route.capture_count > 0) {
    read.service_id = route.capture(request, 0);
    // The suffix is tested on the matched row's path, not on the request's, so a service whose id
    // is "events" is not taken for a request for its events.
    read.kind = route.row->path.ends_with("/events") ? ServiceRead::Kind::kEvents : ServiceRead::Kind::kService;
  }
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    return service_read_effect(routes, request, read, check);
  });
}

ApiEffectResponse RouteFamiliesService::service_declaration(const ApiEffectRequest& request, const RouteMatch&) {
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    return declare_service_effect(routes, request, check);
  });
}

ApiEffectResponse RouteFamiliesService::service_trigger(const ApiEffectRequest& request, const RouteMatch& route) {
  // Index 0 is read without a count check, so a row that leads here must have a capture.
  const std::string service_id = route.capture(request, 0);
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    return trigger_service_effect(routes, request, service_id, max_queue(), check);
  });
}

// /api/workflow/services/repair repairs all; /{service_id}/repair one.
ApiEffectResponse RouteFamiliesService::service_repair(const ApiEffectRequest& request, const RouteMatch& route) {
  ServiceRepairRoute repair;
  // The id is set only from a capture; left as it was made, it stands for all services.
  if (route.capture_count > 0) repair.service_id = route.capture(request, 0);
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    return repair_service_projections_effect(routes, request, repair, check);
  });
}

ApiEffectResponse RouteFamiliesService::service_enabled(const ApiEffectRequest& request, const RouteMatch& route) {
  // The state follows from the row's ending: "/enable" gives true and an ending such as "/disable"
  // gives false, so a new row sent here would disable the service unless it ended in "/enable".
  const ServiceEnabledRoute enabled{.service_id = route.capture(request, 0),
                                    .enabled = route.row->path.ends_with("/enable")};
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    return set_service_enabled_effect(routes, request, enabled, check);
  });
}

ApiEffectResponse RouteFamiliesService::service_heartbeat(const ApiEffectRequest& request, const RouteMatch& route) {
  // As for the trigger, the row must have a capture at index 0.
  const std::string service_id = route.capture(request, 0);
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    return service_heartbeat_effect(routes, request, service_id, check);
  });
}

}  // namespace marnivole
