/*
 * Turns a design answer into the route's response: json_effect builds it from the status and the
 * body, and the answer's refused_text is then added.
 */
#include "api/design/design_effect.h"

namespace marnivole {

ApiEffectResponse design_answer_effect(const DesignAnswer& answer) {
  ApiEffectResponse effect = json_effect(answer.status, answer.body);
  // Copied separately, since json_effect is given only the status and the body.
  effect.refused_text = answer.refused_text;
  return effect;
}

ApiEffectResponse workflow_design_effect(const DesignRouteServices& services, const ApiEffectRequest& request,
                                         const DesignPath& path, DesignCapabilityCheck capability_allowed) {
  return design_answer_effect(
      workflow_design_answer(services, request.principal, path, request.body, capability_allowed));
}

}  // namespace marnivole
