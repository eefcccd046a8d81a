/*
 * Puts one dead-lettered lane message of a run back to pending on request. The capability check
 * comes first, then the lookup of the message, then the update of its status by message id. The
 * lookup and the update are separate store calls, and an error in either one becomes the answer.
 */
#include "api/operations/dead_letter_replay.h"

#include <string>
#include <utility>

#include "api/routes/route_errors.h"
#include "workflow/operations/lane_views.h"

namespace marnivole {

namespace {
constexpr std::uint64_t kDeadLetterScanLimit = 10000;
}  // namespace

ApiEffectResponse replay_dead_letter_effect(DatabaseStore& store, CapabilityRegistry& capabilities,
                                            const ApiEffectRequest& request, std::string_view run_id) {
  if (!capability_allowed(request, capabilities, "service.manage", {"service.manage"})) {
    return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN", "Replaying dead letters requires service.manage capability");
  }
  // The first message of the run among the first 10,000 dead letters of the
  // lane: the store narrows, and reads the row only.
  store_op::ListLaneMessageRows query;
  query.run_id = std::string(run_id);
  query.limit = 1;
  query.listing.namespace_name = "workflow";
  query.listing.status = "dead-letter";
  query.listing.limit = kDeadLetterScanLimit;
  // Together with the limit of 1 this picks the message that has waited longest: of two dead
  // letters created at 101 and 106, the first is replayed and the other stays.
  query.listing.newest_first = false;
  auto dead_letter = store.run(query);
  if (!dead_letter) return store_error_effect(dead_letter.error());

  JsonObject answer;
  answer.insert_or_assign("run_id", JsonValue(run_id));
  // Having nothing to replay is a normal outcome, not a 404: a run without dead letters and an
  // unknown run both get 200 with replayed false.
  if (dead_letter->empty()) {
    answer.insert_or_assign("replayed", JsonValue(false));
    return json_effect(200, JsonValue(std::move(answer)));
  }
  const LaneMessageRow& message = dead_letter->front();
  auto updated = store.run(store_op::UpdateProjectedLaneMessageStatus{
      .message_id = message.message_id, .status = "pending", .error_json = std::nullopt});
  if (!updated) return store_error_effect(updated.error());
  answer.insert_or_assign("replayed", JsonValue(true));
  answer.insert_or_assign("dead_letter", lane_progress_value(message));
  return json_effect(200, JsonValue(std::move(answer)));
}

}  // namespace marnivole
