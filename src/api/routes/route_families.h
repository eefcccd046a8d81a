// The route families: the application's handlers as the route table names
// them. Every row of the table (route_table.h) that hands its request to the
// application names one member of `RouteFamilies`; the frame calls that
// member with the row it found and the captures of the row's path template,
// so a family reads its ids from the captures and never looks at the path
// again.
//
// Thread-safety: a `RouteFamilies` implementation is called from many
// threads at once.
#ifndef MARNIVOLE_API_ROUTES_ROUTE_FAMILIES_H_
#define MARNIVOLE_API_ROUTES_ROUTE_FAMILIES_H_

#include "api/routes/api_effect.h"

namespace marnivole {

// The row found and its captures (route_table.h).
struct RouteMatch;

class RouteFamilies {
 public:
  virtual ~RouteFamilies() = default;

  // GET /viz/cytoscape, /viz/d3, /viz/go: the page shells.
  virtual ApiEffectResponse visualization_page(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // POST /api/document.validate_graph.
  virtual ApiEffectResponse document_graph_validation(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // The four capability routes.
  virtual ApiEffectResponse capability_routes(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // GET /api/syscall/v1 and /api/syscall/v1/audit.
  virtual ApiEffectResponse syscall_read(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // POST /api/syscall/v1/{op}.
  virtual ApiEffectResponse syscall_operation(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // GET /designer/capabilities.
  virtual ApiEffectResponse designer_capabilities(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // /api/workflow/design/{workflow_id}/...
  virtual ApiEffectResponse workflow_design(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // The service registry: reads, declaration, trigger, repair, enable and
  // disable, heartbeat.
  virtual ApiEffectResponse service_read(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  virtual ApiEffectResponse service_declaration(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  virtual ApiEffectResponse service_trigger(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  virtual ApiEffectResponse service_repair(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  virtual ApiEffectResponse service_enabled(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  virtual ApiEffectResponse service_heartbeat(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // POST /api/workflow/dead-letters/{run_id}/replay.
  virtual ApiEffectResponse dead_letter_replay(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // POST /api/workflow/messages/repair-orphans.
  virtual ApiEffectResponse orphan_repair(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // The worker endpoints: POST /internal/runtime/claim and /results.
  virtual ApiEffectResponse runtime_claim(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  virtual ApiEffectResponse runtime_results(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // POST /api/workflow/runs.
  virtual ApiEffectResponse run_submission(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // The eight operator views.
  virtual ApiEffectResponse operational_view(const ApiEffectRequest& request, const RouteMatch& route) = 0;
  // /api/runs/{run_id}/... and /api/workflow/runs/{run_id}/...
  virtual ApiEffectResponse run(const ApiEffectRequest& request, const RouteMatch& route) = 0;
};

// The handler a row names: a member of `RouteFamilies`, or nullptr for an
// operation no family serves (answered with `unavailable_effect`, 501).
using FamilyHandler = ApiEffectResponse (RouteFamilies::*)(const ApiEffectRequest&, const RouteMatch&);

}  // namespace marnivole

#endif  // MARNIVOLE_API_ROUTES_ROUTE_FAMILIES_H_
