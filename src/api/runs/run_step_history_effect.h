// The read-only inspection views of a run (GET /api/runs/{run_id}/...),
// rebuilt on every request from the run's recorded transitions
// (workflow/runs/run_step_history.h folds them into snapshots and rows).
//
// VIEWS (runtime_inspection_effect; all over the collapsed list, 200 JSON):
//   [steps]            {run_id, steps: [{node_id "wf_step|{run}|{step}",
//                      step_seq, workflow_id, workflow_node_id, op (both
//                      last_node_id), status "success"/"failure" (errors
//                      empty or not), duration_ms 0, result, event_seq,
//                      created_at_ms, transition_id}]}
//   [checkpoints]      {run_id, checkpoints: [{node_id "wf_ckpt|{run}|{step}",
//                      step_seq, workflow_id, state, event_seq,
//                      created_at_ms, status (server_status)}]}
//   [checkpoints, x]   x a signed decimal i64 (parse_decimal_i64), else 422
//                      "step_seq must be an integer"; the first snapshot of
//                      that step: {run_id, step_seq, state}
//   [replay]           query target_step_seq (query_integer, i64 minimum
//                      standing for missing: 422 "target_step_seq is required
//                      and must be an integer"); {run_id, target_step_seq,
//                      state}
// No snapshot for the step: 404 MARNIVOLE_CHECKPOINT_NOT_FOUND "No
// checkpoint for {run_id} at step {n}". The run id is echoed, never looked
// up. Any other tail is the caller's defect and answers 501 (the
// unavailable effect).
//
// Thread-safety: pure functions over the rows given.
#ifndef MARNIVOLE_API_RUNS_RUN_STEP_HISTORY_EFFECT_H_
#define MARNIVOLE_API_RUNS_RUN_STEP_HISTORY_EFFECT_H_

#include <string>
#include <string_view>
#include <vector>

#include "api/routes/api_effect.h"
#include "store/run_records.h"

namespace marnivole {

// [steps], [replay], [checkpoints], and [checkpoints, anything].
bool is_runtime_inspection_tail(const std::vector<std::string>& tail) noexcept;

ApiEffectResponse runtime_inspection_effect(const ApiEffectRequest& request, std::string_view run_id,
                                            const std::vector<std::string>& tail,
                                            const std::vector<ServerRunEvent>& events);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUN_STEP_HISTORY_EFFECT_H_
