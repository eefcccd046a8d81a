/*
 * Checks the service history readers against small event logs built entry by entry, and the
 * projection write against single rows. The order of the log calls matters, since later entries
 * replace or remove earlier ones and the sequence number settles equal timestamps. Timestamps are
 * handed over as raw JSON text, so a test can also supply values that are not integers.
 */
#include "workflow/services/service_history.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"
#include "workflow/design/design_testing.h"
#include "workflow/services/service_testing.h"

namespace marnivole {
namespace service_history_test {

using testing::json;
using testing::ServiceLog;

std::string events_text(const ServiceLog& log, std::string_view service_id, std::uint64_t limit = 100) {
  return compact_json(JsonValue(service_event_values(log.events(), service_id, limit)));
}

// Gives the ids in result order, each followed by a space, so that one string comparison covers
// order and membership together.
std::string event_ids(const ServiceLog& log, std::string_view service_id, std::uint64_t limit = 100) {
  std::string ids;
  for (const JsonValue& event : service_event_values(log.events(), service_id, limit)) {
    ids += event.find("event_id")->as_string() + " ";
  }
  return ids;
}

// Each added node breaks one thing. The id 7 is no string, so the entity id "b" is shown instead;
// "[1]" parses but is no object, and "{" does not parse, so both payloads become {}. None of the
// three has an event type, which shows as an empty text.
TEST(ServiceEventValues, ObjectsAndFallbacks) {
  ServiceLog log;
  log.event("a", "s1", "service.healthy", "5", R"({"x":1})");
  log.add("b", R"({"id":7,"metadata":{"entity_type":"service_event","service_id":"s1","ts_ms":6}})");
  log.add("c", R"({"properties":{"payload_json":"[1]"},"metadata":{"entity_type":"service_event","service_id":"s1","ts_ms":7}})");
  log.add("d", R"({"properties":{"payload_json":"{"},"metadata":{"entity_type":"service_event","service_id":"s1","ts_ms":8}})");
  EXPECT_EQ(events_text(log, "s1"),
            R"([{"event_id":"a","service_id":"s1","event_type":"service.healthy","ts_ms":5,"payload":{"x":1}},)"
            R"({"event_id":"b","service_id":"s1","event_type":"","ts_ms":6,"payload":{}},)"
            R"({"event_id":"c","service_id":"s1","event_type":"","ts_ms":7,"payload":{}},)"
            R"({"event_id":"d","service_id":"s1","event_type":"","ts_ms":8,"payload":{}}])");
  EXPECT_EQ(events_text(log, "nobody"), "[]");
}

TEST(ServiceEventValues, TheLiveNodesOnly) {
  ServiceLog log;
  log.event("a", "s1", "first", "1");
  log.add("a", "not json");                      // keeps "first"
  log.add("a", R"("text")", "replace");          // likewise
  log.event("b", "s1", "gone", "2");
  // The removal takes b out of the result, leaving a and c as the two events expected below.
  log.add("b", "", "Tombstone");
  log.event("c", "s1", "capital kind", "3");
  log.add("x", R"({"metadata":{"entity_type":"service_event","service_id":"s1"}})", "ADD", "NODE");
  log.add("never", "", "DELETE");
  const JsonArray events = service_event_values(log.events(), "s1", 100);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].find("event_type"), JsonValue("first"));
  EXPECT_EQ(*events[1].find("event_type"), JsonValue("capital kind"));
  // Removed and added again: current, with the later seq.
  log.event("b", "s1", "back", "2");
  // The last entry logged is b, yet it stands between a and c, because its timestamp 2 ranks
  // before the sequence number.
  EXPECT_EQ(event_ids(log, "s1"), "a b c ");
}

// With -5 first and 3 last, the four nodes that count as 0 keep their log order z, x, w, v. The
// ids "S1", "s1 " and "s" differ from "s1" in case, a trailing space or length, and must not
// match.
TEST(ServiceEventValues, OrderLimitAndExactIds) {
  ServiceLog log;
  log.event("z", "s1", "t", "0");
  log.event("y", "s1", "t", "-5");
  log.event("x", "s1", "t", "2.5");           // as 0, after z by seq
  log.event("w", "s1", "t", R"("12")");       // as 0
  log.event("v", "s1", "t", "9223372036854775808");  // as 0
  log.event("u", "s1", "t", "3");
  log.event("t", "S1", "t", "1");
  log.event("s", "s1 ", "t", "1");
  log.event("r", "s", "t", "1");
  EXPECT_EQ(event_ids(log, "s1"), "y z x w v u ");
  // The limit applies to the sorted list: one event gives y with -5, although z was logged first.
  EXPECT_EQ(*service_event_values(log.events(), "s1", 1)[0].find("ts_ms"), JsonValue(-5));
  EXPECT_EQ(*service_event_values(log.events(), "s1", 3)[2].find("ts_ms"), JsonValue(0));
  EXPECT_EQ(event_ids(log, "s1", 2), "y z ");
  EXPECT_EQ(event_ids(log, "s1", 0), "");

  ServiceLog twelve;
  // The ids run from e100 down to e89 while the timestamps rise from 0 to 11. A limit of 10
  // therefore keeps 0 to 9 and drops the two newest.
  for (int i = 0; i < 12; ++i) twelve.event("e" + std::to_string(100 - i), "s", "t", std::to_string(i));
  EXPECT_EQ(service_event_values(twelve.events(), "s", 10).size(), 10u);
  EXPECT_EQ(*service_event_values(twelve.events(), "s", 10)[9].find("ts_ms"), JsonValue(9));
}

// Each service settles one rule. For s1 the time 200 beats a later entry with 100; for s2 equal
// times leave the later d; for s3 the 300 from the properties beats 299 from the metadata. For s4,
// g has no time and ranks as 0, above the later h with -1. The current version of s5 has been
// removed, so nothing is found.
TEST(LatestServiceDefinition, Ranking) {
  ServiceLog log;
  log.definition("a", "s1", R"("updated_at_ms":200)");
  log.definition("b", "s1", R"("updated_at_ms":100)");
  log.definition("c", "s2", R"("updated_at_ms":5)");
  log.definition("d", "s2", R"("updated_at_ms":5)");
  log.definition("e", "s3", R"("updated_at_ms":299)");
  log.definition("f", "s3", "", R"({"updated_at_ms":300})");  // properties fallback
  log.definition("g", "s4", "");
  log.definition("h", "s4", R"("updated_at_ms":-1)");        // neither ranks as 0
  // Metadata that is a plain string must be passed over without upsetting the search.
  log.add("i", R"({"properties":{},"metadata":"x"})");
  log.definition("j", "s5", "");
  log.add("j", "", "TOMBSTONE");
  auto id_of = [&](std::string_view service) {
    std::optional<JsonValue> node = latest_service_definition(log.events(), service);
    return node ? node->find("id")->as_string() : std::string("none");
  };
  EXPECT_EQ(id_of("s1"), "a");
  EXPECT_EQ(id_of("s2"), "d");
  EXPECT_EQ(id_of("s3"), "f");
  EXPECT_EQ(id_of("s4"), "g");
  EXPECT_EQ(id_of("s5"), "none");
  EXPECT_EQ(id_of("S1"), "none");
  // The whole node as stored.
  EXPECT_EQ(compact_json(*latest_service_definition(log.events(), "s1")),
            R"({"id":"a","properties":{},"metadata":{"entity_type":"service_definition","service_id":"s1","updated_at_ms":200}})");
}

TEST(ServiceProjectionWrite, RowAndDefaults) {
  const NamedProjectionWrite write = service_projection_write(9, json(R"({"b":1,"a":2})"));
  EXPECT_EQ(compact_json(JsonValue(write.payload)), R"({"b":1,"a":2})");
  EXPECT_EQ(write.last_authoritative_seq, 9);
  EXPECT_EQ(write.last_materialized_seq, 9);
  EXPECT_EQ(write.projection_schema_version, 1);
  EXPECT_EQ(write.materialization_status, "ready");
  // A row that is no object gives an empty payload, while status and schema version stay the same
  // as for a real row.
  for (std::string_view row : {"null", "[1]"}) {
    const NamedProjectionWrite empty = service_projection_write(-1, json(row));
    EXPECT_TRUE(empty.payload.empty());
    EXPECT_EQ(empty.materialization_status, "ready");
    EXPECT_EQ(empty.projection_schema_version, 1);
  }
}

}  // namespace service_history_test
}  // namespace marnivole
