// Repair of the service registry rows (service_routes.h). Unlike a replay
// made before the write transaction, the replay, the fold and the writes
// share one write transaction behind the registry locks, so a mutation that
// commits meanwhile is either seen or waits: its row is never overwritten by
// one folded without its events.
#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "api/routes/route_errors.h"
#include "api/services/service_routes.h"
#include "workflow/services/service_history.h"
#include "workflow/services/service_locks.h"
#include "workflow/services/service_nodes.h"
#include "workflow/services/service_registry.h"
#include "workflow/services/service_transaction.h"

namespace marnivole {

namespace {

// What a repair body decided without a store failure: the answer, which may
// be a refusal (nothing was written then).
using RepairAnswer = ApiEffectResponse;

// Stores the folded row together with the seq its fold reached. The row is copied out of the const
// entry, so repair_one can still move the same row into its answer afterwards.
DatabaseResult<void> write_row(UnitOfWork& uow, const std::string& service_id, const ServiceRegistryEntry& entry) {
  return uow.run(store_op::ReplaceNamedProjection{.namespace_name = std::string(kServiceRegistryNamespace),
                                                  .key = service_id,
                                                  .write = service_projection_write(entry.seq, JsonValue(entry.row))});
}

// Folds the complete history and then writes the single entry asked for. Refusals are returned as
// ordinary values and store failures as unexpected, which lets the caller send the first unchanged
// and map the second to a store error.
DatabaseResult<RepairAnswer> repair_one(UnitOfWork& uow, const std::string& service_id) {
  if (auto locked = lock_service_row(uow, service_id); !locked) return std::unexpected(std::move(locked.error()));
  DatabaseResult<std::vector<RawEntityEvent>> events = uow.run(service_history_replay());
  if (!events) return std::unexpected(std::move(events.error()));
  std::expected<ServiceRegistryRows, std::string> rows = service_projection_values(*events);
  // The fold yields either all rows or an error text, so a failure stops this repair whichever
  // service's events caused it.
  if (!rows) return effect_error(500, "MARNIVOLE_SERVICE_HISTORY_INVALID", rows.error());
  auto found = rows->find(service_id);
  if (found == rows->end()) {
    return effect_error(404, "MARNIVOLE_SERVICE_NOT_FOUND", "Unknown service_id: " + service_id);
  }
  if (auto written = write_row(uow, service_id, found->second); !written) {
    return std::unexpected(std::move(written.error()));
  }
  JsonObject answer;
  answer.insert_or_assign("service_id", service_id);
  answer.insert_or_assign("projection", std::move(found->second.row));
  return json_effect(200, JsonValue(std::move(answer)));
}

// The limit cuts the writes, not the replay or the fold. With rows "a", "b", "c" and limit 2, "a"
// and "b" are written and listed while "c" stays as it was; a repeat with the same limit starts
// again at "a". Limit 0 writes nothing but can still answer 500 when the fold fails.
DatabaseResult<RepairAnswer> repair_all(UnitOfWork& uow, std::size_t limit) {
  if (auto locked = lock_every_service_row(uow); !locked) return std::unexpected(std::move(locked.error()));
  DatabaseResult<std::vector<RawEntityEvent>> events = uow.run(service_history_replay());
  if (!events) return std::unexpected(std::move(events.error()));
  std::expected<ServiceRegistryRows, std::string> rows = service_projection_values(*events);
  if (!rows) return effect_error(500, "MARNIVOLE_SERVICE_HISTORY_INVALID", rows.error());
  JsonArray ids;
  for (const auto& [service_id, entry] : *rows) {
    // Tested before the write, so ids holds exactly the services already written and never exceeds
    // the limit.
    if (ids.size() >= limit) break;
    // A failure partway drops the collected ids and returns the error, so no partial list is
    // answered.
    if (auto written = write_row(uow, service_id, entry); !written) return std::unexpected(std::move(written.error()));
    ids.emplace_back(service_id);
  }
  JsonObject answer;
  answer.insert_or_assign("repaired_service_ids", std::move(ids));
  return json_effect(200, JsonValue(std::move(answer)));
}

}  // namespace

ApiEffectResponse repair_service_projections_effect(const ServiceRouteServices& services,
                                                    const ApiEffectRequest& request, const ServiceRepairRoute& route,
                                                    ServiceCapabilityCheck capability_allowed) {
  static constexpr std::array<std::string_view, 1> kRequired = {"service.manage"};
  if (!capability_allowed("service.manage", kRequired)) {
    return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN",
                        "Repairing service projections requires service.manage capability");
  }
  // The clamp comes before the cast: a limit of -1 becomes 0 and not a huge size_t. The value
  // matters only when the route names no service.
  const auto limit =
      static_cast<std::size_t>(std::clamp<std::int64_t>(query_integer(request.path, "limit", 10000), 0, 10000));
  DatabaseResult<RepairAnswer> answer = services.store->transaction([&](UnitOfWork& uow) {
    return route.service_id ? repair_one(uow, *route.service_id) : repair_all(uow, limit);
  });
  // Only a store or transaction failure arrives here as an error; the 404 and 500 refusals of the
  // bodies are inside the successful result.
  if (!answer) return store_error_effect(answer.error());
  return std::move(*answer);
}

}  // namespace marnivole
