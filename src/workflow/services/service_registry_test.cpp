/*
 * Feeds hand-built event logs to the registry reducer and to its live-node fold, and compares the
 * results as JSON text or values. Each test fills a ServiceLog, whose add calls number the events
 * 1, 2, ... in call order, so the order of the lines in a test is the seq order that the reducer
 * sees. Most tests go through fold and then at, which turn a failed reduction or an absent row
 * into a test failure. Tables of cases use a fresh log per case, so that no case sees the events
 * of another.
 */
#include "workflow/services/service_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"
#include "workflow/design/design_testing.h"
#include "workflow/services/service_nodes.h"
#include "workflow/services/service_testing.h"

namespace marnivole {
namespace service_registry_test {

using testing::json;
using testing::ServiceLog;

// Unwraps the reducer's answer for tests that expect success. On failure it records the error text
// and goes on with an empty map, so the lookups that follow report missing rows too.
ServiceRegistryRows fold(const ServiceLog& log) {
  auto rows = service_projection_values(log.events());
  // The message is streamed only when the check fails, so error() is not called on an answer that
  // holds rows.
  EXPECT_TRUE(rows.has_value()) << rows.error();
  return rows ? std::move(*rows) : ServiceRegistryRows();
}

// Answers a reference into `rows`, which must stay alive while the result is used. The key must be
// one the row holds; an absent service is reported as a failure and answered with a default value.
const JsonValue& at(const ServiceRegistryRows& rows, std::string_view service, std::string_view key) {
  // Static, because the function returns a reference that has to outlive the call.
  static const JsonValue missing;
  auto row = rows.find(std::string(service));
  if (row == rows.end()) {
    ADD_FAILURE() << "no row for " << service;
    return missing;
  }
  return *row->second.row.find(key);
}

TEST(ServiceProjectionValues, ADeclaredServiceGolden) {
  // What a declaration appends, folded: all 28 keys in order.
  testing::CountingUuids uuids;
  // The zero ttl is deliberate: the expected row below shows it as 1, the smallest value the row
  // takes.
  ServiceDeclareInput input{.service_id = "s1", .target_ref = "wf", .heartbeat_ttl_ms = 0};
  input.trigger_specs.push_back(json(R"({"type":"schedule","cooldown_ms":60000})"));
  ServiceLog log;
  // The list order gives the definition seq 1, the enabled event seq 2 and the degraded event seq
  // 3. The last one decides lifecycle_status, and 3 becomes the row sequence.
  for (const ServiceNode& node :
       {service_definition_node(input, 1000, uuids),
        service_event_node("s1", "service.enabled", json(R"({"enabled":true,"autostart":false})"), 1000, uuids),
        service_event_node("s1", "service.degraded", json(R"({"health_status":"degraded"})"), 1000, uuids)}) {
    log.add(node.id, compact_json(JsonValue(node.node)));
  }
  const ServiceRegistryRows rows = fold(log);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at("s1").seq, 3);
  // Comparing the whole text pins the key order as well as the values, and shows fields without
  // data as null rather than left out. All three nodes carry time 1000, hence equal created_at_ms
  // and updated_at_ms.
  EXPECT_EQ(compact_json(JsonValue(rows.at("s1").row)),
            R"({"service_id":"s1","service_kind":"daemon","target_kind":"workflow","target_ref":"wf","enabled":true,)"
            R"("autostart":false,"storage_namespace":"workflow","execution_namespace":"workflow","security_scope":"workflow",)"
            R"("lifecycle_status":"degraded","health_status":"degraded","last_heartbeat_ms":null,"restart_count":0,)"
            R"("current_child_run_id":null,"current_child_status":null,"current_child_started_at_ms":null,)"
            R"("last_handled_child_run_id":null,"last_trigger_type":null,"last_triggered_at_ms":null,"heartbeat_ttl_ms":1,)"
            R"("restart_policy":{},"trigger_specs":[{"type":"schedule","cooldown_ms":60000}],"last_message_seen_ms":0,)"
            R"("last_graph_event_seq":0,"next_due_at_ms":null,"restart_not_before_ms":null,"created_at_ms":1000,"updated_at_ms":1000})");
}

// One log mixes kinds, ops and payloads that must and must not change the live nodes. Of the six
// services given a definition payload, s1, s4 and s6 keep a row: s2 sits on an edge, s3 has the
// wrong kind spelling, and s5 is dropped.
TEST(ServiceProjectionValues, EntityFold) {
  EXPECT_TRUE(fold(ServiceLog()).empty());

  ServiceLog log;
  log.definition("d1", "s1", "");
  log.add("e1", R"({"metadata":{"entity_type":"service_definition","service_id":"s2"},"properties":{}})", "ADD", "edge");
  // The kind is compared exactly, so "Node" does not count as "node", whereas the ops further down
  // match in any case.
  log.add("n1", R"({"metadata":{"entity_type":"service_definition","service_id":"s3"},"properties":{}})", "ADD", "Node");
  log.definition("d4", "s4", "", R"({"service_kind":"k4"})");
  log.add("d4", "not json", "upsert");         // keeps the earlier state
  log.add("d4", "[1]", "Replace");             // likewise
  log.definition("d5", "s5", "");
  log.add("d5", "", "tombstone");              // dropped, in any case
  log.event("v5", "s5", "service.healthy", "1");  // events of a dropped service: no row
  log.definition("d6", "s6", "");
  log.add("d6", "", "");                       // empty op: nothing
  log.add("d6", "", "PURGE");                  // unknown op: nothing
  log.add("d7", "", "DELETE");                 // absent: nothing
  log.event("v8", "nobody", "service.healthy", "1");
  log.add("x", "{}", "ADD", "edge");           // raises the row sequence
  const ServiceRegistryRows rows = fold(log);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows.contains("s1"));
  EXPECT_EQ(at(rows, "s4", "service_kind"), JsonValue("k4"));
  EXPECT_TRUE(rows.contains("s6"));
  for (const auto& [id, entry] : rows) {
    // The log holds 15 events and the last is an edge. Every row carries 15, even that of s1,
    // whose only event has seq 1, because the sequence belongs to the whole log.
    EXPECT_EQ(entry.seq, 15) << id;
    // Must stop the test on a mismatch, since the loop below indexes the row by the positions of
    // the key list.
    ASSERT_EQ(entry.row.size(), kServiceRegistryRowKeys.size());
    for (std::size_t i = 0; i < kServiceRegistryRowKeys.size(); ++i) {
      EXPECT_EQ(entry.row.member_at(i).key, kServiceRegistryRowKeys[i]);
    }
  }
}

