// RunApplicationService: the application service over a database store, one
// implementation for both backends. `execute` runs the dispatcher
// (application_dispatch.h) over the route families of this class, each
// written once against the store operation set (store_operations.h); the two
// backends differ only in the store they hold, which words its own error
// texts; on PostgreSQL, an answer to a request text the store cannot hold
// (U+0000) becomes the client's 422 (nul_text_refusal.h). A family this
// class does not override answers 501.
//
// SqliteRunApplicationService and PostgresRunApplicationService hold their
// store (sqlite_run_application_service.h, postgres_run_application_service.h);
// each is built by its opener, which reports a failure as the store error's
// display text, and reads MARNIVOLE_RUNTIME_MAX_QUEUE once, after the store
// was prepared (this base does).
//
// Each service owns one capability registry (capability_registry.h), created
// empty with the service and never stored; every family that gates an
// operation calls capability_allowed(request, capabilities(), ...).
//
// Thread-safety: `execute` is called from the server's pool of blocking
// threads, many requests at once; it blocks on the store. The service keeps
// no per-request state; the stores synchronise themselves and the registry
// has its own mutex.
#ifndef MARNIVOLE_API_APPLICATION_RUN_APPLICATION_SERVICE_H_
#define MARNIVOLE_API_APPLICATION_RUN_APPLICATION_SERVICE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/application/application_dispatch.h"
#include "api/application_service.h"
#include "api/capabilities/capability_registry.h"
#include "store/store_operations.h"

namespace marnivole {

class RunApplicationService : public ApplicationService, protected ApplicationRoutes {
 public:
  ApiEffectResponse execute(ApiEffectRequest request) final;

  virtual DatabaseStore& store() noexcept = 0;
  // Gives orphaned claims of a lane back to it in one write transaction of
  // the store (each backend has its own form); answers the repaired ids.
  virtual DatabaseResult<std::vector<std::string>> repair_orphaned_lane_claims(
      std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) = 0;
  // The run-queue bound, read when the service was built.
  std::uint64_t max_queue() const noexcept { return max_queue_; }
  // The service's capability registry (approvals, revocations, audit lists).
  CapabilityRegistry& capabilities() noexcept { return capabilities_; }

 protected:
  RunApplicationService();

  // Stage 1: the pages, the same over both stores (visualization_shell.h).
  ApiEffectResponse visualization_shell_effect(const ApiEffectRequest& request, std::string_view page) override;
  // Stage 18: run submission (api/runs/run_submission.h).
  ApiEffectResponse submit_run(const ApiEffectRequest& request) override;
  // Stage 2: document graph validation, a function of the request alone
  // (document_graph_validation.h).
  ApiEffectResponse document_graph_validation_effect(const ApiEffectRequest& request) override;
  // Stage 3: the capability routes (capability_effect.h).
  ApiEffectResponse capability_effect(const ApiEffectRequest& request, std::string_view route) override;
  // Stages 4 and 5: the syscall surface (syscall_audit.h, syscall_effect.h).
  ApiEffectResponse syscall_read_effect(const ApiEffectRequest& request, std::string_view route) override;
  ApiEffectResponse syscall_effect(const ApiEffectRequest& request, const std::string& op) override;
  // Stage 14: dead-letter replay (operations/dead_letter_replay.h).
  ApiEffectResponse replay_dead_letter(const ApiEffectRequest& request, const std::string& run_id) override;
  // Stage 15: orphan repair (operations/orphan_repair.h).
  ApiEffectResponse repair_orphaned_messages(const ApiEffectRequest& request) override;
  // Stage 19: the operator views (operations/operational_views.h).
  ApiEffectResponse operational_view(const ApiEffectRequest& request, std::string_view view) override;
  // Stage 20: the run routes (runs/run_routes.h).
  ApiEffectResponse run_route(const ApiEffectRequest& request, const RunRoute& run) override;
  // Stage 6: the designer descriptor (designer_capabilities.h).
  ApiEffectResponse designer_capabilities_effect(const ApiEffectRequest& request) override;
  // Stage 7: the design routes over this service's store, with its backend's
  // rules (design_effect.h, design_change.h).
  ApiEffectResponse workflow_design_effect(const ApiEffectRequest& request, const DesignPath& design) override;

  // Stages 8 to 13: the service registry (services/service_routes.h).
  ApiEffectResponse service_read(const ApiEffectRequest& request, const ServiceRead& read) override;
  ApiEffectResponse declare_service(const ApiEffectRequest& request) override;
  ApiEffectResponse trigger_service(const ApiEffectRequest& request, const std::string& service_id) override;
  ApiEffectResponse repair_service_projections(const ApiEffectRequest& request,
                                               const ServiceRepairRoute& repair) override;
  ApiEffectResponse set_service_enabled(const ApiEffectRequest& request, const ServiceEnabledRoute& route) override;
  ApiEffectResponse record_service_heartbeat(const ApiEffectRequest& request, const std::string& service_id) override;
  // Stages 16 and 17: the worker endpoints (api/runs/runtime_claim.h,
  // api/runs/runtime_results.h).
  ApiEffectResponse claim_runtime_work(const ApiEffectRequest& request) override;
  ApiEffectResponse apply_runtime_result(const ApiEffectRequest& request) override;

 private:
  std::uint64_t max_queue_;
  CapabilityRegistry capabilities_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_RUN_APPLICATION_SERVICE_H_
