// Declare and the reads on both backends.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/services/service_backend_testing.h"
#include "json/json_writer.h"
#include "workflow/services/service_locks.h"
#include "workflow/services/service_registry.h"

namespace marnivole {
namespace service_declare_read_test {

using testing::Backend;
using testing::ServiceBackendTest;

// Checks that declaring a service appends to the log and stores the fold of that log, and that the
// list, single-row and event reads answer from the result. The tests set the fixture's clock, call
// declare or read, then compare the answer with the raw history and the stored row. The declare
// suite runs on SQLite and PostgreSQL. The lock suite runs on PostgreSQL alone and uses threads to
// show which declarations wait for each other.
constexpr std::string_view kS1 =
    R"({"service_id":" s1 ","target_ref":"wf","trigger_specs":[{"type":"schedule","cooldown_ms":60000}]})";

// A suite name of its own, so the instantiation below can choose the backends for these tests
// alone.
class ServiceDeclareTest : public ServiceBackendTest {};

// Follows one service through two declarations, checking the answer, the log and the stored row
// after the first and the growth of the log after the second. The counts build on each other:
// three nodes, then two more.
TEST_P(ServiceDeclareTest, DeclareAppendsFoldsAndWritesTheRow) {
  clock_ms_ = 5000;
  const ApiEffectResponse first = declare(std::string(kS1));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.content_type, "application/json");
  // The reducer's order in the answer.
  EXPECT_TRUE(first.body.starts_with(R"({"service_id":"s1","service_kind":"daemon","target_kind":"workflow")"))
      << first.body;
  const JsonValue row = body_of(first);
  // Pins the width of the reducer's row, so a field added or dropped there shows up here.
  EXPECT_EQ(row.as_object().size(), 28u);
  // service.degraded is the last event of an enabled declaration, so it decides both states.
  EXPECT_EQ(*row.find("lifecycle_status"), JsonValue("degraded"));
  EXPECT_EQ(*row.find("health_status"), JsonValue("degraded"));
  EXPECT_EQ(compact_json(*row.find("trigger_specs")), R"([{"type":"schedule","cooldown_ms":60000}])");
  EXPECT_EQ(*row.find("created_at_ms"), JsonValue(5000));

  // Definition, service.enabled, service.degraded; all with one time.
  std::vector<RawEntityEvent> events = history();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].entity_id.starts_with("service_def:s1:5000:"));
  EXPECT_TRUE(events[1].entity_id.starts_with("service_evt:s1:5000:"));
  for (const RawEntityEvent& event : events) {
    EXPECT_EQ(event.entity_kind, "node");
    EXPECT_EQ(event.op, "ADD");
    EXPECT_EQ(event.event_id.size(), 36u);
  }
  // The payload is held as a string inside the node's own JSON, hence the escaped quotes. kS1
  // names neither flag, so this also pins the defaults: enabled true, autostart false.
  EXPECT_NE(events[1].payload_json.find(R"("payload_json":"{\"enabled\":true,\"autostart\":false}")"),
            std::string::npos);
  EXPECT_NE(events[2].payload_json.find(R"("service_event_type":"service.degraded")"), std::string::npos);

  // The store keeps the same row under the trimmed id, with sorted keys.
  std::optional<NamedProjection> stored = stored_row("s1");
  ASSERT_TRUE(stored.has_value());
  // The two sides order their keys differently, so this equality does not depend on key order. The
  // next line pins the stored order.
  EXPECT_EQ(JsonValue(stored->payload), row);
  EXPECT_EQ(stored->payload.member_at(0).key, "autostart");
  // Three appends to a fresh log give sequences 1 to 3, and the row carries the last of them.
  EXPECT_EQ(stored->last_authoritative_seq, 3);
  EXPECT_EQ(stored->last_materialized_seq, 3);
  EXPECT_EQ(stored->materialization_status, "ready");

  // Declared again, disabled: a new version and one event; "stopped".
  clock_ms_ = 6000;
  const ApiEffectResponse second = declare(R"({"service_id":"s1","target_ref":"wf","enabled":false})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(*body_of(second).find("lifecycle_status"), JsonValue("stopped"));
  EXPECT_EQ(*body_of(second).find("enabled"), JsonValue(false));
  events = history();
  // Three nodes from the first declaration plus two from the second: the definition at index 3 and
  // service.stopped at index 4.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_NE(events[4].payload_json.find(R"("payload_json":"{\"enabled\":false,\"autostart\":false}")"),
            std::string::npos);
  EXPECT_EQ(stored_row("s1")->last_authoritative_seq, 5);
  // One capability question per declaration, asked under the same action both times.
  EXPECT_EQ(caps_.actions, (std::vector<std::string>{"service.manage", "service.manage"}));
}

