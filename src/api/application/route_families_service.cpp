/*
 * Carries a matched route to the operation that answers it, for both database backends. execute
 * calls the handler through the member pointer in the route's row, then passes the answer through
 * the check for unstorable text. The handlers are thin: they take captures and tails out of the
 * route, add what the service holds (store, capability registry, queue and lease bounds) and call
 * a free function. They reach the database through the virtual store() and
 * repair_orphaned_lane_claims, so no handler branches on the backend. Requests that a family does
 * not take get the same 501 as a route without a family.
 */
#include "api/application/route_families_service.h"

#include <string>
#include <utility>
#include <vector>

#include "api/application/runtime_max_lease.h"
#include "api/application/runtime_max_queue.h"
#include "api/application/unstorable_text_refusal.h"
#include "api/capabilities/capability_effect.h"
#include "api/design/design_effect.h"
#include "api/design/designer_capabilities.h"
#include "api/design/document_graph_validation.h"
#include "api/operations/dead_letter_replay.h"
#include "api/operations/operational_views.h"
#include "api/operations/orphan_repair.h"
#include "api/routes/route_table.h"
#include "api/runs/run_resume.h"
#include "api/runs/run_routes.h"
#include "api/runs/run_submission.h"
#include "api/runs/runtime_claim.h"
#include "api/runs/runtime_results.h"
#include "api/syscall/syscall_audit.h"
#include "api/syscall/syscall_effect.h"
#include "api/viz/visualization_shell.h"
#include "json/unicode_text.h"

