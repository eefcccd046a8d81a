// The service operations over a database store: declare, the reads,
// enable/disable, heartbeat and repair, each written once against the store
// operation set (store_operations.h) for both backends. The application
// service calls one function per route family once the router has found
// the row (route_table.h); each answers an effect.
//
// Order of every operation: the capability check (before the body is read;
// the reads check only once their route matched), the body and its
// validation (422 "MARNIVOLE_INVALID_REQUEST"), the request time (read once),
// then one store transaction whose body fails by aborting the transaction
// with a text (TransactionAborted, "transaction aborted: {}"). Bodies that
// write registry rows take the PostgreSQL registry locks first
// (service_locks.h).
//
//   declare     "service.manage"; 403 "Declaring service requires
//               service.manage capability"; appends the definition and one
//               or two events, replays "workflow", folds, writes the row;
//               200 the row in the reducer's order; every store or fold
//               failure 409 "MARNIVOLE_SERVICE_DECLARATION_CONFLICT" with
//               the store error's text
//   reads       "service.inspect" with ["service.inspect", "project_view"];
//               403 "Inspecting service requires service.inspect
//               capability"; list (limit 200, 0..10000, sorted by
//               service_id, non-strings first), one row (404 "Unknown
//               service_id: {id}"), events (limit 500, 1..10000); store
//               failures 500 "MARNIVOLE_STORE_ERROR"
//   trigger     "service.manage"; 403 "Triggering service requires
//               service.manage capability"; ServiceTriggerInput (422), an
//               unsupported type 400; in one transaction: the row (404 when
//               missing; on PostgreSQL read under the registry and service
//               locks and FOR UPDATE), a child run that has not ended or a
//               suppressed trigger (service_trigger_rules.h) answers the
//               stored row and writes nothing; no definition 404; for a
//               "workflow" target the run admission
//               (service_trigger_admission.h; a full queue 429
//               "MARNIVOLE_QUEUE_FULL" "workflow runtime queue is full",
//               nothing written); then "service.starting",
//               "service.triggered" and, with a run, "service.run_spawned";
//               the rebuilt row, 200; other failures 409
//               "MARNIVOLE_SERVICE_TRIGGER_CONFLICT" with the error's text
//   enable,     "service.manage"; 403 "Changing service lifecycle requires
//   disable     service.manage capability"; any body ignored; replays, copies
//               the latest definition with the flag (service_enabled_nodes),
//               appends it and its event, rebuilds the row; 200 the row; no
//               definition or no row 404 "Unknown service_id: {route id}";
//               otherwise 409 "MARNIVOLE_SERVICE_MUTATION_CONFLICT"
//   heartbeat   "service.heartbeat" with ["service.heartbeat",
//               "service.manage"]; 403 "Recording service heartbeat requires
//               service.heartbeat capability"; HeartbeatInput, a blank
//               instance_id 422 "instance_id must not be empty"; reads the
//               stored row, sets instance_id, last_heartbeat_ms,
//               lifecycle_status, health_status ("healthy"), updated_at_ms,
//               last_error in place (missing keys at the end), appends
//               "service.healthy" when the health was "failed", "stopped" or
//               "degraded" and "service.error_changed" when a non-null error
//               changed, writes the row with the last appended seq (else the
//               row's); 200 the written row; no row 404; otherwise 409
//               "MARNIVOLE_SERVICE_HEARTBEAT_CONFLICT"
//   repair      "service.manage"; 403 "Repairing service projections requires
//               service.manage capability"; replay, fold and write in one
//               write transaction (the registry locks first, exclusive for
//               every service), so no mutation committed in between is
//               overwritten; one service: 200 {"service_id","projection"},
//               404 without a reduced row; every service: the first `limit`
//               ids (default 10000, 0..10000) in byte order, 200
//               {"repaired_service_ids"}; a fold failure 500
//               "MARNIVOLE_SERVICE_HISTORY_INVALID" with nothing written; a
//               store failure 500 "MARNIVOLE_STORE_ERROR". Rows the reducer
//               no longer yields stay as they are.
//
// Not-found is decided by the body (a flag beside its abort text), so the
// 404 stands also when the rollback fails after it.
//
// Thread-safety: as the store; the functions keep no state.
#ifndef MARNIVOLE_API_SERVICES_SERVICE_ROUTES_H_
#define MARNIVOLE_API_SERVICES_SERVICE_ROUTES_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "api/routes/api_effect.h"
#include "api/routes/route_values.h"
#include "contracts/random_uuid.h"
#include "contracts/stable_id.h"
#include "store/function_ref.h"
#include "store/store_operations.h"

namespace marnivole {

// What the service operations use of the application service.
struct ServiceRouteServices {
  DatabaseStore* store = nullptr;
  // The time of a request in Unix milliseconds (0 before 1970).
  std::function<std::int64_t()> now_ms = marnivole::now_ms;
  // The random source of node ids and event ids.
  std::function<Uuid()> new_uuid = uuid_v4;
};

// The capability check of one request: whether the caller holds every
// capability of `required`; each call is one audited decision for `action`.
using ServiceCapabilityCheck =
    FunctionRef<bool(std::string_view action, std::span<const std::string_view> required)>;

ApiEffectResponse declare_service_effect(const ServiceRouteServices& services, const ApiEffectRequest& request,
                                         ServiceCapabilityCheck capability_allowed);
ApiEffectResponse service_read_effect(const ServiceRouteServices& services, const ApiEffectRequest& request,
                                      const ServiceRead& read, ServiceCapabilityCheck capability_allowed);

ApiEffectResponse trigger_service_effect(const ServiceRouteServices& services, const ApiEffectRequest& request,
                                         const std::string& service_id, std::uint64_t max_queue,
                                         ServiceCapabilityCheck capability_allowed);
ApiEffectResponse set_service_enabled_effect(const ServiceRouteServices& services, const ApiEffectRequest& request,
                                             const ServiceEnabledRoute& route,
                                             ServiceCapabilityCheck capability_allowed);
ApiEffectResponse service_heartbeat_effect(const ServiceRouteServices& services, const ApiEffectRequest& request,
                                           const std::string& service_id, ServiceCapabilityCheck capability_allowed);
ApiEffectResponse repair_service_projections_effect(const ServiceRouteServices& services,
                                                    const ApiEffectRequest& request, const ServiceRepairRoute& route,
                                                    ServiceCapabilityCheck capability_allowed);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVICES_SERVICE_ROUTES_H_
