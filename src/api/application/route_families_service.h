// RouteFamiliesService: the application service of every route family over a
// database store, one implementation for both backends. `execute` calls the
// family handler (route_families.h) that the found row of the route table
// names; each family is written once against the store operation set
// (store_operations.h); the two backends differ only in the store they hold,
// which words its own error texts; on PostgreSQL, an answer to a request text
// the store cannot hold (U+0000, bytes that are not UTF-8, a value past a
// limit of the database) becomes the client's 422
// (unstorable_text_refusal.h). A row that names no family answers 501.
//
// SqliteRouteFamiliesService and PostgresRouteFamiliesService hold their
// store (sqlite_route_families_service.h, postgres_route_families_service.h);
// each is built by its opener, which reports a failure as the store error's
// display text, and reads MARNIVOLE_RUNTIME_MAX_QUEUE and
// MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS once, after the store was prepared
// (this base does).
//
// Each service owns one capability registry (capability_registry.h), created
// empty with the service and never stored; every family that gates an
// operation calls capability_allowed(request, capabilities(), ...).
//
// Thread-safety: `execute` is called from the server's pool of blocking
// threads, many requests at once; it blocks on the store. The service keeps
// no per-request state; the stores synchronise themselves and the registry
// has its own mutex.
#ifndef MARNIVOLE_API_APPLICATION_ROUTE_FAMILIES_SERVICE_H_
#define MARNIVOLE_API_APPLICATION_ROUTE_FAMILIES_SERVICE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/capabilities/capability_registry.h"
#include "api/routes/route_families.h"
#include "api/routes/route_values.h"
#include "api/server/application_service.h"
#include "store/store_operations.h"

namespace marnivole {

class RouteFamiliesService : public ApplicationService, protected RouteFamilies {
 public:
  ApiEffectResponse execute(const RouteMatch& route, ApiEffectRequest request) final;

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
  RouteFamiliesService();

  // The pages, the same over both stores (visualization_shell.h).
  ApiEffectResponse visualization_page(const ApiEffectRequest& request, const RouteMatch& route) override;
  // Document graph validation, a function of the request alone
  // (document_graph_validation.h).
  ApiEffectResponse document_graph_validation(const ApiEffectRequest& request, const RouteMatch& route) override;
  // The capability routes (capability_effect.h).
  ApiEffectResponse capability_routes(const ApiEffectRequest& request, const RouteMatch& route) override;
  // The syscall surface (syscall_audit.h, syscall_effect.h).
  ApiEffectResponse syscall_read(const ApiEffectRequest& request, const RouteMatch& route) override;
  ApiEffectResponse syscall_operation(const ApiEffectRequest& request, const RouteMatch& route) override;
  // The designer descriptor (designer_capabilities.h).
  ApiEffectResponse designer_capabilities(const ApiEffectRequest& request, const RouteMatch& route) override;
  // The design routes over this service's store, with its backend's rules
  // (design_effect.h, design_change.h).
  ApiEffectResponse workflow_design(const ApiEffectRequest& request, const RouteMatch& route) override;
  // The service registry (services/service_routes.h; service_registry_families.cpp).
  ApiEffectResponse service_read(const ApiEffectRequest& request, const RouteMatch& route) override;
  ApiEffectResponse service_declaration(const ApiEffectRequest& request, const RouteMatch& route) override;
  ApiEffectResponse service_trigger(const ApiEffectRequest& request, const RouteMatch& route) override;
  ApiEffectResponse service_repair(const ApiEffectRequest& request, const RouteMatch& route) override;
  ApiEffectResponse service_enabled(const ApiEffectRequest& request, const RouteMatch& route) override;
  ApiEffectResponse service_heartbeat(const ApiEffectRequest& request, const RouteMatch& route) override;
  // Dead-letter replay (operations/dead_letter_replay.h).
  ApiEffectResponse dead_letter_replay(const ApiEffectRequest& request, const RouteMatch& route) override;
  // Orphan repair (operations/orphan_repair.h).
  ApiEffectResponse orphan_repair(const ApiEffectRequest& request, const RouteMatch& route) override;
  // The worker endpoints (api/runs/runtime_claim.h, api/runs/runtime_results.h).
  ApiEffectResponse runtime_claim(const ApiEffectRequest& request, const RouteMatch& route) override;
  ApiEffectResponse runtime_results(const ApiEffectRequest& request, const RouteMatch& route) override;
  // Run submission (api/runs/run_submission.h).
  ApiEffectResponse run_submission(const ApiEffectRequest& request, const RouteMatch& route) override;
  // The operator views (operations/operational_views.h).
  ApiEffectResponse operational_view(const ApiEffectRequest& request, const RouteMatch& route) override;
  // The run routes (runs/run_routes.h).
  ApiEffectResponse run(const ApiEffectRequest& request, const RouteMatch& route) override;

 private:
  std::uint64_t max_queue_;
  std::int64_t max_lease_seconds_;  // the claim endpoint's (runtime_max_lease.h)
  CapabilityRegistry capabilities_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_ROUTE_FAMILIES_SERVICE_H_
