#include "workflow/services/service_nodes.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"
#include "workflow/design/design_testing.h"

namespace marnivole {
namespace service_nodes_test {

using testing::CountingUuids;
using testing::json;

constexpr std::string_view kUuid1 = "00000000000040008000000000000001";
constexpr std::string_view kUuid2 = "00000000000040008000000000000002";

std::string mention(std::string_view service_id) {
  const std::string doc = "_wf:" + std::string(service_id);
  return R"([{"spans":[{"collection_page_url":"workflow/)" + doc +
         R"(","context_after":"","context_before":"","doc_id":")" + doc + R"(","document_page_url":"workflow/)" +
         doc + R"(","end_char":1,"excerpt":"","page_number":1,"source_cluster_id":null,"start_char":0}]}])";
}

TEST(ServiceDefinitionNode, ByteExact) {
  ServiceDeclareInput input{.service_id = "s 1:x",
                            .target_ref = "wf",
                            .enabled = false,
                            .autostart = true,
                            .heartbeat_ttl_ms = 5};
  input.target_config = json(R"({"b":1,"a":"é\n\u0001\"\\\b\t\f\r\u001F\u007f"})").as_object();
  input.trigger_specs.push_back(json(R"({"type":"schedule","cooldown_ms":60000})"));
  CountingUuids uuids;
  const ServiceNode node = service_definition_node(input, 1700, uuids);
  const std::string id = "service_def:s 1:x:1700:" + std::string(kUuid1);
  EXPECT_EQ(node.id, id);
  // The *_json texts are compact: keys as held, only '"', '\\' and control
  // characters escaped (short forms where they exist), non-ASCII as is.
  const std::string expected =
      R"({"id":")" + id + R"(","label":"service_definition:s 1:x","type":"entity","summary":"Service definition s 1:x","mentions":)" +
      mention("s 1:x") +
      R"(,"properties":{"service_id":"s 1:x","service_kind":"daemon","target_kind":"workflow","target_ref":"wf",)"
      R"("target_config_json":"{\"b\":1,\"a\":\"é\\n\\u0001\\\"\\\\\\b\\t\\f\\r\\u001f\"}","enabled":false,"autostart":true,)"
      R"("restart_policy_json":"{}","heartbeat_ttl_ms":5,"trigger_specs_json":"[{\"type\":\"schedule\",\"cooldown_ms\":60000}]",)"
      R"("security_scope":"workflow","storage_namespace":"workflow","execution_namespace":"workflow","created_at_ms":1700,"updated_at_ms":1700},)"
      R"("metadata":{"entity_type":"service_definition","artifact_kind":"service_definition","service_id":"s 1:x","service_kind":"daemon",)"
      R"("target_kind":"workflow","target_ref":"wf","enabled":false,"updated_at_ms":1700,"created_at_ms":1700,)"
      R"("in_conversation_chain":false,"lifecycle_status":"active","redirect_to_id":null}})";
  EXPECT_EQ(compact_json(JsonValue(node.node)), expected);

  // Equal inputs differ only in the UUID of the id.
  const ServiceNode again = service_definition_node(input, 1700, uuids);
  EXPECT_EQ(again.id, "service_def:s 1:x:1700:" + std::string(kUuid2));
  JsonObject first = node.node;
  first.insert_or_assign("id", again.id);
  EXPECT_EQ(JsonValue(first), JsonValue(again.node));
}

TEST(ServiceEventNode, ByteExactAndNullPayload) {
  CountingUuids uuids;
  const ServiceNode node = service_event_node("s1", "service.degraded", json(R"({"health_status":"degraded"})"), 42,
                                              uuids);
  const std::string id = "service_evt:s1:42:" + std::string(kUuid1);
  EXPECT_EQ(node.id, id);
  EXPECT_EQ(compact_json(JsonValue(node.node)),
            R"({"id":")" + id +
                R"(","label":"service_event:service.degraded","type":"entity","summary":"Service event service.degraded for s1","mentions":)" +
                mention("s1") +
                R"(,"properties":{"payload_json":"{\"health_status\":\"degraded\"}"},"metadata":{"entity_type":"service_event",)"
                R"("artifact_kind":"service_event","service_id":"s1","service_event_type":"service.degraded","ts_ms":42,)"
                R"("in_conversation_chain":false,"lifecycle_status":"active","redirect_to_id":null}})");
  const ServiceNode null_payload = service_event_node("s1", "x", JsonValue(), 1, uuids);
  EXPECT_EQ(compact_json(*null_payload.node.find("properties")), R"({"payload_json":"null"})");
}

