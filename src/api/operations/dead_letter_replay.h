// POST /api/workflow/dead-letters/{run_id}/replay: puts the first dead-letter
// message of the run (among the first 10,000 dead letters of the "workflow"
// lane, oldest first) back to "pending". Needs "service.manage" (403
// otherwise, nothing read). Answers {run_id, replayed} and, when a message
// was replayed, `dead_letter`: its lane progress row as read before the
// update. The update keeps claim, lease, error and retry count and carries no
// status guard, so two concurrent replays may both answer replayed true.
//
// Thread-safety: the store and the registry synchronise themselves.
#ifndef MARNIVOLE_API_OPERATIONS_DEAD_LETTER_REPLAY_H_
#define MARNIVOLE_API_OPERATIONS_DEAD_LETTER_REPLAY_H_

#include <string_view>

#include "api/capabilities/capability_registry.h"
#include "api/routes/api_effect.h"
#include "store/store_operations.h"

namespace marnivole {

ApiEffectResponse replay_dead_letter_effect(DatabaseStore& store, CapabilityRegistry& capabilities,
                                            const ApiEffectRequest& request, std::string_view run_id);

}  // namespace marnivole

#endif  // MARNIVOLE_API_OPERATIONS_DEAD_LETTER_REPLAY_H_
