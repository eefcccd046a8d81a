// The design route family as the application service calls it:
// workflow_design_effect answers one request on a row of the workflow design
// family, for the design path read from the row's captures, by
// workflow_design_answer
// (design_routes.h) over the request's principal and body, sent as JSON
// (`json_effect`: the answer's status, the compact body). The method is not
// looked at: the route table enforces it.
//
// The caller supplies the capability check of the request (its service's
// capability registry: one audited check per call).
//
// Thread-safety: as workflow_design_answer.
#ifndef MARNIVOLE_API_DESIGN_DESIGN_EFFECT_H_
#define MARNIVOLE_API_DESIGN_DESIGN_EFFECT_H_

#include "api/design/design_routes.h"
#include "api/routes/api_effect.h"
#include "workflow/design/design_route.h"

namespace marnivole {

ApiEffectResponse design_answer_effect(const DesignAnswer& answer);

ApiEffectResponse workflow_design_effect(const DesignRouteServices& services, const ApiEffectRequest& request,
                                         const DesignPath& path, DesignCapabilityCheck capability_allowed);

}  // namespace marnivole

#endif  // MARNIVOLE_API_DESIGN_DESIGN_EFFECT_H_
