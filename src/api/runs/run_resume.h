// Resuming a suspended token of a run: the resume endpoint of both
// application services (POST .../runs/{run_id}/resume), also called by the
// "resume" syscall with a body of its own making.
//
// resume_runtime_run(store, run_id, body):
//   1. the body read as a RuntimeResumeRequest (runtime_requests.h); a body
//      that does not read answers 422 MARNIVOLE_INVALID_REQUEST with the
//      reader's message, and nothing else happens;
//   2. the store operation ResumeRecordedRuntimeToken with run_id and the
//      body's workflow_id, conversation_id, suspended_node_id,
//      suspended_token_id and client_result (turn_node_id is read and not
//      used); the store makes every check and every write, in one write
//      transaction of its own;
//   3. 200 with the RecordedTransitionResult as JSON, or on any store error
//      409 MARNIVOLE_RUNTIME_RESUME_CONFLICT with its display text.
//
// resume_recorded_runtime_token(store, ...) is step 2 alone.
//
// Thread-safety: as the store.
#ifndef MARNIVOLE_API_RUNS_RUN_RESUME_H_
#define MARNIVOLE_API_RUNS_RUN_RESUME_H_

#include <string_view>

#include "api/routes/api_effect.h"
#include "store/store_operations.h"
#include "workflow/runs/runtime_requests.h"

namespace marnivole {

ApiEffectResponse resume_runtime_run(DatabaseStore& store, std::string_view run_id, std::string_view body);

DatabaseResult<RecordedTransitionResult> resume_recorded_runtime_token(DatabaseStore& store, std::string_view run_id,
                                                                       const RuntimeResumeRequest& request);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUN_RESUME_H_
