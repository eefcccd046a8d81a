// The run admission of a taken trigger of a "workflow" service, a step of
// the trigger's transaction body: the same records as a run submission
// (api/runs/runtime_admission.h, one writer for both), with the values a
// trigger resolves from its payload and the service's target
// configuration.
//
// admit_service_trigger_run(uow, request, now_seconds, max_queue, new_uuid):
//   1. the runtime queue admission lock (PostgreSQL class 73; nothing on
//      SQLite, whose writer lock already serialises admissions);
//   2. the pending and the claimed messages of the runtime lane, each listing
//      capped at max_queue: a sum at or above max_queue is queue full
//      (nullopt), nothing written;
//   3. resolution, payload first, then target configuration, else default:
//      conversation_id (a string, "" included; else "svc:{service_id}"),
//      turn_node_id (else "wf_turn|{uuid}", a UUID drawn only then),
//      user_id (else none); initial_state = the configuration's object
//      (else {}) with the payload's object's members set over it;
//   4. the ids: the run id, then the lane message id "lane|{uuid}";
//   5. the plan: the "workflow_design" projection of the target ref and its
//      newest snapshot of schema version 1, through exact_runtime_graph_plan;
//      no plan gives start node "start", no joins, mask 0, no routes, no ops;
//   6. the payload (service_admission_payload) and its records: the run
//      "queued", its "run.created" event, the "workflow.run.execute" message
//      with expected_event_seq = that event's seq, created and available at
//      now_seconds. Answers the run id.
// A failing store call ends it with that call's error.
//
// service_admission_payload builds keys 1-18 of the lane payload from the
// resolved values and the plan: priority_class the configuration's string
// or "background"; token_budget and time_budget_ms copies of the
// configuration's members or null; runtime_kind its string or "sync"; the
// worker protocol from it; op the start node's op or null; the runtime
// entries set last in the initial state.
//
// Thread-safety: uses the unit of work it is given; the UUID source must be
// callable from the calling thread.
#ifndef MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TRIGGER_ADMISSION_H_
#define MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TRIGGER_ADMISSION_H_

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_value.h"
#include "store/store_operations.h"
#include "workflow/runs/runtime_admission.h"
#include "workflow/runs/runtime_graph_plan.h"
#include "workflow/services/service_nodes.h"

namespace marnivole {

// What the trigger hands to its admission.
struct ServiceAdmissionRequest {
  const std::string& service_id;
  const JsonObject& payload;        // the trigger payload
  const JsonObject& target_config;  // service_definition_runtime's
  const std::string& target_ref;
};

// The values resolved from the payload and the configuration (step 3);
// turn_node_id is none when a UUID has to name it.
struct ServiceRunIdentity {
  std::string conversation_id;
  std::optional<std::string> turn_node_id;
  std::optional<std::string> user_id;
  JsonObject initial_state;
};

ServiceRunIdentity service_run_identity(const ServiceAdmissionRequest& request);

RuntimeAdmissionPayload service_admission_payload(const ServiceAdmissionRequest& request, ServiceRunIdentity identity,
                                                  std::string turn_node_id, std::string run_id,
                                                  const std::optional<RuntimeGraphPlan>& plan);

// The run id, or nullopt for a full queue.
DatabaseResult<std::optional<std::string>> admit_service_trigger_run(UnitOfWork& uow,
                                                                     const ServiceAdmissionRequest& request,
                                                                     std::int64_t now_seconds, std::uint64_t max_queue,
                                                                     UuidSource new_uuid);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TRIGGER_ADMISSION_H_
