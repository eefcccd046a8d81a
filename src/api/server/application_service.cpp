/*
 * Runs a call on a service in-process; both entry points share one route lookup and differ only in
 * gathering the body.
 */
#include "api/server/application_service.h"

#include <utility>

#include "api/routes/router.h"
#include "api/server/http_message.h"

namespace marnivole {

namespace {

ApiEffectResponse executed(ApplicationService& service, ApiEffectRequest request) {
  const RouteLookup lookup = call_router().find_call(request.method, target_path(request.path));
  if (lookup.outcome != RouteLookup::Outcome::kFound) return unavailable_effect(std::move(request));
  // This blocks the caller's own thread, whatever executes_on_io_thread says, and an exception
  // passes through to that caller.
  return service.execute(lookup.match, std::move(request));
}

}  // namespace

ApiEffectResponse execute_call(ApplicationService& service, ApiEffectRequest request) {
  // Gathering comes first, so well_formed_effect works on the gathered body.
  return well_formed_effect(gathered_effect(executed(service, std::move(request))));
}

ApiEffectResponse execute_call_produced(ApplicationService& service, ApiEffectRequest request) {
  return well_formed_effect(executed(service, std::move(request)));
}

}  // namespace marnivole