// Sends bodies that fail at parsing, at a missing field, at blank or malformed values and at a
// null map, then a request without the capability. The history is checked once at the end, which
// covers all of them.
TEST_P(ServiceDeclareTest, RefusalsWriteNothing) {
  struct Case {
    std::string body;
    int status;
    std::string message_start;
  };
  // Messages are compared by their start alone, so text that follows the given part does not
  // matter.
  const Case cases[] = {
      {"", 422, "EOF while parsing a value at line 1 column 0"},
      {"{}", 422, "missing field `service_id`"},
      {R"({"service_id":"  ","target_ref":"w"})", 422, "service_id, service_kind, target_kind, and target_ref are required"},
      {R"({"service_id":"s","target_ref":"w","trigger_specs":["x"]})", 422, "trigger_specs[].type is required"},
      {R"({"service_id":"s","target_ref":"w","restart_policy":null})", 422, "invalid type: null, expected a map"},
  };
  for (const Case& c : cases) {
    const ApiEffectResponse answer = declare(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    const JsonValue body = body_of(answer);
    EXPECT_EQ(*body.find("code"), JsonValue("MARNIVOLE_INVALID_REQUEST"));
    EXPECT_TRUE(body.find("message")->as_string().starts_with(c.message_start)) << answer.body;
  }
  // The capability first: the body is not read.
  caps_.held = {"service.inspect"};
  const ApiEffectResponse forbidden = declare("not json");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body,
            R"({"code":"MARNIVOLE_CAPABILITY_FORBIDDEN","message":"Declaring service requires service.manage capability"})");
  EXPECT_TRUE(history().empty());
}

// The rebuild folds the whole log, so a broken definition of service "other" stops the declaration
// of s1 as well. The failure comes after s1's three nodes were appended, which makes this a test
// of the rollback too.
TEST_P(ServiceDeclareTest, AnotherServicesMalformedDefinitionFailsTheFold) {
  raw_append("bad", R"({"metadata":{"entity_type":"service_definition","service_id":"other"},"properties":[]})");
  const ApiEffectResponse answer = declare(std::string(kS1));
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body,
            R"({"code":"MARNIVOLE_SERVICE_DECLARATION_CONFLICT","message":"transaction aborted: service definition properties must be an object"})");
  // The one entry left is the raw append made before the declaration.
  EXPECT_EQ(history().size(), 1u);  // rolled back
  EXPECT_FALSE(stored_row("s1").has_value());
}

// Definitions compete by their time, not by their place in the log: the one stamped 9000 still
// supplies target_ref after a later append stamped 1000. Events do not lose out that way, so the
// service ends up with the newer definition's target and the last event's state.
TEST_P(ServiceDeclareTest, AnOlderClockKeepsTheNewerVersionsFields) {
  clock_ms_ = 9000;
  ASSERT_EQ(declare(R"({"service_id":"s1","target_ref":"new"})").status, 200);
  clock_ms_ = 1000;
  const ApiEffectResponse older = declare(R"({"service_id":"s1","target_ref":"old","enabled":false})");
  ASSERT_EQ(older.status, 200);
  const JsonValue row = body_of(older);
  EXPECT_EQ(*row.find("target_ref"), JsonValue("new"));
  // The new events are folded all the same.
  EXPECT_EQ(*row.find("enabled"), JsonValue(false));
  EXPECT_EQ(*row.find("lifecycle_status"), JsonValue("stopped"));
}