TEST(CurrentNodeEntities, ReadsNodeTextsAsTheJsonReaderDoes) {
  // Skipped members are checked all the same: a text that is not JSON, or
  // not an object, sets nothing.
  struct Case {
    std::string_view text;
    bool set;
  };
  // The broken parts sit in "mentions" and "label", members that a node does not keep, to show
  // that skipping them still validates them: a trailing comma or a lone surrogate rejects the
  // whole text. Blanks around the object are accepted, other trailing text is not.
  const Case cases[] = {
      {R"({"id":"a","mentions":[{"spans":[1,2]}],"metadata":{}})", true},
      {R"({"id":"a","mentions":[1,]})", false},
      {R"({"id":"a","label":"\ud800"})", false},
      {R"({"id":"a"} x)", false},
      {R"( {"id":"a"} )", true},
      {R"([{"id":"a"}])", false},
      {"", false},
      {R"({"label":"x")", false},
  };
  for (const Case& c : cases) {
    ServiceLog log;
    log.add("e", c.text);
    EXPECT_EQ(current_node_entities(log.events()).contains("e"), c.set) << c.text;
  }
  // A repeated key keeps its later value in the first place.
  ServiceLog log;
  log.add("e", R"({"metadata":{"a":1},"id":"x","metadata":{"b":2},"mentions":[]})");
  // The entities view the payload texts inside `log`, so the log has to outlive them.
  const NodeEntities entities = current_node_entities(log.events());
  EXPECT_EQ(compact_json(JsonValue(entities.at("e").node)), R"({"metadata":{"b":2},"id":"x"})");
  // The kept node lacks "mentions", but the text is still the full payload as it was given.
  EXPECT_EQ(entities.at("e").text, log.events()[0].payload_json);
}

