// Enable and disable, the heartbeat and repair on both backends, and the
// races that the PostgreSQL registry locks settle.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/services/service_backend_testing.h"
#include "json/json_writer.h"
#include "workflow/design/design_testing.h"
#include "workflow/services/service_history.h"
#include "workflow/services/service_registry.h"

namespace marnivole {
namespace service_lifecycle_test {

using testing::Backend;
using testing::ServiceBackendTest;

// Exercises enabling, disabling, heartbeats and repair against a real store, and then lets them
// race. The fixture's helpers build the request and the route and call the effect directly, while
// history and stored_row show what was left in the log and in the registry. Tests on single calls
// run on both backends, the race suite on PostgreSQL alone. Most expectations are running totals:
// an enabled declaration adds three log entries, a switch two, a heartbeat none to two.
class ServiceLifecycleTest : public ServiceBackendTest {
 protected:
  // The path is built before the id is moved into the route. The effect takes id and flag from
  // that route, so the path just makes the request look real.
  ApiEffectResponse set_enabled(std::string service_id, bool enabled, std::string body = "") {
    const std::string path = "/api/workflow/services/" + service_id + (enabled ? "/enable" : "/disable");
    return set_service_enabled_effect(services_, request("POST", path, std::move(body)),
                                      ServiceEnabledRoute{.service_id = std::move(service_id), .enabled = enabled},
                                      caps_);
  }
  ApiEffectResponse heartbeat(const std::string& service_id, std::string body) {
    return service_heartbeat_effect(services_,
                                    request("POST", "/api/workflow/services/" + service_id + "/heartbeat",
                                            std::move(body)),
                                    service_id, caps_);
  }
  // Without an id this repairs all services. The query joins the path in that case alone, so a
  // limit passed together with an id has no effect.
  ApiEffectResponse repair(std::optional<std::string> service_id, std::string query = "") {
    const std::string path =
        service_id ? "/api/workflow/services/" + *service_id + "/repair" : "/api/workflow/services/repair" + query;
    return repair_service_projections_effect(services_, request("POST", path),
                                             ServiceRepairRoute{.service_id = std::move(service_id)}, caps_);
  }
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its next line.
  void declare_ok(std::string_view id, bool enabled = true) {
    const ApiEffectResponse answer = declare(R"({"service_id":")" + std::string(id) + R"(","target_ref":"wf","enabled":)" +
                                             (enabled ? "true" : "false") + "}");
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  // The types in the order the event list gives them, with a limit far above what these tests
  // append.
  std::vector<std::string> event_types(const std::string& service_id) {
    std::vector<std::string> types;
    for (const JsonValue& event : service_event_values(history(), service_id, 10000)) {
      types.push_back(event.find("event_type")->as_string());
    }
    return types;
  }
  // Gives the member as JSON text, so a null field reads "null" and a missing one "absent".
  std::string member(const ApiEffectResponse& answer, std::string_view key) {
    const JsonValue body = body_of(answer);
    const JsonValue* value = body.find(key);
    return value != nullptr ? compact_json(*value) : "absent";
  }
};

// Takes one service through disable, enable and enable again, after checking that an unknown id
// appends nothing. The clock moves on between the steps so that each version's time can be
// recognised.
TEST_P(ServiceLifecycleTest, EnableAndDisable) {
  const ApiEffectResponse unknown = set_enabled("ghost", true);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"code":"MARNIVOLE_SERVICE_NOT_FOUND","message":"Unknown service_id: ghost"})");
  EXPECT_TRUE(history().empty());