namespace marnivole {
namespace {

// The design family's check: one audited decision on the one capability it
// names, recorded under that name as the action.
auto single_capability_check(const ApiEffectRequest& request, CapabilityRegistry& registry) {
  // Both captures are references, so the callable must not outlive the request or the registry;
  // the handlers here use it only within their own call.
  return [&request, &registry](std::string_view capability) {
    return capability_allowed(request, registry, capability, {capability});
  };
}

bool is_get(const ApiEffectRequest& request) { return request.method == "GET"; }

// The design route a row of /api/workflow/design/{workflow_id}/... names:
// its tail is one target word, or "nodes"/"edges" and the entity id.
DesignPath design_path_of(const ApiEffectRequest& request, const RouteMatch& route) {
  DesignPath design{.workflow_id = route.capture(request, 0), .route = {}};
  std::vector<std::string> tail = route.tail(request);
  // This views the first element of tail, so that element must stay untouched while word is in
  // use; the move further down takes tail[1] only.
  const std::string_view word = tail.empty() ? std::string_view() : std::string_view(tail.front());
  // Exactly two segments name an entity: ["nodes", "n1"] gives kNode with entity_id "n1", while
  // ["nodes"] gives kNodes. A word outside the chain leaves the target at its default.
  const bool entity = tail.size() == 2;
  if (word == "history") {
    design.route.target = DesignTarget::kHistory;
  } else if (word == "nodes") {
    design.route.target = entity ? DesignTarget::kNode : DesignTarget::kNodes;
  } else if (word == "edges") {
    design.route.target = entity ? DesignTarget::kEdge : DesignTarget::kEdges;
  } else if (word == "undo") {
    design.route.target = DesignTarget::kUndo;
  } else if (word == "redo") {
    design.route.target = DesignTarget::kRedo;
  }
  if (entity) design.route.entity_id = std::move(tail[1]);
  return design;
}

}  // namespace

// The derived class's store member does not exist yet while this runs, so the constructor must not
// call store(); it reads only the two limits.
RouteFamiliesService::RouteFamiliesService()
    : max_queue_(runtime_max_queue()), max_lease_seconds_(runtime_max_lease_seconds()) {}

// The null test on the row comes before the one on its family, and handlers rely on it when they
// dereference route.row. They get the request by const reference, because the refusal step
// afterwards needs it intact to look for the text that could not be stored.
ApiEffectResponse RouteFamiliesService::execute(const RouteMatch& route, ApiEffectRequest request) {
  ApiEffectResponse answer = route.row == nullptr || route.row->family == nullptr
                                 ? unavailable_effect(request)
                                 : (this->*route.row->family)(request, route);
  return refuse_unstorable_text(request, route, std::move(answer));
}

// The page families answer GET alone; a HEAD the frame let through is no
// page (501), as are the other GET-only families below.
ApiEffectResponse RouteFamiliesService::visualization_page(const ApiEffectRequest& request, const RouteMatch& route) {
  if (!is_get(request)) return unavailable_effect(request);
  // Both paths are passed on: the row's path is the one in the route table, and the request's is
  // what the client sent.
  return visualization_page_answer(route.row->path, request.path);
}

ApiEffectResponse RouteFamiliesService::run_submission(const ApiEffectRequest& request, const RouteMatch&) {
  // The bound is the one kept at construction, so a later change of the environment does not
  // affect a running service.
  return submit_runtime_run(store(), max_queue_, request.body);
}

ApiEffectResponse RouteFamiliesService::capability_routes(const ApiEffectRequest& request, const RouteMatch&) {
  std::optional<ApiEffectResponse> answer = marnivole::capability_effect(request, capabilities_);
  // An empty optional means that capability_effect had no answer for this request, which becomes
  // the 501.
  return answer ? std::move(*answer) : unavailable_effect(request);
}

ApiEffectResponse RouteFamiliesService::syscall_read(const ApiEffectRequest& request, const RouteMatch&) {
  if (!is_get(request)) return unavailable_effect(request);
  std::optional<ApiEffectResponse> answer = marnivole::syscall_read_effect(request, capabilities_);
  return answer ? std::move(*answer) : unavailable_effect(request);
}

// The run operations of the syscalls: the operations of the run families
// (submission, cancel, resume, the inspection views) on this service's store.
// The operation is the captured segment trimmed of Unicode white space and
// lower-cased.
ApiEffectResponse RouteFamiliesService::syscall_operation(const ApiEffectRequest& request, const RouteMatch& route) {
  // For example, a captured " Spawn " becomes "spawn" before it is looked up.
  const std::string op = ascii_lowercase(trim_unicode_white_space(route.capture(request, 0)));
  // syscall_effect receives the registry and this callback but no store, so run operations reach
  // the database only through the callback. It captures by reference and is meant to be used
  // during this call.
  return marnivole::syscall_effect(request, op, capabilities_, [&](const SyscallRunCall& call) {
    // Each kind uses fields of the call: spawn its body, terminate its run_id, resume both, and
    // checkpoint its run_id and step_seq. A step_seq of 3 produces the tail {"checkpoints", "3"},
    // as if the path of a run route had been split. A request without a memory share passes a null
    // pointer.
    switch (call.kind) {
      case SyscallRunCall::Kind::kSpawn:
        // Spawned runs count against the same queue bound as those submitted through
        // run_submission; the extra argument marks the body as a syscall's.
        return submit_runtime_run(store(), max_queue_, call.body, kSyscallBodyPath);
      case SyscallRunCall::Kind::kTerminate:
        return run_cancel_effect(store(), call.run_id);
      case SyscallRunCall::Kind::kResume:
        return resume_runtime_run(store(), call.run_id, call.body);
      case SyscallRunCall::Kind::kCheckpoint:
        // Its envelope wraps the answer whole: gathered, on a share that
        // does not wait.
        return gathered_effect(run_inspection_read_effect(
            store(), request, call.run_id, {"checkpoints", std::to_string(call.step_seq)},
            kSyscallCheckpointEventLimit, request.memory ? request.memory->gathering() : nullptr));
    }
    // Reached only when kind holds none of the listed values; without it the lambda would end
    // without returning a value.
    return unavailable_effect(request);
  });
}

ApiEffectResponse RouteFamiliesService::document_graph_validation(const ApiEffectRequest& request,
                                                                   const RouteMatch&) {
  return document_graph_validation_answer(request);
}

ApiEffectResponse RouteFamiliesService::run(const ApiEffectRequest& request, const RouteMatch& route) {
  const RunRoute run{.run_id = route.capture(request, 0), .tail = route.tail(request)};
  return run_route_effect(store(), request, run);
}

ApiEffectResponse RouteFamiliesService::designer_capabilities(const ApiEffectRequest& request, const RouteMatch&) {
  if (!is_get(request)) return unavailable_effect(request);
  return designer_capabilities_answer(request, single_capability_check(request, capabilities_));
}

ApiEffectResponse RouteFamiliesService::workflow_design(const ApiEffectRequest& request, const RouteMatch& route) {
  // The rules are picked from the backend that the store reports, so this one handler serves both
  // databases.
  const DesignRouteServices services{.store = &store(), .rules = design_store_rules(store().backend())};
  return marnivole::workflow_design_effect(services, request, design_path_of(request, route),
                                           single_capability_check(request, capabilities_));
}

ApiEffectResponse RouteFamiliesService::dead_letter_replay(const ApiEffectRequest& request, const RouteMatch& route) {
  return replay_dead_letter_effect(store(), capabilities_, request, route.capture(request, 0));
}

ApiEffectResponse RouteFamiliesService::orphan_repair(const ApiEffectRequest& request, const RouteMatch&) {
  // The repair is handed over as a callable because each backend has its own form of it; the
  // virtual call inside picks the right one.
  return repair_orphaned_messages_effect(
      capabilities_, request,
      [&](std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) {
        return repair_orphaned_lane_claims(namespace_name, inbox_id, limit);
      });
}

ApiEffectResponse RouteFamiliesService::operational_view(const ApiEffectRequest& request, const RouteMatch& route) {
  if (!is_get(request)) return unavailable_effect(request);
  // The view is chosen by the row's path, so a query string on the request does not change which
  // one is served.
  return operational_view_effect(store(), request, route.row->path);
}

// The worker endpoints take their path exactly: a query makes the request
// none of theirs (501).
ApiEffectResponse RouteFamiliesService::runtime_claim(const ApiEffectRequest& request, const RouteMatch& route) {
  // request.path still includes any query, so "/internal/runtime/claim?x=1" differs from the row's
  // path and is turned away before the store is touched.
  if (request.path != route.row->path) return unavailable_effect(request);
  return runtime_claim_effect(store(), request, max_lease_seconds_);
}

ApiEffectResponse RouteFamiliesService::runtime_results(const ApiEffectRequest& request, const RouteMatch& route) {
  // The same exact comparison as for claims, made before any result is recorded.
  if (request.path != route.row->path) return unavailable_effect(request);
  return runtime_result_effect(store(), request);
}

}  // namespace marnivole
