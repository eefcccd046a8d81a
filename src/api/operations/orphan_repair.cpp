/*
 * Checks the capability before reading the query, so a refused request does not run `repair`, then
 * passes the query's values to that step and wraps the returned ids as JSON. A failed step is
 * answered through store_error_effect, with no partial list of ids.
 */
#include "api/operations/orphan_repair.h"

#include <algorithm>
#include <utility>

#include "api/routes/route_errors.h"

namespace marnivole {

namespace {
constexpr std::int64_t kDefaultRepairLimit = 100;
constexpr std::int64_t kMaxRepairLimit = 10000;
}  // namespace

ApiEffectResponse repair_orphaned_messages_effect(CapabilityRegistry& capabilities, const ApiEffectRequest& request,
                                                  OrphanRepairStep repair) {
  if (!capability_allowed(request, capabilities, "project_view", {"project_view"})) {
    return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN", "Repairing claimed messages requires project_view capability");
  }
  std::optional<std::string> inbox_id;
  if (std::optional<std::string> inbox = query_value(request, "inbox_id"); inbox && !inbox->empty()) {
    inbox_id = std::move(*inbox);
  }
  // Clamped while still signed: limit=-5 becomes 0, where a direct cast to unsigned would make it
  // a huge count; 20000 becomes 10000.
  const auto limit = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(query_integer(request.path, "limit", kDefaultRepairLimit), 0, kMaxRepairLimit));
  auto repaired = repair("workflow", inbox_id, limit);
  if (!repaired) return store_error_effect(repaired.error());
  JsonArray ids;
  ids.reserve(repaired->size());
  for (std::string& id : *repaired) ids.push_back(JsonValue(std::move(id)));
  JsonObject answer;
  answer.insert_or_assign("repaired_message_ids", JsonValue(std::move(ids)));
  return json_effect(200, JsonValue(std::move(answer)));
}

}  // namespace marnivole