  clock_ms_ = 100;
  declare_ok("s1");
  clock_ms_ = 200;
  const ApiEffectResponse disabled = set_enabled("s1", false, "not json");  // the body is ignored
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(member(disabled, "enabled"), "false");
  EXPECT_EQ(member(disabled, "lifecycle_status"), R"("stopped")");
  EXPECT_EQ(member(disabled, "health_status"), R"("stopped")");
  EXPECT_EQ(member(disabled, "updated_at_ms"), "200");
  // The new version changes updated_at_ms but keeps the creation time of the first declaration.
  EXPECT_EQ(member(disabled, "created_at_ms"), "100");
  ASSERT_EQ(history().size(), 5u);  // a new version and one event
  EXPECT_TRUE(history()[3].entity_id.starts_with("service_def:s1:200:"));

  // Enabling appends no "service.degraded": enabled, still stopped.
  clock_ms_ = 300;
  const ApiEffectResponse enabled = set_enabled("s1", true);
  ASSERT_EQ(enabled.status, 200);
  EXPECT_EQ(member(enabled, "enabled"), "true");
  EXPECT_EQ(member(enabled, "lifecycle_status"), R"("stopped")");
  // The service is already enabled, yet the log still grows by two.
  ASSERT_EQ(set_enabled("s1", true).status, 200);  // unconditional: another version
  EXPECT_EQ(event_types("s1"), (std::vector<std::string>{"service.enabled", "service.degraded", "service.stopped",
                                                         "service.enabled", "service.enabled"}));
  // Three entries from declaring and two from each of the three switches: 3 + 6 = 9.
  EXPECT_EQ(stored_row("s1")->last_authoritative_seq, 9);

  // Surrounding white space in the route id finds nothing.
  EXPECT_EQ(set_enabled(" s1", false).status, 404);

  caps_.held = {"service.inspect"};
  const ApiEffectResponse refused = set_enabled("s1", false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"code":"MARNIVOLE_CAPABILITY_FORBIDDEN","message":"Changing service lifecycle requires service.manage capability"})");
}

// The broken definition is stamped 99999, later than the declared one, which makes it the latest
// version and the one the switch has to start from. The conflict must leave the log as long as it
// was.
TEST_P(ServiceLifecycleTest, AMalformedLatestDefinitionConflicts) {
  declare_ok("s1");
  raw_append("bad", R"({"metadata":{"entity_type":"service_definition","service_id":"s1","updated_at_ms":99999},"properties":[]})");
  const std::size_t before = history().size();
  const ApiEffectResponse answer = set_enabled("s1", false);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body,
            R"({"code":"MARNIVOLE_SERVICE_MUTATION_CONFLICT","message":"transaction aborted: service definition properties must be an object"})");
  EXPECT_EQ(history().size(), before);
}

