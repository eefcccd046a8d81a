/*
 * Passes a resume request through in one direction: body text to typed request, request to a
 * single store operation, and the store's result or error to an HTTP effect. No state is kept here
 * between calls.
 */
#include "api/runs/run_resume.h"

#include <optional>
#include <string>
#include <utility>

#include "api/routes/route_errors.h"

namespace marnivole {

DatabaseResult<RecordedTransitionResult> resume_recorded_runtime_token(DatabaseStore& store, std::string_view run_id,
                                                                       const RuntimeResumeRequest& request) {
  // The request is only read, so the caller can still use it afterwards; its two suspended_* ids
  // go in under the shorter names node_id and token_id.
  return store.run(store_op::ResumeRecordedRuntimeToken{.run_id = std::string(run_id),
                                                        .workflow_id = request.workflow_id,
                                                        .conversation_id = request.conversation_id,
                                                        .node_id = request.suspended_node_id,
                                                        .token_id = request.suspended_token_id,
                                                        .resume_payload = request.client_result});
}

ApiEffectResponse resume_runtime_run(DatabaseStore& store, std::string_view run_id, std::string_view body) {
  auto request = read_runtime_request<RuntimeResumeRequest>(body);
  // Must come before `*request` is dereferenced: an empty body, for example, ends here as a 422.
  if (!request) return invalid_request_effect(request.error());
  auto result = resume_recorded_runtime_token(store, run_id, *request);
  // Repeating a resume that succeeded also lands here: the first call answers 200, the same body
  // again 409.
  if (!result) return conflict_effect("MARNIVOLE_RUNTIME_RESUME_CONFLICT", result.error());
  return json_effect(200, transition_result_json_value(*result));
}

}  // namespace marnivole