// Builds a registry of two declared services and two rows put straight into the store, then reads
// it as a list, as single rows and as events. The clock values 100 and 200 let the event times be
// told apart.
TEST_P(ServiceDeclareTest, Reads) {
  clock_ms_ = 100;
  ASSERT_EQ(declare(std::string(kS1)).status, 200);
  clock_ms_ = 200;
  ASSERT_EQ(declare(R"({"service_id":"s1","target_ref":"wf","enabled":false})").status, 200);
  ASSERT_EQ(declare(R"({"service_id":"b","target_ref":"wf"})").status, 200);
  // Rows without a usable id cannot come from a declaration, so they are written directly and
  // leave the log alone.
  put_row("zz-no-id", R"({"x":1})");
  put_row("zz-numeric", R"({"service_id":5})");

  // List: ids that are not strings first, then by id bytes; the limit.
  auto listed_ids = [&](std::string query) {
    // Joins the ids in the order answered, with a missing id shown as null, so one string checks
    // order and count together.
    const ApiEffectResponse answer = read(ServiceRead::Kind::kList, "", query);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::string ids;
    const JsonValue listed = body_of(answer);
    for (const JsonValue& row : listed.find("services")->as_array()) {
      const JsonValue* id = row.find("service_id");
      ids += (id != nullptr ? compact_json(*id) : "null") + " ";
    }
    return ids;
  };
  EXPECT_EQ(listed_ids(""), R"(null 5 "b" "s1" )");
  // The limit cuts after sorting: four rows with limit 3 lose "s1", the last one.
  EXPECT_EQ(listed_ids("?limit=3"), R"(null 5 "b" )");
  // Zero and negative limits give an empty list, while text that is no number acts as if no limit
  // were given.
  EXPECT_EQ(listed_ids("?limit=0"), "");
  EXPECT_EQ(listed_ids("?limit=-4"), "");
  EXPECT_EQ(listed_ids("?limit=abc"), R"(null 5 "b" "s1" )");
  EXPECT_EQ(listed_ids("?limit=20000"), R"(null 5 "b" "s1" )");

  // One row: the stored payload in the store's order.
  const ApiEffectResponse one = read(ServiceRead::Kind::kService, "s1");
  ASSERT_EQ(one.status, 200);
  // Here autostart leads, while the answer to a declaration starts with service_id: a read returns
  // the stored key order, not the reducer's.
  EXPECT_TRUE(one.body.starts_with(R"({"autostart":false,)")) << one.body;
  EXPECT_EQ(*body_of(one).find("lifecycle_status"), JsonValue("stopped"));
  const ApiEffectResponse missing = read(ServiceRead::Kind::kService, "x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"MARNIVOLE_SERVICE_NOT_FOUND","message":"Unknown service_id: x"})");

  // Events: oldest first, cut at the limit (at least 1).
  const ApiEffectResponse events = read(ServiceRead::Kind::kEvents, "s1");
  ASSERT_EQ(events.status, 200);
  const JsonValue listed = body_of(events);
  EXPECT_EQ(*listed.find("service_id"), JsonValue("s1"));
  const JsonArray& list = listed.find("events")->as_array();
  // Two events from the first declaration and one from the second. Definitions are not listed, nor
  // is what service b appended.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(*list[0].find("event_type"), JsonValue("service.enabled"));
  EXPECT_EQ(*list[1].find("event_type"), JsonValue("service.degraded"));
  EXPECT_EQ(*list[2].find("event_type"), JsonValue("service.stopped"));
  EXPECT_EQ(compact_json(*list[2].find("payload")), R"({"enabled":false,"autostart":false})");
  EXPECT_EQ(*list[2].find("ts_ms"), JsonValue(200));
  // Unlike the list, where 0 means nothing, a limit of 0 is raised to 1 here.
  EXPECT_EQ(body_of(read(ServiceRead::Kind::kEvents, "s1", "?limit=0")).find("events")->as_array().size(), 1u);
  EXPECT_EQ(body_of(read(ServiceRead::Kind::kEvents, "s1", "?limit=2")).find("events")->as_array().size(), 2u);
  // An unknown id is answered with an empty list, where the single-row read gives a 404.
  EXPECT_EQ(read(ServiceRead::Kind::kEvents, "x").body, R"({"service_id":"x","events":[]})");

  // "service.inspect" without "project_view" is refused.
  caps_.held = {"service.inspect"};
  const ApiEffectResponse refused = read(ServiceRead::Kind::kList, "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"code":"MARNIVOLE_CAPABILITY_FORBIDDEN","message":"Inspecting service requires service.inspect capability"})");
}