// Sends a series of beats to one service and counts the log after them: 3 entries from declaring,
// 4 after the recovery, 5 after the first error, 6 after the second.
TEST_P(ServiceLifecycleTest, Heartbeats) {
  clock_ms_ = 100;
  declare_ok("s1");
  clock_ms_ = 200;
  // First beat after declare: "degraded" recovers.
  const ApiEffectResponse first = heartbeat("s1", R"({"instance_id":" i1 "})");
  ASSERT_EQ(first.status, 200) << first.body;
  // The declared row lacks instance_id and last_error, so these two are added at the end, while
  // the other four stamped fields are replaced where they stand.
  EXPECT_TRUE(first.body.ends_with(R"("instance_id":" i1 ","last_error":null})")) << first.body;
  EXPECT_EQ(member(first, "lifecycle_status"), R"("healthy")");
  EXPECT_EQ(member(first, "health_status"), R"("healthy")");
  EXPECT_EQ(member(first, "last_heartbeat_ms"), "200");
  EXPECT_EQ(member(first, "updated_at_ms"), "200");
  EXPECT_EQ(event_types("s1").back(), "service.healthy");
  // The recovery is the fourth entry, and the row takes over its sequence.
  EXPECT_EQ(stored_row("s1")->last_authoritative_seq, 4);
  EXPECT_EQ(JsonValue(stored_row("s1")->payload), body_of(first));
  const JsonArray events = service_event_values(history(), "s1", 10);
  // The instance id goes into the event untrimmed, as it does into the row.
  EXPECT_EQ(compact_json(*events.back().find("payload")), R"({"health_status":"healthy","instance_id":" i1 "})");

  // The same error twice: one event.
  ASSERT_EQ(heartbeat("s1", R"({"instance_id":"i1","payload":{"last_error":"boom"}})").status, 200);
  // The row already holds "boom" and is healthy, so this beat has neither a new error nor a
  // recovery to log.
  const ApiEffectResponse again = heartbeat("s1", R"({"instance_id":"i1","payload":{"last_error":"boom"}})");
  EXPECT_EQ(member(again, "last_error"), R"("boom")");
  EXPECT_EQ(event_types("s1"), (std::vector<std::string>{"service.enabled", "service.degraded", "service.healthy",
                                                         "service.error_changed"}));
  EXPECT_EQ(stored_row("s1")->last_authoritative_seq, 5);
  // Then an empty payload: null, no event; then a number: "" and an event.
  EXPECT_EQ(member(heartbeat("s1", R"({"instance_id":"i1"})"), "last_error"), "null");
  EXPECT_EQ(history().size(), 5u);
  // The beat before cleared the error to null, so the empty string made from 7 counts as a change.
  EXPECT_EQ(member(heartbeat("s1", R"({"instance_id":"i1","payload":{"last_error":7}})"), "last_error"), R"("")");
  EXPECT_EQ(history().size(), 6u);
  EXPECT_EQ(compact_json(*service_event_values(history(), "s1", 10).back().find("payload")),
            R"({"instance_id":"i1","last_error":""})");
}

// Uses rows put straight into the store, with no definition in the log, to show that a heartbeat
// depends on the stored row alone. Malformed requests and a missing capability follow.
TEST_P(ServiceLifecycleTest, HeartbeatEdges) {
  // A trigger-shaped row: healthy, starting; nothing appended, its seq kept.
  put_row("t1", R"({"service_id":"t1","lifecycle_status":"starting","health_status":"healthy","instance_id":"old","z":1})");
  const ApiEffectResponse beat = heartbeat("t1", R"({"instance_id":"i2"})");
  ASSERT_EQ(beat.status, 200) << beat.body;
  // Keys of the stored row keep their stored order, added ones follow.
  EXPECT_EQ(beat.body,
            R"({"health_status":"healthy","instance_id":"i2","lifecycle_status":"healthy","service_id":"t1","z":1,)"
            R"("last_heartbeat_ms":1000,"updated_at_ms":1000,"last_error":null})");
  EXPECT_TRUE(history().empty());
  // Nothing was appended, so the sequence the row was put with stays, although its fields changed.
  EXPECT_EQ(stored_row("t1")->last_authoritative_seq, 0);

  // Health compared exactly: "Degraded" does not recover; both events at once.
  put_row("t2", R"({"health_status":"Degraded"})");
  // This row has no service_id field either: it is found by its key.
  ASSERT_EQ(heartbeat("t2", R"({"instance_id":"i"})").status, 200);
  EXPECT_TRUE(history().empty());
  put_row("t3", R"({"health_status":"stopped","enabled":false})");
  // A stopped service recovers even though it is disabled, and the beat does not switch it back
  // on.
  const ApiEffectResponse both = heartbeat("t3", R"({"instance_id":"i","payload":{"last_error":"x"}})");
  EXPECT_EQ(member(both, "enabled"), "false");
  EXPECT_EQ(event_types("t3"), (std::vector<std::string>{"service.healthy", "service.error_changed"}));
  EXPECT_EQ(stored_row("t3")->last_authoritative_seq, 2);

  struct Refusal {
    std::string service_id;
    std::string body;
    int status;
    std::string message_start;
  };
  // The 422 cases fail before the store is asked, so the existing t1 does not matter to them. The
  // 404 cases are well formed and fail at the row lookup, where an empty id is treated like an
  // unknown one.
  const Refusal refusals[] = {
      {"t1", R"({"instance_id":" \t"})", 422, "instance_id must not be empty"},
      {"t1", R"({"instance_id":"i","payload":null})", 422, "invalid type: null, expected a map"},
      {"t1", "[]", 422, "invalid length 0, expected struct HeartbeatInput with 2 elements"},
      {"ghost", R"({"instance_id":"i"})", 404, "Unknown service_id: ghost"},
      {"", R"({"instance_id":"i"})", 404, "Unknown service_id: "},
  };
  for (const Refusal& r : refusals) {
    const ApiEffectResponse answer = heartbeat(r.service_id, r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_TRUE(body_of(answer).find("message")->as_string().starts_with(r.message_start)) << answer.body;
  }
  // Holding service.heartbeat alone is not enough, as the check also lists service.manage. The
  // unreadable body gives no 422, because the capability is asked about first.
  caps_.held = {"service.heartbeat"};
  const ApiEffectResponse refused = heartbeat("t1", "not json");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"code":"MARNIVOLE_CAPABILITY_FORBIDDEN","message":"Recording service heartbeat requires service.heartbeat capability"})");
}

