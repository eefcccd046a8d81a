// The frame's own 503 refusals, by the bound that refused the request, so
// that a client (and its user) knows which one to wait for or raise:
// - kConnections: its connection gave way at the connection bound
//   (connection_registry.h: turned away from the waiting room, chosen to
//   make room while its request arrived or waited for its share);
// - kMemoryBudget: its wait for its share of the memory budget ran out
//   (memory_budget.h), or the server drains while it waits.
// Both carry the code MARNIVOLE_SERVER_BUSY; the frame adds Retry-After
// (kMemoryBusyRetrySeconds), and an MCP call gets the refusal in its
// JSON-RPC envelope (HttpAnswer::refusal).
//
//   {"code":"MARNIVOLE_SERVER_BUSY","message":"the server's connections are all taken; retry later"}
//   {"code":"MARNIVOLE_SERVER_BUSY","message":"the server's memory budget for reading run history is taken; retry later"}
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_SERVER_BUSY_ANSWER_H_
#define MARNIVOLE_API_SERVER_BUSY_ANSWER_H_

#include <cstdint>

#include "api/routes/api_effect.h"

namespace marnivole {

enum class BusyBound : std::uint8_t { kConnections, kMemoryBudget };

ApiEffectResponse busy_effect_of(BusyBound bound);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_BUSY_ANSWER_H_
