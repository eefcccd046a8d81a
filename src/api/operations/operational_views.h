// The eight operator views (GET; `view` is the row's path, route_table.h):
//
//   /api/workflow/budget               {cost_ledger, budget_model}
//   /api/workflow/resources            the resource snapshot (lane_views.h)
//   /api/workflow/catalog/ops          the constant operation catalogue
//   /api/workflow/dead-letters         {runs, limit}
//   /api/workflow/lane/progress        {total, items}   (run_id, conversation_id)
//   /api/workflow/budget/history       {cost_ledger, events}
//   /api/workflow/operator/dashboard   eight members
//   /api/workflow/scheduler/timeline   {run_id, events} (run_id)
//
// What the views show is computed over three lists: up to 10,000 runs
// (newest first), up to 10,000 lane messages of namespace "workflow"
// (oldest first), and for each run in that order its first `limit` events
// (query limit, default 200, clamped to 1..10,000). The view limit n is the
// query limit clamped to 0..10,000. The usage rows of a view are the last
// max(n, 1) "workflow.usage.v1" events of those lists, and the cost figures
// count only those.
//
// No view reads the lists whole: each asks the store for what it shows
// (store_operations.h, the narrow reads), so that a request reads no
// payload it does not answer, however large the stored payloads are:
//
//   catalog/ops         nothing
//   dead-letters        the rows of the first n dead letters
//                       (ListLaneMessageRows); none for n = 0
//   lane/progress       run_id: the run statuses (is the run among the
//                       runs?) and that run's first n events; then, with
//                       conversation_id, the rows of that conversation's
//                       messages (and run's) still wanted
//   scheduler/timeline  the run statuses and the last n events of the
//                       runs; none for n = 0; with run_id, the first n
//                       events of that run when it is among the runs
//                       (nothing else when it is not), which may be its
//                       whole history: answered with a body producer that
//                       writes them as the event page does ({run_id,
//                       events}, run_views.h), a batch at a time under the
//                       request's share of the memory budget
//                       (api/runs/run_event_batches.h)
//   resources, budget,  the run statuses, the lane messages counted by
//   budget/history      status, the count of parity-mismatch events and the
//                       kept usage events with the payload fields they need
//                       (the token counts; budget/history the `usage` and
//                       `effect_id` members it shows)
//   operator/dashboard  those, the first n runs whole and the dead-letter
//                       rows
//
// Reads share no transaction; the first store failure answers 500
// MARNIVOLE_STORE_ERROR (one of a run's timeline after its first piece
// ends the body incomplete), and otherwise every view answers 200.
// `operational_view_effect` reads the wall clock once per request;
// `operational_view_effect_at` takes that reading.
//
// Thread-safety: no shared state; the store synchronises itself.
#ifndef MARNIVOLE_API_OPERATIONS_OPERATIONAL_VIEWS_H_
#define MARNIVOLE_API_OPERATIONS_OPERATIONAL_VIEWS_H_

#include <cstdint>
#include <string_view>

#include "api/routes/api_effect.h"
#include "json/json_value.h"
#include "store/store_operations.h"

namespace marnivole {

inline constexpr std::int64_t kOperationalMaxLimit = 10000;
inline constexpr std::int64_t kOperationalDefaultLimit = 200;

// The constant two-entry operation catalogue.
JsonValue operation_catalogue();

ApiEffectResponse operational_view_effect(DatabaseStore& store, const ApiEffectRequest& request,
                                          std::string_view view);

ApiEffectResponse operational_view_effect_at(DatabaseStore& store, const ApiEffectRequest& request,
                                             std::string_view view, std::int64_t now_seconds);

}  // namespace marnivole

#endif  // MARNIVOLE_API_OPERATIONS_OPERATIONAL_VIEWS_H_