// For s1 the time decides: 200 at seq 1 beats 100 at seq 2. For s2 both times are 5, so the larger
// seq wins, 4 over 3.
TEST(ServiceProjectionValues, CurrentDefinitionByMetadataTimeThenSeq) {
  ServiceLog log;
  log.definition("a", "s1", R"("updated_at_ms":200)", R"({"target_ref":"newer"})");
  log.definition("b", "s1", R"("updated_at_ms":100)", R"({"target_ref":"older"})");
  log.definition("c", "s2", R"("updated_at_ms":5)", R"({"target_ref":"first"})");
  log.definition("d", "s2", R"("updated_at_ms":5)", R"({"target_ref":"later"})");
  // The reducer reads the metadata time alone: properties 300 ranks as 0.
  log.definition("e", "s3", R"("updated_at_ms":1)", R"({"target_ref":"one"})");
  log.definition("f", "s3", "", R"({"target_ref":"props","updated_at_ms":300})");
  const ServiceRegistryRows rows = fold(log);
  EXPECT_EQ(at(rows, "s1", "target_ref"), JsonValue("newer"));
  EXPECT_EQ(at(rows, "s2", "target_ref"), JsonValue("later"));
  EXPECT_EQ(at(rows, "s3", "target_ref"), JsonValue("one"));
}

// The definition of s1 is well formed, yet the call gives no rows at all, because the current
// definition of s2 has an array as its properties.
TEST(ServiceProjectionValues, AMalformedCurrentDefinitionFailsEveryRow) {
  ServiceLog log;
  log.definition("a", "s1", "");
  log.definition("b", "s2", "", "[]");
  auto rows = service_projection_values(log.events());
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), "service definition properties must be an object");
  // An older malformed version that is not current does no harm.
  log.definition("c", "s2", R"("updated_at_ms":9)");
  EXPECT_TRUE(service_projection_values(log.events()).has_value());
}

