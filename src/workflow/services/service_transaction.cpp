/*
 * Runs the database steps that service operations share, all on the caller's unit of work. The
 * rebuild chains them: it replays the history, folds it, picks one service and writes its row, and
 * returns at the first failure, so the write is reached only with a row in hand.
 */
#include "workflow/services/service_transaction.h"

#include <limits>
#include <utility>

#include "workflow/services/service_history.h"
#include "workflow/services/service_registry.h"

namespace marnivole {

// The fold needs the whole history, hence no lower bound and no effective limit.
store_op::ExclusiveRawReplay service_history_replay() {
  return store_op::ExclusiveRawReplay{.namespace_name = std::string(kServiceNamespace),
                                      .after_seq = 0,
                                      .limit = std::numeric_limits<std::uint64_t>::max()};
}

DatabaseError service_abort(const UnitOfWork& uow, std::string_view reason) {
  return DatabaseError(uow.backend(), DatabaseErrorVariants::TransactionAborted{std::string(reason)});
}

DatabaseResult<std::int64_t> append_service_node(UnitOfWork& uow, const ServiceNode& node, UuidSource new_uuid) {
  DatabaseResult<AppendedRawEvent> appended = uow.run(service_node_event(node, new_uuid));
  if (!appended) return std::unexpected(std::move(appended.error()));
  return appended->event.seq;
}

DatabaseResult<JsonObject> rebuild_service_row(UnitOfWork& uow, const std::string& service_id,
                                               std::string_view missing_reason) {
  DatabaseResult<std::vector<RawEntityEvent>> events = uow.run(service_history_replay());
  if (!events) return std::unexpected(std::move(events.error()));
  std::expected<ServiceRegistryRows, std::string> rows = service_projection_values(*events);
  // The fold covers all services, so a malformed current definition of another service also aborts
  // this rebuild.
  if (!rows) return std::unexpected(service_abort(uow, rows.error()));
  auto found = rows->find(service_id);
  if (found == rows->end()) return std::unexpected(service_abort(uow, missing_reason));
  ServiceRegistryEntry& entry = found->second;
  // The write is built from entry.row before the row is moved out as the answer, so the two steps
  // must keep this order.
  DatabaseResult<void> written =
      uow.run(store_op::ReplaceNamedProjection{.namespace_name = std::string(kServiceRegistryNamespace),
                                               .key = service_id,
                                               .write = service_projection_write(entry.seq, entry.row)});
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(entry.row);
}

bool service_not_found(const DatabaseError& error) {
  // Matches the display text, so it recognises an abort only if its reason contains the code
  // spelled exactly like kServiceNotFound.
  return error.display().find("MARNIVOLE_SERVICE_NOT_FOUND") != std::string::npos;
}

}  // namespace marnivole
