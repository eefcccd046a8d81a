#include "api/application/run_application_service.h"

#include <utility>

#include "api/application/runtime_max_queue.h"
#include "api/runs/run_submission.h"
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

ApiEffectResponse RunApplicationService::submit_run(const ApiEffectRequest& request) {
  return submit_runtime_run(store(), max_queue_, request.body);
}

}  // namespace marnivole