TEST(ServiceNodeEvent, TheAppendedRawEvent) {
  CountingUuids uuids;
  const ServiceNode node = service_event_node("s1", "service.enabled", json("{}"), 1, uuids);
  const store_op::RawAppend append = service_node_event(node, uuids);
  EXPECT_EQ(append.namespace_name, "workflow");
  EXPECT_EQ(append.event_id, "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(append.entity_kind, "node");
  EXPECT_EQ(append.entity_id, node.id);
  EXPECT_EQ(append.op, "ADD");
  EXPECT_EQ(append.payload_json, compact_json(JsonValue(node.node)));
}

TEST(ServiceEnabledNodes, EditsInPlaceAndAddsMissingKeysAtTheEnd) {
  CountingUuids uuids;
  ServiceDeclareInput input{.service_id = "s1", .target_ref = "wf"};
  JsonObject definition = service_definition_node(input, 100, uuids).node;
  definition.find("metadata")->as_object().shift_remove("enabled");

  auto nodes = service_enabled_nodes(JsonValue(definition), "s1", false, 200, uuids);
  ASSERT_TRUE(nodes.has_value()) << nodes.error();
  EXPECT_EQ(nodes->definition.id, "service_def:s1:200:00000000000040008000000000000002");
  const JsonObject& copy = nodes->definition.node;
  EXPECT_EQ(*copy.find("id"), JsonValue(nodes->definition.id));
  const JsonObject& metadata = copy.find("metadata")->as_object();
  EXPECT_EQ(metadata.member_at(metadata.size() - 1).key, "enabled");  // was missing: appended
  EXPECT_EQ(*metadata.find("enabled"), JsonValue(false));
  EXPECT_EQ(*metadata.find("updated_at_ms"), JsonValue(200));
  EXPECT_EQ(*metadata.find("created_at_ms"), JsonValue(100));
  const JsonObject& properties = copy.find("properties")->as_object();
  EXPECT_EQ(properties.index_of("enabled"), 5u);  // present: in place
  EXPECT_EQ(*properties.find("enabled"), JsonValue(false));
  EXPECT_EQ(*properties.find("updated_at_ms"), JsonValue(200));
  EXPECT_EQ(*copy.find("label"), JsonValue("service_definition:s1"));

  EXPECT_EQ(nodes->event.id, "service_evt:s1:200:00000000000040008000000000000003");
  EXPECT_EQ(compact_json(*nodes->event.node.find("properties")), R"({"payload_json":"{\"enabled\":false}","enabled":false})");
  EXPECT_EQ(*nodes->event.node.find("metadata")->find("service_event_type"), JsonValue("service.stopped"));
}

TEST(ServiceEnabledNodes, FailureTextsInOrder) {
  struct Case {
    std::string_view definition;
    std::string_view error;
  };
  const Case cases[] = {
      {"[]", "service definition must be an object"},
      {"{}", "service definition metadata must be an object"},
      {R"({"metadata":"x","properties":{}})", "service definition metadata must be an object"},
      {R"({"metadata":{},"properties":[]})", "service definition properties must be an object"},
      {R"({"metadata":{}})", "service definition properties must be an object"},
  };
  CountingUuids uuids;
  for (const Case& c : cases) {
    auto nodes = service_enabled_nodes(json(c.definition), "s1", true, 1, uuids);
    ASSERT_FALSE(nodes.has_value()) << c.definition;
    EXPECT_EQ(nodes.error(), c.error);
  }
}

}  // namespace service_nodes_test
}  // namespace marnivole
