/*
 * Answers application requests by letting the dispatcher pick a route family and call back into
 * this object, whose overrides hand the request to free functions together with the service's
 * store, queue bound or capability registry. `execute` is the entry, and on PostgreSQL it passes
 * the finished answer through one more step before returning it. The store is reached through the
 * virtual `store()`, so the same bodies serve both backends. The syscall and orphan repair
 * families also pass a callback, through which the called function reaches the run operations and
 * the backend's own repair.
 */
#include "api/application/run_application_service.h"

#include <string>
#include <utility>

#include "api/application/nul_text_refusal.h"
#include "api/application/runtime_max_queue.h"
#include "api/capabilities/capability_effect.h"
#include "api/design/design_effect.h"
#include "api/design/designer_capabilities.h"
#include "api/design/document_graph_validation.h"
#include "api/operations/dead_letter_replay.h"
#include "api/operations/operational_views.h"
#include "api/operations/orphan_repair.h"
#include "api/runs/run_resume.h"
#include "api/runs/run_routes.h"
#include "api/runs/run_submission.h"
#include "api/runs/runtime_claim.h"
#include "api/runs/runtime_results.h"
#include "api/syscall/syscall_audit.h"
#include "api/syscall/syscall_effect.h"
#include "api/viz/visualization_shell.h"

namespace marnivole {
namespace {

// The design family's check: one audited decision on the one capability it
// names, recorded under that name as the action.
auto single_capability_check(const ApiEffectRequest& request, CapabilityRegistry& registry) {
  // The closure keeps references, so it must not outlive the request or the registry; both users
  // below build it as an argument of the call that consumes it. The one name is passed twice, as
  // the action and as the sole entry of the required list.
  return [&request, &registry](std::string_view capability) {
    return capability_allowed(request, registry, capability, {capability});
  };
}

}  // namespace

RunApplicationService::RunApplicationService() : max_queue_(runtime_max_queue()) {}

ApiEffectResponse RunApplicationService::execute(ApiEffectRequest request) {
  // The request is passed without a move because `refuse_nul_text` still needs it once the
  // dispatcher has answered.
  ApiEffectResponse answer = dispatch_application_request(request, *this);
  if (store().backend() == DatabaseBackend::kPostgres) return refuse_nul_text(request, std::move(answer));
  return answer;
}

ApiEffectResponse RunApplicationService::visualization_shell_effect(const ApiEffectRequest& request,
                                                                    std::string_view page) {
  return visualization_page_answer(page, request.path);
}

ApiEffectResponse RunApplicationService::submit_run(const ApiEffectRequest& request) {
  return submit_runtime_run(store(), max_queue_, request.body);
}

ApiEffectResponse RunApplicationService::capability_effect(const ApiEffectRequest& request, std::string_view) {
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function. An empty optional becomes the 501 of `unavailable_effect`.
  std::optional<ApiEffectResponse> answer = marnivole::capability_effect(request, capabilities_);
  return answer ? std::move(*answer) : unavailable_effect(request);
}

ApiEffectResponse RunApplicationService::syscall_read_effect(const ApiEffectRequest& request, std::string_view) {
  std::optional<ApiEffectResponse> answer = marnivole::syscall_read_effect(request, capabilities_);
  return answer ? std::move(*answer) : unavailable_effect(request);
}

// The run operations of the syscalls: the operations of the run families
// (submission, cancel, resume, the inspection views) on this service's store.
ApiEffectResponse RunApplicationService::syscall_effect(const ApiEffectRequest& request, const std::string& op) {
  return marnivole::syscall_effect(request, op, capabilities_, [&](const SyscallRunCall& call) {
    switch (call.kind) {
      case SyscallRunCall::Kind::kSpawn:
        // Spawn passes the same `max_queue_` as `submit_run`, so both ways of submitting a run are
        // held to one bound.
        return submit_runtime_run(store(), max_queue_, call.body);
      case SyscallRunCall::Kind::kTerminate:
        return run_cancel_effect(store(), call.run_id);
      case SyscallRunCall::Kind::kResume:
        return resume_runtime_run(store(), call.run_id, call.body);
      case SyscallRunCall::Kind::kCheckpoint:
        // The step number becomes a decimal path segment: a `step_seq` of 7 asks for the segments
        // "checkpoints" and "7".
        return run_inspection_read_effect(store(), request, call.run_id,
                                          {"checkpoints", std::to_string(call.step_seq)}, kSyscallCheckpointEventLimit);
    }
    // Reached only by a kind outside the cases above, so a new kind without a case of its own
    // answers 501.
    return unavailable_effect(request);
  });
}

ApiEffectResponse RunApplicationService::document_graph_validation_effect(const ApiEffectRequest& request) {
  return document_graph_validation_answer(request);
}

ApiEffectResponse RunApplicationService::run_route(const ApiEffectRequest& request, const RunRoute& run) {
  return run_route_effect(store(), request, run);
}

ApiEffectResponse RunApplicationService::designer_capabilities_effect(const ApiEffectRequest& request) {
  return designer_capabilities_answer(request, single_capability_check(request, capabilities_));
}

ApiEffectResponse RunApplicationService::workflow_design_effect(const ApiEffectRequest& request,
                                                                const DesignPath& design) {
  // Holds the store's address and picks the rules by backend on each call, so the design code need
  // not ask which store it has.
  const DesignRouteServices services{.store = &store(), .rules = design_store_rules(store().backend())};
  return marnivole::workflow_design_effect(services, request, design,
                                           single_capability_check(request, capabilities_));
}

ApiEffectResponse RunApplicationService::replay_dead_letter(const ApiEffectRequest& request,
                                                            const std::string& run_id) {
  return replay_dead_letter_effect(store(), capabilities_, request, run_id);
}

ApiEffectResponse RunApplicationService::repair_orphaned_messages(const ApiEffectRequest& request) {
  // The callback leads to the virtual repair of the derived class, which keeps the write
  // transaction's backend form out of the shared function.
  return repair_orphaned_messages_effect(
      capabilities_, request,
      [&](std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) {
        return repair_orphaned_lane_claims(namespace_name, inbox_id, limit);
      });
}

ApiEffectResponse RunApplicationService::operational_view(const ApiEffectRequest& request, std::string_view view) {
  return operational_view_effect(store(), request, view);
}

ApiEffectResponse RunApplicationService::claim_runtime_work(const ApiEffectRequest& request) {
  return runtime_claim_effect(store(), request);
}

ApiEffectResponse RunApplicationService::apply_runtime_result(const ApiEffectRequest& request) {
  return runtime_result_effect(store(), request);
}

}  // namespace marnivole
