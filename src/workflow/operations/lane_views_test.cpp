/*
 * Pins the resource snapshot, the lane progress row and the lane status object by building small
 * inputs in memory and comparing the result with exact JSON text or single members. Whole-object
 * comparisons go through compact_json, so they fix key order and nulls as well as values, while
 * the at helper picks out one nested member. The clock is passed in as a plain number, which lets
 * the age cases use extreme times without waiting or reading the real clock.
 */
#include "workflow/operations/lane_views.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/json_writer.h"

namespace marnivole {
namespace lane_views_test {

// The elements of a braced list are evaluated left to right, so the id is joined from status
// before the second element moves it away. Function call arguments would promise no such order.
ServerRunStatus run_with(std::string status) { return ServerRunStatus{"r-" + status, std::move(status)}; }

LaneStatusCount lanes_with(std::string status, std::int64_t count, std::int64_t oldest_available_at = 0) {
  return LaneStatusCount{std::move(status), count, oldest_available_at};
}

LaneMessageRow lane_with(std::string status, std::int64_t available_at = 0) {
  LaneMessageRow message;
  // The id has to be built before the next line moves status out.
  message.message_id = "m-" + status;
  message.status = std::move(status);
  message.available_at = available_at;
  return message;
}

// Walks nested objects key by key. A missing key records a test failure naming that key and yields
// a shared null, so the reference stays valid and the test can carry on. Otherwise the reference
// points into value, which must outlive it; the tests keep their snapshots in locals for that
// reason.
const JsonValue& at(const JsonValue& value, std::initializer_list<std::string_view> path) {
  const JsonValue* current = &value;
  for (std::string_view key : path) {
    current = current->find(key);
    EXPECT_NE(current, nullptr) << key;
    if (current == nullptr) {
      static const JsonValue null_value;
      return null_value;
    }
  }
  return *current;
}

// With nothing to report, max_active is still 1 while active is 0, and the oldest pending age is
// null, not 0 or the clock value 1000.
TEST(ResourceValueTest, EmptyInputsGolden) {
  EXPECT_EQ(compact_json(resource_value({}, {}, {}, 0, 1000)),
            R"({"scheduler":{"max_active":1,"max_queue":null,"active":0,"queued":0,"active_by_class":{},)"
            R"("queued_by_class":{},"dead_letter_count":0,"paused_count":0,"pause_requested_count":0},)"
            R"("runs":{"total_runs":0,"by_status":{},"terminal_runs":0},)"
            R"("services":{"total_services":0,"by_health":{}},"storage_usage_bytes":0,)"
            R"("cost_ledger":{"workspace_id":"workflow","event_count":0,"total_amount":0,"by_kind":{"usage":0}},)"
            R"("budget_model":{"token_kind":"token","time_kind":"ms","storage_kind":"bytes"},)"
            R"("policy_infra":{"cpu_millicores":null,"memory_mb":null},)"
            R"("migration":{"implementation_mode":"native","contract_version":1,"schema_version":1,)"
            R"("parity_mismatch_count":0,"queue_lag":{"pending_count":0,"oldest_pending_age_seconds":null},)"
            R"("replay_lag":{"events_behind":0,"mode":"transactional_projection"}}})");
}

TEST(ResourceValueTest, ClaimedCountsSetActiveAndMaxActive) {
  struct Case {
    int claimed;
    std::int64_t max_active;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
    std::vector<LaneStatusCount> lanes;
    // Zero claims are given as an absent status row, not as a row with count 0. The expected
    // max_active is the claimed count with a floor of 1: 0 gives 1, and 3 gives 3.
    if (c.claimed > 0) lanes.push_back(lanes_with("claimed", c.claimed));
    const JsonValue snapshot = resource_value({}, lanes, {}, 0, 0);
    EXPECT_EQ(at(snapshot, {"scheduler", "max_active"}).get_i64(), c.max_active) << c.claimed;
    EXPECT_EQ(at(snapshot, {"scheduler", "active"}).get_i64(), c.claimed) << c.claimed;
  }
}

TEST(ResourceValueTest, StatusTablesCountExactTextsInFirstSeenOrder) {
  const std::vector<ServerRunStatus> runs = {run_with("queued"),    run_with("suspended"), run_with("Suspended"),
                                             run_with("succeeded"), run_with("cancelling"), run_with("failed"),
                                             run_with("cancelled"), run_with("queued")};
  // As the store counts them: by exact text, in first-seen order, each with
  // its smallest available_at.
  const std::vector<LaneStatusCount> lanes = {lanes_with("pending", 2, 90), lanes_with("dead_letter", 1),
                                              lanes_with("dead-letter", 2)};
  const JsonValue snapshot = resource_value(runs, lanes, {}, 2, 100);
  EXPECT_EQ(compact_json(at(snapshot, {"runs"})),
            R"({"total_runs":8,"by_status":{"queued":2,"suspended":1,"Suspended":1,"succeeded":1,"cancelling":1,)"
            R"("failed":1,"cancelled":1},"terminal_runs":3})");
  // Only the exact lower-case "suspended" counts as paused, since "Suspended" has its own entry in
  // the table. Likewise the three terminal runs are succeeded, failed and cancelled, without
  // cancelling.
  EXPECT_EQ(at(snapshot, {"scheduler", "paused_count"}).get_i64(), 1);
  // The 2 equals the count of the hyphenated spelling alone; adding the underscore row would make
  // 3.
  EXPECT_EQ(at(snapshot, {"scheduler", "dead_letter_count"}).get_i64(), 2);
  EXPECT_EQ(at(snapshot, {"scheduler", "queued"}).get_i64(), 2);
  EXPECT_EQ(at(snapshot, {"migration", "parity_mismatch_count"}).get_i64(), 2);
  // The age is the clock less the smallest available_at of the pending lane: 100 - 90 = 10.
  EXPECT_EQ(compact_json(at(snapshot, {"migration", "queue_lag"})),
            R"({"pending_count":2,"oldest_pending_age_seconds":10})");
  EXPECT_EQ(compact_json(JsonValue(lane_status_object(lanes))), R"({"pending":2,"dead_letter":1,"dead-letter":2})");
}

TEST(ResourceValueTest, PendingAgeIsSignedAndSaturates) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now, available_at, age;
  };
  // A message due in the future gives a negative age, 1000 - 1030 = -30. The other two differences
  // do not fit 64 bits: kMax + 5 is held at kMax, and -5 - kMax, which is four below kMin, is held
  // at kMin.
  for (const Case& c : {Case{1000, 1030, -30}, Case{kMax, -5, kMax}, Case{-5, kMax, kMin}}) {
    const JsonValue snapshot = resource_value({}, {lanes_with("pending", 1, c.available_at)}, {}, 0, c.now);
    EXPECT_EQ(at(snapshot, {"migration", "queue_lag", "oldest_pending_age_seconds"}).get_i64(), c.age);
  }
}

