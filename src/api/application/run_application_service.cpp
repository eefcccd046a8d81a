#include "api/application/run_application_service.h"

#include <utility>

#include "api/application/runtime_max_queue.h"

namespace marnivole {

RunApplicationService::RunApplicationService() : max_queue_(runtime_max_queue()) {}

ApiEffectResponse RunApplicationService::execute(ApiEffectRequest request) {
  return dispatch_application_request(request, *this);
}

}  // namespace marnivole
