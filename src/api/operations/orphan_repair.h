// POST /api/workflow/messages/repair-orphans: gives "claimed" messages of the
// "workflow" lane whose lease is absent or over back to "pending" (claim and
// lease cleared), in one write transaction of the store. Needs
// "project_view" (403 otherwise). Query: `inbox_id` (absent or empty: every
// inbox, used verbatim) and `limit` (default 100, clamped to 0..10,000).
// Answers {repaired_message_ids} in the store's selection order.
//
// The repair itself is a backend step (each store has its own form); the
// caller passes it in as `repair`.
//
// Thread-safety: the store and the registry synchronise themselves.
#ifndef MARNIVOLE_API_OPERATIONS_ORPHAN_REPAIR_H_
#define MARNIVOLE_API_OPERATIONS_ORPHAN_REPAIR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/capabilities/capability_registry.h"
#include "api/routes/api_effect.h"
#include "store/store_operations.h"

namespace marnivole {

// namespace, inbox (none: every inbox), limit → the repaired ids.
using OrphanRepairStep = FunctionRef<DatabaseResult<std::vector<std::string>>(
    std::string_view, const std::optional<std::string>&, std::uint64_t)>;

ApiEffectResponse repair_orphaned_messages_effect(CapabilityRegistry& capabilities, const ApiEffectRequest& request,
                                                  OrphanRepairStep repair);

}  // namespace marnivole

#endif  // MARNIVOLE_API_OPERATIONS_ORPHAN_REPAIR_H_
