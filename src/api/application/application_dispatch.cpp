/*
 * Sorts an API request into one of twenty route families by method and path, and hands it to the
 * matching member of an ApplicationRoutes object. The matchers return an optional: an engaged one
 * claims the request, and its content (an id, an operation name, a route) goes to the family as an
 * argument. The base class members below are the fallback bodies that a service overrides. The
 * dispatcher keeps no state between calls, and a request that nothing claims falls through to the
 * last line.
 */
#include "api/application/application_dispatch.h"

#include <optional>

namespace marnivole {

// Families not built yet answer as stage 21.
ApiEffectResponse ApplicationRoutes::visualization_shell_effect(const ApiEffectRequest& request, std::string_view) {
  // The request is passed on because the 501 body repeats its method and path; what the matcher
  // extracted is not needed for that, so the parameter stays unnamed.
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::document_graph_validation_effect(const ApiEffectRequest& request) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::capability_effect(const ApiEffectRequest& request, std::string_view) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::syscall_read_effect(const ApiEffectRequest& request, std::string_view) {
  return unavailable_effect(request);
}
// An override receives the operation name already trimmed and in ASCII lower case, so " Run "
// arrives as "run".
ApiEffectResponse ApplicationRoutes::syscall_effect(const ApiEffectRequest& request, const std::string&) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::designer_capabilities_effect(const ApiEffectRequest& request) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::workflow_design_effect(const ApiEffectRequest& request, const DesignPath&) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::service_read(const ApiEffectRequest& request, const ServiceRead&) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::declare_service(const ApiEffectRequest& request) {
  return unavailable_effect(request);
}
// service_trigger_route has turned away empty ids, so an override gets a non-empty one here.
ApiEffectResponse ApplicationRoutes::trigger_service(const ApiEffectRequest& request, const std::string&) {
  return unavailable_effect(request);
}
// A route without a service id stands for all services, as opposed to one named service.
ApiEffectResponse ApplicationRoutes::repair_service_projections(const ApiEffectRequest& request,
                                                                const ServiceRepairRoute&) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::set_service_enabled(const ApiEffectRequest& request,
                                                         const ServiceEnabledRoute&) {
  return unavailable_effect(request);
}
// Unlike the trigger family, an override has to cope with an empty id, since
// service_heartbeat_route lets it through.
ApiEffectResponse ApplicationRoutes::record_service_heartbeat(const ApiEffectRequest& request, const std::string&) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::replay_dead_letter(const ApiEffectRequest& request, const std::string&) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::repair_orphaned_messages(const ApiEffectRequest& request) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::claim_runtime_work(const ApiEffectRequest& request) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::apply_runtime_result(const ApiEffectRequest& request) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::submit_run(const ApiEffectRequest& request) {
  return unavailable_effect(request);
}
ApiEffectResponse ApplicationRoutes::operational_view(const ApiEffectRequest& request, std::string_view) {
  return unavailable_effect(request);
}
// The run id is non-empty, but the tail may hold empty segments, for example one after
// "/api/runs/r1/".
ApiEffectResponse ApplicationRoutes::run_route(const ApiEffectRequest& request, const RunRoute&) {
  return unavailable_effect(request);
}

namespace {

// Stage 8: the list path, or a path service_route takes (its Repair target
// reads the one service too).
std::optional<ServiceRead> service_read_of(std::string_view path) {
  // The bare list path has no "/" after "services", so service_route would refuse it; it has to be
  // recognised here.
  if (route_path(path) == kServicesPath) return ServiceRead{};
  std::optional<ServiceRoute> route = service_route(path);
  if (!route) return std::nullopt;
  // GET .../services/repair has no second segment, so it reads a service whose id is "repair", not
  // the repair of all services.
  const ServiceRead::Kind kind =
      route->target == ServiceRouteTarget::kEvents ? ServiceRead::Kind::kEvents : ServiceRead::Kind::kService;
  return ServiceRead{.kind = kind, .service_id = std::move(route->service_id)};
}

}  // namespace

// Both string views point into the request, which outlives the call, so they may be passed to a
// family but should not be kept by it after the request is gone.
ApiEffectResponse dispatch_application_request(const ApiEffectRequest& request, ApplicationRoutes& routes) {
  const std::string_view method = request.method;
  const std::string_view path = request.path;
  const std::string_view route = route_path(path);
  // For PUT or DELETE both flags are false, which leaves stages 3, 7 and 20 as the ones that can
  // still claim the request.
  const bool get = method == "GET";
  const bool post = method == "POST";

  if (get) {
    if (std::optional<std::string_view> page = visualization_page(path)) {
      return routes.visualization_shell_effect(request, *page);  // 1
    }
  }
  if (post && route == kDocumentValidationPath) return routes.document_graph_validation_effect(request);  // 2
  // No method is tested here, so the family has to look at request.method to tell a read from a
  // change.
  if (is_capability_path(route)) return routes.capability_effect(request, route);                        // 3
  if (get && is_syscall_read_path(route)) return routes.syscall_read_effect(request, route);             // 4
  if (post) {
    // POST on "/api/syscall/v1" itself has no operation segment; it fails this test and runs on to
    // the 501.
    if (std::optional<std::string> op = syscall_operation(path)) return routes.syscall_effect(request, *op);  // 5
  }
  if (get && route == kDesignerCapabilitiesPath) return routes.designer_capabilities_effect(request);  // 6
  if (std::optional<DesignPath> design = workflow_design_route(path)) {
    return routes.workflow_design_effect(request, *design);  // 7
  }
  if (get) {
    if (std::optional<ServiceRead> read = service_read_of(path)) return routes.service_read(request, *read);  // 8
  }
  if (post) {
    if (route == kServicesPath) return routes.declare_service(request);  // 9
    if (std::optional<std::string> id = service_trigger_route(path)) {
      return routes.trigger_service(request, *id);  // 10
    }
    if (std::optional<ServiceRepairRoute> repair = service_repair_route(path)) {
      return routes.repair_service_projections(request, *repair);  // 11
    }
    if (std::optional<ServiceEnabledRoute> enabled = service_enabled_route(path)) {
      return routes.set_service_enabled(request, *enabled);  // 12
    }
    // The condition asks whether the optional is engaged, not whether the string has content, so
    // ".../services//heartbeat" is claimed with the id "".
    if (std::optional<std::string> id = service_heartbeat_route(path)) {
      return routes.record_service_heartbeat(request, *id);  // 13
    }
    if (std::optional<std::string> run_id = dead_letter_replay_run_id(path)) {
      return routes.replay_dead_letter(request, *run_id);  // 14
    }
    if (route == kOrphanRepairPath) return routes.repair_orphaned_messages(request);  // 15
    // 16 and 17 compare the whole path: a query makes them no match.
    if (path == kWorkerClaimPath) return routes.claim_runtime_work(request);     // 16
    if (path == kWorkerResultsPath) return routes.apply_runtime_result(request);  // 17
    if (route == kRunSubmissionPath) return routes.submit_run(request);           // 18
  }
  if (get) {
    if (std::optional<std::string_view> view = operational_path(path)) return routes.operational_view(request, *view);  // 19
  }
  // Standing outside the method blocks lets a POST such as /api/workflow/runs/r1/cancel reach this
  // after failing stages 9 to 18.
  if (std::optional<RunRoute> run = runtime_run_route(path)) return routes.run_route(request, *run);  // 20
  return unavailable_effect(request);  // 21
}

}  // namespace marnivole
