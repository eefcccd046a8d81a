#include "api/application/run_application_service.h"

#include <utility>

#include "api/application/runtime_max_queue.h"
#include "api/viz/visualization_shell.h"

namespace marnivole {

RunApplicationService::RunApplicationService() : max_queue_(runtime_max_queue()) {}

ApiEffectResponse RunApplicationService::execute(ApiEffectRequest request) {
  return dispatch_application_request(request, *this);
}

ApiEffectResponse RunApplicationService::visualization_shell_effect(const ApiEffectRequest& request,
                                                                    std::string_view page) {
  return visualization_page_answer(page, request.path);
}

}  // namespace marnivole
