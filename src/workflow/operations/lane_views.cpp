/*
 * Turns rows about server runs, lane messages and usage into the JSON values of the operations
 * views. resource_value makes one pass over each of its inputs, gathers counts in locals and then
 * assembles the snapshot from them; lane_status_object and lane_progress_value map their input
 * directly. The helpers keep integer arithmetic from overflowing. The current time is passed in as
 * seconds, so the snapshot depends on its arguments alone.
 */
#include "workflow/operations/lane_views.h"

#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "json/json_builders.h"

namespace marnivole {

namespace {

// Adds one to the count under `status`: a stored value that is not a
// non-negative integer restarts at 1.
void count_status(JsonObject& counts, const std::string& status) {
  JsonValue* current = counts.find(status);
  if (current == nullptr) {
    counts.insert_or_assign(status, JsonValue(std::int64_t{1}));
    return;
  }
  // The largest i64 also restarts at 1, since adding one to it would overflow.
  std::optional<std::int64_t> value = current->get_i64();
  *current = JsonValue((value && *value >= 0 && *value < std::numeric_limits<std::int64_t>::max()) ? *value + 1
                                                                                                    : std::int64_t{1});
}

// Clamps a - b to the i64 range, as signed overflow would be undefined behaviour.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Subtracting a negative b can only overflow upwards and a positive b only downwards, so the
    // sign of b picks the limit: 0 minus the smallest i64 gives the largest.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The usage total of many large rows saturates instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // The signs are the reverse of the subtraction: only a negative b can push the sum below the
    // range.
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// Builds a nested object in a single expression. The elements of an initializer_list are const, so
// each value is copied; if a key is listed twice, the later value stays.
JsonObject members(std::initializer_list<std::pair<std::string_view, JsonValue>> list) {
  JsonObject object;
  object.reserve(list.size());
  for (const auto& [key, value] : list) object.insert_or_assign(std::string(key), value);
  return object;
}

}  // namespace

std::int64_t wall_clock_seconds() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return seconds < 0 ? 0 : seconds;
}

JsonObject lane_status_object(const std::vector<LaneStatusCount>& lanes) {
  JsonObject counts;
  counts.reserve(lanes.size());
  // Counts are assigned, not summed: if a status occurs twice, the last row's count stays.
  for (const LaneStatusCount& lane : lanes) counts.insert_or_assign(lane.status, JsonValue(lane.count));
  return counts;
}