// Damages stored rows on purpose and checks which of them a repair restores from the log: all, the
// first few by id, or a single one. Then the log itself is spoiled, first by a tombstone and later
// by a definition that cannot be folded.
TEST_P(ServiceLifecycleTest, Repair) {
  // Declared out of order, so the sorted answers below show that repair goes by id and not by the
  // log.
  for (std::string_view id : {"c", "a", "b"}) declare_ok(id);
  put_row("c", R"({"stale":true})");
  const ApiEffectResponse none = repair(std::nullopt, "?limit=0");
  EXPECT_EQ(none.body, R"({"repaired_service_ids":[]})");
  const ApiEffectResponse two = repair(std::nullopt, "?limit=2");
  EXPECT_EQ(two.body, R"({"repaired_service_ids":["a","b"]})");
  // With a limit of 2 the repair stops after a and b, so c keeps its damaged row.
  EXPECT_EQ(JsonValue(stored_row("c")->payload), testing::json(R"({"stale":true})"));
  EXPECT_EQ(repair(std::nullopt).body, R"({"repaired_service_ids":["a","b","c"]})");
  EXPECT_EQ(*stored_row("c")->payload.find("service_id"), JsonValue("c"));

  // One service: its row alone, the reducer's row in the answer.
  put_row("a", R"({"stale":true})");
  // b is damaged as well, to show that repairing a leaves it alone.
  put_row("b", R"({"stale":true})");
  const ApiEffectResponse one = repair("a");
  ASSERT_EQ(one.status, 200);
  EXPECT_TRUE(one.body.starts_with(R"({"service_id":"a","projection":{"service_id":"a","service_kind":"daemon")"))
      << one.body;
  EXPECT_EQ(JsonValue(stored_row("b")->payload), testing::json(R"({"stale":true})"));

  // A tombstoned definition: 404, and its old row stays.
  for (const RawEntityEvent& event : history()) {
    // The tombstone has to name the definition's exact entity id, whose tail after the service id
    // varies, so it is looked up in the log.
    if (event.entity_id.starts_with("service_def:b:")) {
      auto removed = store_->run(store_op::RawAppend{.namespace_name = "workflow", .event_id = "tomb-b",
                                                     .entity_kind = "node", .entity_id = event.entity_id,
                                                     .op = "TOMBSTONE", .payload_json = "{}"});
      ASSERT_TRUE(removed.has_value());
    }
  }
  EXPECT_EQ(repair("b").status, 404);
  // b's events are still in the log, but without a definition they make no row. The repair skips b
  // and does not delete what is stored for it.
  EXPECT_EQ(repair(std::nullopt).body, R"({"repaired_service_ids":["a","c"]})");
  EXPECT_EQ(JsonValue(stored_row("b")->payload), testing::json(R"({"stale":true})"));

  // A history the reducer rejects: 500 for one and for all, nothing written.
  raw_append("bad", R"({"metadata":{"entity_type":"service_definition","service_id":"z"},"properties":1})");
  put_row("a", R"({"stale":true})");
  // Both repairs run while this list is built, before the first check, so the damaged row tested
  // after the loop has survived the two of them.
  for (const ApiEffectResponse& answer : {repair("a"), repair(std::nullopt)}) {
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body,
              R"({"code":"MARNIVOLE_SERVICE_HISTORY_INVALID","message":"service definition properties must be an object"})");
  }
  EXPECT_EQ(JsonValue(stored_row("a")->payload), testing::json(R"({"stale":true})"));

  caps_.held = {"service.inspect"};
  EXPECT_EQ(repair(std::nullopt).body,
            R"({"code":"MARNIVOLE_CAPABILITY_FORBIDDEN","message":"Repairing service projections requires service.manage capability"})");
}

