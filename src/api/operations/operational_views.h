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
// `load_operational_lists` reads what every view is computed from: up to
// 10,000 runs (newest first), up to 10,000 lane messages of namespace
// "workflow" (oldest first), and for each run in that order its first
// `limit` events (query limit, default 200, clamped to 1..10,000; one
// ListFirstServerRunEvents call for all runs). The three reads share no
// transaction. `operational_effect` computes the view from
// those lists alone and always answers 200; the view limit n is the query
// limit clamped to 0..10,000. The usage rows of a view are the last
// max(n, 1) "workflow.usage.v1" events, and the cost figures count only
// those.
//
// `operational_view_effect` is the whole stage: load, then view; the first
// store failure answers 500 MARNIVOLE_STORE_ERROR.
//
// Thread-safety: no shared state; the store synchronises itself.
#ifndef MARNIVOLE_API_OPERATIONS_OPERATIONAL_VIEWS_H_
#define MARNIVOLE_API_OPERATIONS_OPERATIONAL_VIEWS_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/routes/api_effect.h"
#include "json/json_value.h"
#include "store/run_records.h"
#include "store/store_operations.h"

namespace marnivole {

struct OperationalLists {
  std::vector<ServerRun> runs;
  std::vector<ProjectedLaneMessage> lanes;
  std::vector<ServerRunEvent> events;
};

inline constexpr std::int64_t kOperationalMaxLimit = 10000;
inline constexpr std::int64_t kOperationalDefaultLimit = 200;

DatabaseResult<OperationalLists> load_operational_lists(DatabaseStore& store, std::string_view request_path);

// The usage rows of the "workflow.usage.v1" events, in event order.
JsonArray usage_history(const std::vector<ServerRunEvent>& events);

// The constant two-entry operation catalogue.
JsonValue operation_catalogue();

ApiEffectResponse operational_effect(const ApiEffectRequest& request, std::string_view view,
                                     const OperationalLists& lists, std::int64_t now_seconds);

ApiEffectResponse operational_view_effect(DatabaseStore& store, const ApiEffectRequest& request,
                                          std::string_view view);

}  // namespace marnivole

#endif  // MARNIVOLE_API_OPERATIONS_OPERATIONAL_VIEWS_H_