// Four threads declare the same service, two enabled and two disabled. Which one finishes last is
// open, so the stored row is compared with a fresh fold of the log instead of a fixed value. A row
// built from a log that lacked another thread's nodes would differ.
TEST_P(ServiceDeclareTest, ConcurrentDeclarationsLeaveTheFoldOfTheLog) {
  for (int round = 0; round < 4; ++round) {
    const std::string id = "race-" + std::to_string(round);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
      // The loop counter is captured by value because it moves on while the thread runs. The rest
      // may go by reference, as the threads are joined before the round ends.
      threads.emplace_back([&, i] {
        const std::string body = R"({"service_id":")" + id + R"(","target_ref":"wf","enabled":)" +
                                 (i % 2 == 0 ? "true" : "false") + "}";
        if (declare(body).status == 200) ++ok;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(ok, 4);
    auto folded = service_projection_values(history());
    ASSERT_TRUE(folded.has_value());
    std::optional<NamedProjection> stored = stored_row(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(JsonValue(stored->payload), JsonValue(folded->at(id).row)) << round;
    // Comparable because nothing is appended after the round's last declaration.
    EXPECT_EQ(stored->last_authoritative_seq, folded->at(id).seq) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceDeclareTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         testing::backend_name);

// PostgreSQL: a declaration waits for the holder of its service's lock and
// for an exclusive holder of the registry lock.
class ServiceRegistryLockTest : public ServiceBackendTest {
 protected:
  // Tells whether a declaration of s1 is held up while another transaction holds a lock: all rows
  // when every_row is true, s1's alone otherwise. The holder keeps its transaction open until
  // release is set, and the declaration starts only after locked is set, so the lock is certain to
  // be there first.
  bool declaration_waits_while(bool every_row) {
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      auto held = store_->transaction([&](UnitOfWork& uow) -> DatabaseResult<int> {
        auto taken = every_row ? lock_every_service_row(uow) : lock_service_row(uow, "s1");
        if (!taken) return std::unexpected(std::move(taken.error()));
        locked = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Returning ends the transaction, which lets the waiting declaration go on.
        return 0;
      });
      EXPECT_TRUE(held.has_value());
    });
    while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::atomic<bool> declared{false};
    std::thread declaring([&] {
      EXPECT_EQ(declare(std::string(kS1)).status, 200);
      declared = true;
    });
    // Waiting cannot be observed directly, so the declaration gets 300 ms in which it would finish
    // if nothing held it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Must be read before release is set, or a declaration that did wait could already have
    // finished.
    const bool waited = !declared;
    release = true;
    holder.join();
    declaring.join();
    // Both halves count: held up while the lock was taken, and finished once it was gone.
    return waited && declared;
  }
};

TEST_P(ServiceRegistryLockTest, DeclareTakesTheRegistryAndServiceLocks) {
  EXPECT_TRUE(declaration_waits_while(false));
  EXPECT_TRUE(declaration_waits_while(true));
  // Another service's lock does not hold it up.
  auto other = store_->transaction([&](UnitOfWork& uow) -> DatabaseResult<int> {
    auto taken = lock_service_row(uow, "other");
    if (!taken) return std::unexpected(std::move(taken.error()));
    // A second connection declares meanwhile.
    std::thread declaring([&] { EXPECT_EQ(declare(R"({"service_id":"s2","target_ref":"wf"})").status, 200); });
    // Joined inside the transaction, so the declaration of s2 has to finish while the lock on
    // "other" is still held.
    declaring.join();
    return 0;
  });
  EXPECT_TRUE(other.has_value());
}

// PostgreSQL alone, since these checks are about its locks and keep one transaction open while
// another connection writes.
INSTANTIATE_TEST_SUITE_P(Postgres, ServiceRegistryLockTest, ::testing::Values(Backend::kPostgres),
                         testing::backend_name);

}  // namespace service_declare_read_test
}  // namespace marnivole
