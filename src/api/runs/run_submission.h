// Run submission, POST /api/workflow/runs, the same over both stores.
//
// submit_runtime_run(store, max_queue, body, body_path), first answer wins
// (body_path: where the body sits within the request, before the fields a
// refusal names: "" for the route's body, "args." for the spawn syscall's):
//   1. the body as a RuntimeSubmitRun (runtime_requests.h), else 422
//      MARNIVOLE_INVALID_REQUEST with the reader's message;
//   2. workflow_id and conversation_id trimmed of Unicode white space, an
//      empty one: 422 "workflow_id and conversation_id are required";
//   3. derived, in this order: the run id (run_id trimmed when non-empty,
//      else a new random UUID), the turn node id (turn_node_id trimmed when
//      non-empty, else "wf_turn|" + run id), the lane message id ("lane|" + a
//      second random UUID), now (Unix seconds), then in the payload the
//      priority class (empty: "foreground"), the runtime kind (empty:
//      "sync") and the worker protocol;
//   3b. a text the store cannot hold (storable_run_text.h; PostgreSQL
//      only): U+0000 anywhere in the body (the answer marked for the
//      service, which names the field), or a run id or conversation id (as
//      derived, trimmed) over 1024 bytes: 422 MARNIVOLE_INVALID_REQUEST
//      naming the field; nothing is written;
//   4. the design: the "workflow_design" projection of the workflow and its
//      newest snapshot of schema version 1, read on the store handle;
//      exact_runtime_graph_plan gives the authoritative plan or none. A
//      failed read answers 500 MARNIVOLE_STORE_ERROR (counting it as "no
//      design" would admit the client's graph in place of the design's);
//   5. a plan that the body's frozen graph contradicts: 409
//      MARNIVOLE_RUNTIME_GRAPH_CONFLICT "submitted frozen runtime graph
//      differs from authoritative workflow design";
//   6. the admission payload (keys 1-18) from the plan's graph, else the
//      body's (start node: trimmed start_node_id when non-empty, else
//      "start"); op = the start node's op, "noop" without one; the workflow
//      state = the body's initial_state with the runtime entries, then
//      token_budget and time_budget_ms when given (submitted_admission_payload);
//   6b. a payload whose start the claim could never record, whether the
//      body's graph or the design's is at fault (readable_runtime_start,
//      runtime_start.h: the reader the claim uses): 422
//      MARNIVOLE_INVALID_REQUEST "run cannot be started: " followed by the
//      reducer's refusal, e.g. 'run cannot be started: cannot encode
//      recorded runtime JSON: invalid type: string "zz", expected a
//      sequence' for an initial_state with "_rt_routes": "zz"; nothing is
//      written, and a resubmission of such a body is refused the same way;
//   7. one admission transaction (SQLite: the store lock and BEGIN
//      IMMEDIATE; PostgreSQL: the advisory lock of class 73 first):
//        - the run looked up: an existing run is a resubmission, answered by
//          runtime_submit_retry_response over the 10 oldest messages of the
//          runtime lane correlated with the run id (202 idempotent, else 409
//          MARNIVOLE_RUNTIME_ADMISSION_CONFLICT); it writes nothing and
//          ignores the queue bound;
//        - otherwise the queue counted: at or above max_queue, 429
//          {admission: "rejected" for the priority class exactly "batch" or
//          "background", else "deferred"; reason "queue_full"; max_queue}
//          with nothing written;
//        - otherwise the run, its "run.created" event and its lane message
//          written (write_runtime_admission): 202 {run_id, conversation_id,
//          workflow_id, turn_node_id, status "queued", priority_class,
//          token_budget, time_budget_ms, admission "accepted",
//          lane_message_id}.
//      Looking the run up under the admission lock makes two concurrent
//      first submissions of one run id answer as a first admission and a
//      resubmission, never as a failed insert. Any store failure rolls the
//      transaction back and answers 500 MARNIVOLE_STORE_ERROR with the
//      store's display text.
//
// Thread-safety: reentrant; the stores synchronise themselves.
#ifndef MARNIVOLE_API_RUNS_RUN_SUBMISSION_H_
#define MARNIVOLE_API_RUNS_RUN_SUBMISSION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/routes/api_effect.h"
#include "store/store_operations.h"
#include "workflow/runs/runtime_admission.h"
#include "workflow/runs/runtime_graph_plan.h"
#include "workflow/runs/runtime_requests.h"

namespace marnivole {

ApiEffectResponse submit_runtime_run(DatabaseStore& store, std::uint64_t max_queue, std::string_view body,
                                     std::string_view body_path = "");

// Step 6: the payload (keys 1-18) of a read and checked submission, with the
// derived ids and the authoritative plan, if any.
RuntimeAdmissionPayload submitted_admission_payload(const RuntimeSubmitRun& request, std::string run_id,
                                                    std::string turn_node_id,
                                                    const std::optional<RuntimeGraphPlan>& plan);

// "rejected" for exactly "batch" or "background", else "deferred".
std::string_view queue_full_admission(std::string_view priority_class);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUN_SUBMISSION_H_
