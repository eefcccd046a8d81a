#include "api/server/application_service.h"

#include <utility>

#include "api/routes/router.h"
#include "api/server/http_message.h"

namespace marnivole {

ApiEffectResponse execute_call(ApplicationService& service, ApiEffectRequest request) {
  const RouteLookup lookup = call_router().find_call(request.method, target_path(request.path));
  if (lookup.outcome != RouteLookup::Outcome::kFound) return unavailable_effect(std::move(request));
  return well_formed_effect(gathered_effect(service.execute(lookup.match, std::move(request))));
}

}  // namespace marnivole
