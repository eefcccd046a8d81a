// The design routes over a database store: the bodies of GET graph|history,
// POST nodes|edges|undo|redo and DELETE nodes/{id}|edges/{id} under
// "/api/workflow/design/{workflow_id}/", written as one function that the
// workflow design family calls (design_effect.h) once the router has found
// the row, with the design path read from the row's captures. It takes the
// caller's principal, that design path, the raw body and the capability
// check of the request, and answers a status with a JSON body
// (design_answer.h); design_effect.h sends it with the JSON content type.
//
// Order of one request (each step's refusal is the answer):
//   1. capability: "workflow.design.inspect" for graph and history,
//      "workflow.design.write" for the changes: 403
//      "MARNIVOLE_CAPABILITY_FORBIDDEN" "Workflow design action requires {}
//      capability";
//   2. the stream read: 500 "MARNIVOLE_STORE_ERROR" with the store's text;
//   graph: the graph view (500 "MARNIVOLE_WORKFLOW_DESIGN_HISTORY_INVALID"
//      with the fold's text);
//   history: a second inspect check (403, "Inspecting workflow design
//      requires workflow.design.inspect capability"), a second stream read
//      (500), the history view (500), the projection rewritten in a
//      transaction of its own (500), then the view;
//   changes: the body (422), the designer (422/403), the history before the
//      change (500 "MARNIVOLE_WORKFLOW_DESIGN_HISTORY_INVALID"), the time of
//      the request, then run_design_change (design_change.h).
// Paths and bodies reach the store only as operation arguments.
//
// Thread-safety: DesignRouteServices may serve any number of requests at
// once when its store and its two functions may be called concurrently.
#ifndef MARNIVOLE_API_DESIGN_DESIGN_ROUTES_H_
#define MARNIVOLE_API_DESIGN_DESIGN_ROUTES_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "api/routes/api_effect.h"
#include "contracts/random_uuid.h"
#include "contracts/stable_id.h"
#include "json/json_value.h"
#include "store/function_ref.h"
#include "store/store_operations.h"
#include "workflow/design/design_answer.h"
#include "workflow/design/design_change.h"
#include "workflow/design/design_route.h"

namespace marnivole {

// What the design routes use of the application service.
struct DesignRouteServices {
  DatabaseStore* store = nullptr;
  DesignStoreRules rules;
  // The time of a request in Unix milliseconds (the service's clock).
  std::function<std::int64_t()> now_ms = marnivole::now_ms;
  // The random source of generated entity ids and event ids.
  std::function<Uuid()> new_uuid = uuid_v4;
};

// The capability check of one request: whether the caller holds the named
// capability (the design family binds the request and the service's capability
// registry; every call is one audited check).
using DesignCapabilityCheck = FunctionRef<bool(std::string_view capability)>;

DesignAnswer workflow_design_answer(const DesignRouteServices& services, const JsonValue& principal,
                                    const DesignPath& path, std::string_view body,
                                    DesignCapabilityCheck capability_allowed);

}  // namespace marnivole

#endif  // MARNIVOLE_API_DESIGN_DESIGN_ROUTES_H_