// Both backends have to give the same answers, as the expectations make no difference between
// them.
INSTANTIATE_TEST_SUITE_P(Backends, ServiceLifecycleTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         testing::backend_name);

// Races that lose writes on PostgreSQL without the registry locks.
class ServiceRaceTest : public ServiceLifecycleTest {};

// A heartbeat writes back the whole row it read. Without the lock, one that read before the
// disable and wrote after it would restore enabled to true. Four beats and one disable run at
// once, over six rounds to give a bad order several chances.
TEST_P(ServiceRaceTest, HeartbeatsRacingADisableLeaveItDisabled) {
  for (int round = 0; round < 6; ++round) {
    const std::string id = "hb-" + std::to_string(round);
    declare_ok(id);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        EXPECT_EQ(heartbeat(id, R"({"instance_id":"i)" + std::to_string(i) + R"("})").status, 200);
      });
    }
    threads.emplace_back([&] { EXPECT_EQ(set_enabled(id, false).status, 200); });
    for (std::thread& thread : threads) thread.join();
    // Enabled is the one field that holds for any order. The lifecycle state does not, since a
    // beat that comes after the disable sets it to healthy.
    EXPECT_EQ(*stored_row(id)->payload.find("enabled"), JsonValue(false)) << round;
  }
}

// Three declarations and three full repairs run together in each round. A repair that folded an
// older log must not overwrite the row of a declaration that finished in the meantime.
TEST_P(ServiceRaceTest, RepairAllRacingDeclarationsLeavesTheFold) {
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        // The target changes with the round, v0 to v3, so a row left over from an earlier one can
        // be told from the current fold.
        const std::string body = R"({"service_id":"r)" + std::to_string(i) + R"(","target_ref":"v)" +
                                 std::to_string(round) + R"("})";
        EXPECT_EQ(declare(body).status, 200);
      });
      threads.emplace_back([&] { EXPECT_EQ(repair(std::nullopt).status, 200); });
    }
    for (std::thread& thread : threads) thread.join();
    // The rows' payloads (their sequences follow every later append to the
    // log, other services' included, so only a repair brings them level).
    auto folded = service_projection_values(history());
    ASSERT_TRUE(folded.has_value());
    for (const auto& [id, entry] : *folded) {
      // Walks the folded services and looks up the row of each, so a service missing from the
      // store fails here too.
      std::optional<NamedProjection> stored = stored_row(id);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(JsonValue(stored->payload), JsonValue(entry.row)) << id << " round " << round;
    }
  }
}

// PostgreSQL alone, where the registry locks decide these races.
INSTANTIATE_TEST_SUITE_P(Postgres, ServiceRaceTest, ::testing::Values(Backend::kPostgres), testing::backend_name);

}  // namespace service_lifecycle_test
}  // namespace marnivole
