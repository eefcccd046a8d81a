// The dispatcher of the two database application services: a fixed order of
// route families, the first that claims a request answering it, 501
// (`unavailable_effect`) when none does.
//
//  stage  method  route path (the path before "?", unless said otherwise)      family
//   1     GET     /viz/cytoscape, /viz/d3, /viz/go                             visualization_shell_effect
//   2     POST    /api/document.validate_graph                                 document_graph_validation_effect
//   3     any     /api/workflow/capabilities, /visibility,
//                 /capabilities/approve, /capabilities/revoke                  capability_effect
//   4     GET     /api/syscall/v1, /api/syscall/v1/audit                       syscall_read_effect
//   5     POST    /api/syscall/v1/{op}                                         syscall_effect
//   6     GET     /designer/capabilities                                       designer_capabilities_effect
//   7     any     /api/workflow/design/{workflow_id}/...                       workflow_design_effect
//   8     GET     /api/workflow/services, .../{id}, .../{id}/events,
//                 .../{id}/repair (read as the one service)                    service_read
//   9     POST    /api/workflow/services                                       declare_service
//  10     POST    /api/workflow/services/{id}/trigger                          trigger_service
//  11     POST    /api/workflow/services/repair, .../{id}/repair               repair_service_projections
//  12     POST    /api/workflow/services/{id}/enable|disable                   set_service_enabled
//  13     POST    /api/workflow/services/{id}/heartbeat (id may be empty)      record_service_heartbeat
//  14     POST    /api/workflow/dead-letters/{run_id}/replay                   replay_dead_letter
//  15     POST    /api/workflow/messages/repair-orphans                        repair_orphaned_messages
//  16     POST    the whole path exactly /internal/runtime/claim               claim_runtime_work
//  17     POST    the whole path exactly /internal/runtime/results             apply_runtime_result
//  18     POST    /api/workflow/runs                                           submit_run
//  19     GET     the eight operator views                                     operational_view
//  20     any     /api/runs/{run_id}[/...], /api/workflow/runs/{run_id}[/...]  run_route
//  21     -       everything else                                              unavailable_effect (501)
//
// Methods are compared exactly ("get" is no GET). The path matchers are in
// application_routes.h.
//
// ApplicationRoutes holds one member per family. Each answers the request
// it is handed (it never declines: the dispatcher has matched already) and
// by default answers 501 as stage 21 does, so a family not built yet keeps
// its place in the order; a service overrides the families it serves.
//
// Thread-safety: the dispatcher is a pure function of the request apart from
// what the families do; an ApplicationRoutes implementation is called from
// many threads at once.
#ifndef MARNIVOLE_API_APPLICATION_APPLICATION_DISPATCH_H_
#define MARNIVOLE_API_APPLICATION_APPLICATION_DISPATCH_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "api/api_effect.h"
#include "api/application/application_routes.h"
#include "api/design/design_route.h"

namespace marnivole {

// What stage 8 reads: the list (no id), one service, or its events.
struct ServiceRead {
  enum class Kind : std::uint8_t { kList, kService, kEvents };
  Kind kind = Kind::kList;
  std::string service_id;  // empty for kList

  friend bool operator==(const ServiceRead&, const ServiceRead&) = default;
};

class ApplicationRoutes {
 public:
  virtual ~ApplicationRoutes() = default;

  virtual ApiEffectResponse visualization_shell_effect(const ApiEffectRequest& request, std::string_view page);
  virtual ApiEffectResponse document_graph_validation_effect(const ApiEffectRequest& request);
  virtual ApiEffectResponse capability_effect(const ApiEffectRequest& request, std::string_view route);
  virtual ApiEffectResponse syscall_read_effect(const ApiEffectRequest& request, std::string_view route);
  virtual ApiEffectResponse syscall_effect(const ApiEffectRequest& request, const std::string& op);
  virtual ApiEffectResponse designer_capabilities_effect(const ApiEffectRequest& request);
  virtual ApiEffectResponse workflow_design_effect(const ApiEffectRequest& request, const DesignPath& design);
  virtual ApiEffectResponse service_read(const ApiEffectRequest& request, const ServiceRead& read);
  virtual ApiEffectResponse declare_service(const ApiEffectRequest& request);
  virtual ApiEffectResponse trigger_service(const ApiEffectRequest& request, const std::string& service_id);
  virtual ApiEffectResponse repair_service_projections(const ApiEffectRequest& request,
                                                       const ServiceRepairRoute& repair);
  virtual ApiEffectResponse set_service_enabled(const ApiEffectRequest& request, const ServiceEnabledRoute& route);
  virtual ApiEffectResponse record_service_heartbeat(const ApiEffectRequest& request, const std::string& service_id);
  virtual ApiEffectResponse replay_dead_letter(const ApiEffectRequest& request, const std::string& run_id);
  virtual ApiEffectResponse repair_orphaned_messages(const ApiEffectRequest& request);
  virtual ApiEffectResponse claim_runtime_work(const ApiEffectRequest& request);
  virtual ApiEffectResponse apply_runtime_result(const ApiEffectRequest& request);
  virtual ApiEffectResponse submit_run(const ApiEffectRequest& request);
  virtual ApiEffectResponse operational_view(const ApiEffectRequest& request, std::string_view view);
  virtual ApiEffectResponse run_route(const ApiEffectRequest& request, const RunRoute& run);
};

// Stages 1-21 above, in order.
ApiEffectResponse dispatch_application_request(const ApiEffectRequest& request, ApplicationRoutes& routes);

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_APPLICATION_DISPATCH_H_
