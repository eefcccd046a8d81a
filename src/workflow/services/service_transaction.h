// Steps shared by the transaction bodies of the service operations: the
// full replay of namespace "workflow", the append of a node, the abort of a
// body with a text, and the rebuild of one service's registry row (replay,
// fold, look up, write).
//
// Thread-safety: uses the unit of work it is given.
#ifndef MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TRANSACTION_H_
#define MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TRANSACTION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "store/store_operations.h"
#include "workflow/services/service_nodes.h"

namespace marnivole {

// Every event of "workflow" (after seq 0, the largest limit), ascending.
store_op::ExclusiveRawReplay service_history_replay();

// TransactionAborted of the unit of work's backend carrying `reason`.
DatabaseError service_abort(const UnitOfWork& uow, std::string_view reason);

// Appends the node as a raw entity event; answers its stored seq.
DatabaseResult<std::int64_t> append_service_node(UnitOfWork& uow, const ServiceNode& node, UuidSource new_uuid);

// Replays "workflow", folds it (a fold failure aborts with its text), looks
// up service_id (missing: aborts with `missing_reason`), writes the row with
// its sequence under ("service_registry", service_id) and answers the row.
DatabaseResult<JsonObject> rebuild_service_row(UnitOfWork& uow, const std::string& service_id,
                                               std::string_view missing_reason);

// The code of an unknown service_id; also the abort reason that marks it.
inline constexpr std::string_view kServiceNotFound = "MARNIVOLE_SERVICE_NOT_FOUND";

// The display text of an error contains kServiceNotFound.
bool service_not_found(const DatabaseError& error);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TRANSACTION_H_
