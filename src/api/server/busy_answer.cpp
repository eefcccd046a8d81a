/*
 * Picks the refusal for a bound: the memory budget's own busy_effect, or the connection text for
 * anything else.
 */
#include "api/server/busy_answer.h"

#include "api/budget/memory_budget.h"

namespace marnivole {

ApiEffectResponse busy_effect_of(BusyBound bound) {
  if (bound == BusyBound::kMemoryBudget) return busy_effect();
  return effect_error(503, "MARNIVOLE_SERVER_BUSY", "the server's connections are all taken; retry later");
}

}  // namespace marnivole