TEST(ResourceValueTest, UsageTotalAddsOnlyIntegerAmounts) {
  JsonArray rows;
  // The loop variable is a copy because elements of an initializer list are const and could not be
  // moved from.
  for (JsonValue amount : {JsonValue(std::int64_t{5}), JsonValue(2.5), JsonValue("7"), JsonValue(std::int64_t{-2}),
                           JsonValue(std::uint64_t{1} << 63)}) {
    JsonObject row;
    row.insert_or_assign("amount", std::move(amount));
    rows.push_back(JsonValue(std::move(row)));
  }
  rows.push_back(JsonValue(JsonObject()));
  const JsonValue snapshot = resource_value({}, {}, rows, 0, 0);
  // Only 5 and -2 enter the total, giving 3. The float, the string, the unsigned 2^63 (one above
  // the signed maximum) and the row without an amount add nothing, yet all six rows count as
  // events.
  EXPECT_EQ(compact_json(at(snapshot, {"cost_ledger"})),
            R"({"workspace_id":"workflow","event_count":6,"total_amount":3,"by_kind":{"usage":6}})");
}

TEST(LaneProgressValueTest, RowKeysAndNulls) {
  // A status containing a space shows that event_type is a plain join, with no escaping or check
  // against known words.
  LaneMessageRow message = lane_with("odd status", 7);
  message.message_id = "m1";
  message.conversation_id = "c1";
  message.inbox_id = "i1";
  message.recipient_id = "to";
  message.sender_id = "from";
  message.msg_type = "task";
  message.seq = 3;
  message.conversation_seq = 2;
  message.retry_count = 4;
  message.created_at = 5;
  EXPECT_EQ(compact_json(lane_progress_value(message)),
            R"({"event_type":"worker.odd status","message_id":"m1","conversation_id":"c1","inbox_id":"i1",)"
            R"("recipient_id":"to","sender_id":"from","status":"odd status","msg_type":"task","seq":3,)"
            R"("conversation_seq":2,"claimed_by":null,"retry_count":4,"run_id":null,"step_id":null,)"
            R"("correlation_id":null,"created_at":5,"available_at":7})");
  message.claimed_by = "w";
  message.run_id = "r";
  message.step_id = "s";
  message.correlation_id = "k";
  const JsonValue row = lane_progress_value(message);
  // Joining the four texts checks in one comparison that each optional member, null above, now
  // appears under its own key.
  EXPECT_EQ(compact_json(at(row, {"claimed_by"})) + compact_json(at(row, {"run_id"})) +
                compact_json(at(row, {"step_id"})) + compact_json(at(row, {"correlation_id"})),
            R"("w""r""s""k")");
}

}  // namespace lane_views_test
}  // namespace marnivole