// Each log holds a single definition and no events, so the row shows the initial values alone.
TEST(ServiceProjectionValues, InitialRowFromTheDefinition) {
  struct Case {
    std::string_view metadata;
    std::string_view properties;
    std::string_view key;
    std::string_view expected;
  };
  // Integers below 1 are raised to 1 for the ttl, while 2.5 and "7" count as absent and give the
  // default 60000. A creation time in the properties goes before the one in the metadata, and an
  // absent update time falls back to the creation time. 9223372036854775808 is one above the i64
  // maximum, so it reads as absent and gives 0.
  const Case cases[] = {
      {"", "{}", "enabled", "true"},
      {"", "{}", "lifecycle_status", R"("degraded")"},
      {"", R"({"enabled":false})", "health_status", R"("stopped")"},
      {"", R"({"enabled":"no"})", "enabled", "true"},
      {"", R"({"heartbeat_ttl_ms":0})", "heartbeat_ttl_ms", "1"},
      {"", R"({"heartbeat_ttl_ms":-5})", "heartbeat_ttl_ms", "1"},
      {"", R"({"heartbeat_ttl_ms":2.5})", "heartbeat_ttl_ms", "60000"},
      {"", R"({"heartbeat_ttl_ms":"7"})", "heartbeat_ttl_ms", "60000"},
      {"", "{}", "heartbeat_ttl_ms", "60000"},
      {"", R"({"restart_policy_json":"null"})", "restart_policy", "null"},
      {"", R"({"restart_policy_json":"{oops"})", "restart_policy", "{}"},
      {"", R"({"restart_policy_json":"[1]"})", "restart_policy", "[1]"},
      {"", "{}", "trigger_specs", "[]"},
      {"", R"({"service_kind":7,"target_kind":null})", "service_kind", R"("service")"},
      {"", R"({"target_kind":null})", "target_kind", R"("workflow")"},
      {"", "{}", "target_ref", R"("")"},
      {R"("created_at_ms":11)", "{}", "created_at_ms", "11"},
      {R"("created_at_ms":11)", R"({"created_at_ms":12})", "created_at_ms", "12"},
      {R"("created_at_ms":11)", "{}", "updated_at_ms", "11"},
      {R"("created_at_ms":11,"updated_at_ms":13)", "{}", "updated_at_ms", "13"},
      {"", R"({"created_at_ms":-4})", "updated_at_ms", "-4"},
      {"", R"({"created_at_ms":9223372036854775808})", "created_at_ms", "0"},
  };
  for (const Case& c : cases) {
    ServiceLog log;
    log.definition("d", "s", c.metadata, c.properties);
    const ServiceRegistryRows rows = fold(log);
    EXPECT_EQ(compact_json(at(rows, "s", c.key)), c.expected) << c.metadata << " " << c.properties << " " << c.key;
  }
}

TEST(ServiceProjectionValues, EventEffects) {
  // Each case: the definition's properties, events (type, ts, payload) in
  // log order, then the expected members.
  struct Event {
    std::string_view type;
    // Spliced into the node as raw JSON, which lets a case pass a number that is not an integer,
    // such as 2.5.
    std::string_view ts;
    std::string_view payload;
  };
  struct Case {
    std::string_view properties;
    std::vector<Event> events;
    std::vector<std::pair<std::string_view, std::string_view>> expected;
  };
  // A stopped event moves an enabled service to "stopped" only when its payload says enabled
  // false; an empty or unreadable payload leaves the status alone. A second restarting event
  // without members keeps restart_count at 3 but clears restart_not_before_ms. Update times only
  // rise: a heartbeat at -3 leaves 0, and 70 followed by 60 leaves 70. A ts_ms of 2.5 is read as
  // 0.
  const std::vector<Case> cases = {
      {R"({"enabled":false})", {{"service.stopped", "5", R"({"enabled":true})"}},
       {{"enabled", "true"}, {"lifecycle_status", R"("stopped")"}, {"updated_at_ms", "5"}}},
      {"{}", {{"service.stopped", "5", "{}"}},
       {{"enabled", "true"}, {"lifecycle_status", R"("degraded")"}, {"health_status", R"("degraded")"}}},
      {"{}", {{"service.stopped", "5", "not json"}}, {{"enabled", "true"}, {"lifecycle_status", R"("degraded")"}}},
      {"{}", {{"service.stopped", "5", R"({"enabled":false})"}},
       {{"enabled", "false"}, {"lifecycle_status", R"("stopped")"}, {"health_status", R"("stopped")"}}},
      {R"({"enabled":false})", {{"service.enabled", "5", "{}"}},
       {{"enabled", "true"}, {"lifecycle_status", R"("stopped")"}}},
      {"{}", {{"service.enabled", "5", R"({"enabled":false})"}}, {{"enabled", "false"}}},
      {"{}", {{"service.healthy", "5", R"({"health_status":"ok"})"}},
       {{"lifecycle_status", R"("healthy")"}, {"health_status", R"("ok")"}}},
      {"{}", {{"service.healthy", "5", "[]"}}, {{"health_status", R"("healthy")"}}},
      {"{}", {{"service.starting", "5", "{}"}}, {{"lifecycle_status", R"("starting")"}, {"health_status", R"("healthy")"}}},
      {"{}", {{"service.heartbeat", "-3", "{}"}}, {{"last_heartbeat_ms", "-3"}, {"updated_at_ms", "0"}}},
      {"{}", {{"service.triggered", "8", R"({"trigger_type":{"a":1}})"}},
       {{"last_trigger_type", R"({"a":1})"}, {"last_triggered_at_ms", "8"}, {"lifecycle_status", R"("starting")"}}},
      {"{}", {{"service.run_spawned", "9", "{}"}},
       {{"current_child_run_id", "null"}, {"current_child_status", R"("queued")"},
        {"current_child_started_at_ms", "9"}, {"lifecycle_status", R"("starting")"}}},
      {"{}", {{"service.run_failed", "9", R"({"status":"failed","run_id":"r1"})"}},
       {{"current_child_status", R"("failed")"}, {"last_handled_child_run_id", R"("r1")"}}},
      {"{}", {{"service.restarting", "9", R"({"restart_count":3,"restart_not_before_ms":77})"},
              {"service.restarting", "10", "{}"}},
       {{"restart_count", "3"}, {"restart_not_before_ms", "null"}, {"lifecycle_status", R"("restarting")"},
        {"health_status", R"("degraded")"}}},
      {R"({"updated_at_ms":50})", {{"service.error_changed", "70", "{}"}, {"service.anything", "60", "{}"}},
       {{"updated_at_ms", "70"}, {"lifecycle_status", R"("degraded")"}}},
      {R"({"updated_at_ms":50})", {{"service.error_changed", "20", "{}"}}, {{"updated_at_ms", "50"}}},
      {R"({"updated_at_ms":50})", {{"service.heartbeat", "2.5", "{}"}}, {{"last_heartbeat_ms", "0"}, {"updated_at_ms", "50"}}},
      // Seq order, not time: the later event decides.
      {"{}", {{"service.healthy", "900", "{}"}, {"service.degraded", "100", "{}"}},
       {{"lifecycle_status", R"("degraded")"}, {"updated_at_ms", "900"}}},
  };
  for (const Case& c : cases) {
    ServiceLog log;
    log.definition("d", "s", "", c.properties);
    int n = 0;
    // Every event gets its own entity id (v0, v1, ...). With a shared id the later node would
    // replace the earlier one, and only one effect would be folded.
    for (const Event& event : c.events) log.event("v" + std::to_string(n++), "s", event.type, event.ts, event.payload);
    const ServiceRegistryRows rows = fold(log);
    for (const auto& [key, expected] : c.expected) {
      // The message names the first event, so each case needs at least one.
      EXPECT_EQ(compact_json(at(rows, "s", key)), expected) << c.properties << " " << c.events[0].type << " " << key;
    }
    // Event effects overwrite members in place; none may add or remove a key.
    ASSERT_EQ(rows.at("s").row.size(), 28u);
  }
}

TEST(ServiceProjectionValues, EventsFoldInSeqOrderOfTheirLastWrite) {
  ServiceLog log;
  log.definition("d", "s", "");
  log.event("b", "s", "service.healthy", "1");
  log.event("a", "s", "service.degraded", "2");
  // "b" has seq 2 and "a" has 3, so degraded comes last; folding by entity id would end with
  // healthy instead. The temporary map lives until the comparison is done, which keeps the
  // reference from at valid.
  EXPECT_EQ(at(fold(log), "s", "lifecycle_status"), JsonValue("degraded"));
  // Re-adding "b" moves it after "a".
  log.event("b", "s", "service.healthy", "1");
  // The new write gives "b" seq 4, and its first write at seq 2 no longer takes part.
  EXPECT_EQ(at(fold(log), "s", "lifecycle_status"), JsonValue("healthy"));
}

}  // namespace service_registry_test
}  // namespace marnivole
