// The service registry families of RunApplicationService (stages 8 to 13
// of the dispatcher): each a short call of the operation in
// services/service_routes.h with the service's store and the request's
// capability check on the service's registry.
#include <span>
#include <string_view>

#include "api/application/run_application_service.h"
#include "api/services/service_routes.h"

namespace marnivole {

namespace {

// Builds the two things the service operations share, the store handle and the capability check,
// then runs `operation` at once and returns its answer. Both live on this frame, and the check
// leads back to `request` and `service` by reference, so an operation must not keep either beyond
// its return.
template <class Operation>
ApiEffectResponse with_service_routes(RunApplicationService& service, const ApiEffectRequest& request,
                                      Operation operation) {
  const ServiceRouteServices routes{.store = &service.store()};
  auto allowed = [&](std::string_view action, std::span<const std::string_view> required) {
    // The operation chooses `action` and `required`; this helper only adds whose request it is and
    // which registry decides.
    return capability_allowed(request, service.capabilities(), action, required);
  };
  // `allowed` is a named local, so it lives until `operation` has returned, even if the check
  // object only refers to it.
  return operation(routes, ServiceCapabilityCheck(allowed));
}

}  // namespace

ApiEffectResponse RunApplicationService::service_read(const ApiEffectRequest& request, const ServiceRead& read) {
  // Capturing by reference is enough because the lambda is called before `with_service_routes`
  // returns, while `request` and `read` are still alive.
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    return service_read_effect(routes, request, read, check);
  });
}

ApiEffectResponse RunApplicationService::declare_service(const ApiEffectRequest& request) {
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    return declare_service_effect(routes, request, check);
  });
}

ApiEffectResponse RunApplicationService::trigger_service(const ApiEffectRequest& request,
                                                         const std::string& service_id) {
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    // The one operation here that also takes the queue bound, the same value that limits
    // `submit_run`.
    return trigger_service_effect(routes, request, service_id, max_queue(), check);
  });
}

ApiEffectResponse RunApplicationService::repair_service_projections(const ApiEffectRequest& request,
                                                                    const ServiceRepairRoute& repair) {
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    return repair_service_projections_effect(routes, request, repair, check);
  });
}

ApiEffectResponse RunApplicationService::set_service_enabled(const ApiEffectRequest& request,
                                                             const ServiceEnabledRoute& route) {
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    // `route` carries both the service id and the wanted state, so enabling and disabling share
    // this one path.
    return set_service_enabled_effect(routes, request, route, check);
  });
}

ApiEffectResponse RunApplicationService::record_service_heartbeat(const ApiEffectRequest& request,
                                                                  const std::string& service_id) {
  return with_service_routes(*this, request, [&](const ServiceRouteServices& routes, ServiceCapabilityCheck check) {
    return service_heartbeat_effect(routes, request, service_id, check);
  });
}

}  // namespace marnivole