// Builds the resource snapshot. Several members are fixed values, such as the empty class maps and
// the zero service count; the rest come from the three inputs, the mismatch count and the given
// time. Empty inputs are fine and give zero counts and a null pending age.
JsonValue resource_value(const std::vector<ServerRunStatus>& runs, const std::vector<LaneStatusCount>& lanes,
                         const JsonArray& usage_rows, std::int64_t parity_mismatches, std::int64_t now_seconds) {
  JsonObject runs_by_status;
  std::int64_t suspended = 0;
  std::int64_t terminal = 0;
  for (const ServerRunStatus& run : runs) {
    // Every run is counted under its own status, whatever the text. Suspended runs feed
    // paused_count and are not terminal; a status outside the three terminal ones, such as
    // "running", shows only in by_status and the total.
    count_status(runs_by_status, run.status);
    if (run.status == "suspended") ++suspended;
    if (run.status == "failed" || run.status == "succeeded" || run.status == "cancelled") ++terminal;
  }
  std::int64_t claimed = 0;
  std::int64_t pending = 0;
  std::int64_t dead_letters = 0;
  // Stays empty without a pending lane, which later yields null rather than an age of 0.
  std::optional<std::int64_t> oldest_pending;
  // Only these three statuses are read and others are ignored. The lanes are expected to hold one
  // row per status, as a second row would replace the first.
  for (const LaneStatusCount& lane : lanes) {
    if (lane.status == "claimed") claimed = lane.count;
    if (lane.status == "dead-letter") dead_letters = lane.count;
    if (lane.status == "pending") {
      pending = lane.count;
      oldest_pending = lane.oldest_available_at;
    }
  }
  std::int64_t usage_total = 0;
  for (const JsonValue& row : usage_rows) {
    const JsonValue* amount = row.find("amount");
    if (amount == nullptr) continue;
    // A row whose amount is absent or not an integer adds nothing to the total but still counts as
    // an event: amounts 5, "x" and none give a total of 5 and an event_count of 3.
    if (std::optional<std::int64_t> value = amount->get_i64()) usage_total = saturating_add(usage_total, *value);
  }
  const auto usage_count = static_cast<std::int64_t>(usage_rows.size());

  JsonObject snapshot;
  // max_active follows the claimed count and falls back to 1 when nothing is claimed: 0 claimed
  // gives 1, 3 claimed give 3. It is derived from the current load, not from a configured limit.
  snapshot.insert_or_assign(
      "scheduler", members({{"max_active", JsonValue(claimed == 0 ? std::int64_t{1} : claimed)},
                            {"max_queue", JsonValue()},
                            {"active", JsonValue(claimed)},
                            {"queued", JsonValue(pending)},
                            {"active_by_class", JsonValue(JsonObject())},
                            {"queued_by_class", JsonValue(JsonObject())},
                            {"dead_letter_count", JsonValue(dead_letters)},
                            {"paused_count", JsonValue(suspended)},
                            {"pause_requested_count", JsonValue(std::int64_t{0})}}));
  JsonObject run_counts;
  run_counts.insert_or_assign("total_runs", JsonValue(static_cast<std::int64_t>(runs.size())));
  run_counts.insert_or_assign("by_status", JsonValue(std::move(runs_by_status)));
  run_counts.insert_or_assign("terminal_runs", JsonValue(terminal));
  snapshot.insert_or_assign("runs", JsonValue(std::move(run_counts)));
  snapshot.insert_or_assign(
      "services", members({{"total_services", JsonValue(std::int64_t{0})}, {"by_health", JsonValue(JsonObject())}}));
  snapshot.insert_or_assign("storage_usage_bytes", JsonValue(std::int64_t{0}));
  // All rows are booked under the one kind "usage", so by_kind repeats event_count.
  snapshot.insert_or_assign("cost_ledger", members({{"workspace_id", JsonValue("workflow")},
                                                    {"event_count", JsonValue(usage_count)},
                                                    {"total_amount", JsonValue(usage_total)},
                                                    {"by_kind", members({{"usage", JsonValue(usage_count)}})}}));
  snapshot.insert_or_assign("budget_model", members({{"token_kind", JsonValue("token")},
                                                     {"time_kind", JsonValue("ms")},
                                                     {"storage_kind", JsonValue("bytes")}}));
  snapshot.insert_or_assign("policy_infra", members({{"cpu_millicores", JsonValue()}, {"memory_mb", JsonValue()}}));
  // The pending age is the given time minus the oldest available_at: 1000 and 940 give 60 seconds.
  // Both must use the same unit and epoch.
  snapshot.insert_or_assign(
      "migration",
      members({{"implementation_mode", JsonValue("native")},
               {"contract_version", JsonValue(std::int64_t{1})},
               {"schema_version", JsonValue(std::int64_t{1})},
               {"parity_mismatch_count", JsonValue(parity_mismatches)},
               {"queue_lag", members({{"pending_count", JsonValue(pending)},
                                      {"oldest_pending_age_seconds",
                                       oldest_pending ? JsonValue(saturating_sub(now_seconds, *oldest_pending))
                                                      : JsonValue()}})},
               {"replay_lag", members({{"events_behind", JsonValue(std::int64_t{0})},
                                       {"mode", JsonValue("transactional_projection")}})}}));
  return JsonValue(std::move(snapshot));
}

// Renders one lane message as a progress event whose type is derived from its status: "claimed"
// becomes "worker.claimed". The plain status is kept beside it, so a reader need not take the
// prefix off.
JsonValue lane_progress_value(const LaneMessageRow& message) {
  JsonObject row;
  // Matches the 17 members inserted below; adjust it when a member is added or removed.
  row.reserve(17);
  row.insert_or_assign("event_type", JsonValue("worker." + message.status));
  row.insert_or_assign("message_id", JsonValue(message.message_id));
  row.insert_or_assign("conversation_id", JsonValue(message.conversation_id));
  row.insert_or_assign("inbox_id", JsonValue(message.inbox_id));
  row.insert_or_assign("recipient_id", JsonValue(message.recipient_id));
  row.insert_or_assign("sender_id", JsonValue(message.sender_id));
  row.insert_or_assign("status", JsonValue(message.status));
  row.insert_or_assign("msg_type", JsonValue(message.msg_type));
  row.insert_or_assign("seq", JsonValue(message.seq));
  row.insert_or_assign("conversation_seq", JsonValue(message.conversation_seq));
  row.insert_or_assign("claimed_by", text_or_null(message.claimed_by));
  row.insert_or_assign("retry_count", JsonValue(message.retry_count));
  row.insert_or_assign("run_id", text_or_null(message.run_id));
  row.insert_or_assign("step_id", text_or_null(message.step_id));
  row.insert_or_assign("correlation_id", text_or_null(message.correlation_id));
  row.insert_or_assign("created_at", JsonValue(message.created_at));
  row.insert_or_assign("available_at", JsonValue(message.available_at));
  return JsonValue(std::move(row));
}

}  // namespace marnivole
