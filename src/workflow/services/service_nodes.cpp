/*
 * Builds graph nodes for service definitions and lifecycle events and wraps them as raw append
 * events; nothing is stored here. The builders make an id, fill properties and metadata, and pass
 * them through node_shell, so new nodes share one outer shape. service_enabled_nodes instead edits
 * a copy of an existing definition and pairs it with an event. Insertion order is the key order of
 * the JSON text, so moving an insert changes the stored bytes. The registry reducer reads these
 * keys by name, so a renamed key must change there too.
 */
#include "workflow/services/service_nodes.h"

#include <utility>

#include "json/json_writer.h"

namespace marnivole {

namespace {

// Joins prefix, service id, milliseconds and UUID: "service_def:", "s 1:x" and 1700 give
// "service_def:s 1:x:1700:" and 32 hex digits. The service id is not escaped and may hold colons
// itself, so the parts can be told apart reliably only from the right.
std::string node_id(std::string_view prefix, std::string_view service_id, std::uint64_t ms, const Uuid& uuid) {
  std::string id(prefix);
  id.append(service_id);
  id.push_back(':');
  push_u64(id, ms);
  id.push_back(':');
  id.append(uuid_simple(uuid));
  return id;
}

JsonArray service_mentions(std::string_view service_id) {
  std::string doc_id = "_wf:";
  doc_id.append(service_id);
  // Built before doc_id is moved into the span below; it is copied into both page URLs.
  const std::string page_url = "workflow/" + doc_id;
  JsonObject span;
  span.reserve(10);
  span.insert_or_assign("collection_page_url", page_url);
  span.insert_or_assign("context_after", "");
  span.insert_or_assign("context_before", "");
  span.insert_or_assign("doc_id", std::move(doc_id));
  span.insert_or_assign("document_page_url", page_url);
  span.insert_or_assign("end_char", 1);
  span.insert_or_assign("excerpt", "");
  span.insert_or_assign("page_number", 1);
  span.insert_or_assign("source_cluster_id", nullptr);
  span.insert_or_assign("start_char", 0);
  JsonObject mention;
  mention.insert_or_assign("spans", JsonArray{JsonValue(std::move(span))});
  return JsonArray{JsonValue(std::move(mention))};
}

// Takes its parts by value and moves them in; a caller that still needs the id afterwards passes a
// copy, as both callers do.
JsonObject node_shell(std::string id, std::string label, std::string summary, std::string_view service_id,
                      JsonObject properties, JsonObject metadata) {
  JsonObject node;
  node.reserve(7);
  node.insert_or_assign("id", std::move(id));
  node.insert_or_assign("label", std::move(label));
  node.insert_or_assign("type", "entity");
  node.insert_or_assign("summary", std::move(summary));
  node.insert_or_assign("mentions", service_mentions(service_id));
  node.insert_or_assign("properties", std::move(properties));
  node.insert_or_assign("metadata", std::move(metadata));
  return node;
}

// Shared by service_event_node and service_enabled_nodes, which differ in the properties they
// pass. fold_event later takes the event's type and time from the metadata set here, not from the
// id or label.
ServiceNode event_node(std::string_view service_id, std::string_view event_type, JsonObject properties,
                       std::uint64_t ts_ms, UuidSource new_uuid) {
  std::string id = node_id("service_evt:", service_id, ts_ms, new_uuid());
  JsonObject metadata;
  metadata.reserve(8);
  metadata.insert_or_assign("entity_type", "service_event");
  metadata.insert_or_assign("artifact_kind", "service_event");
  metadata.insert_or_assign("service_id", service_id);
  metadata.insert_or_assign("service_event_type", event_type);
  metadata.insert_or_assign("ts_ms", ts_ms);
  metadata.insert_or_assign("in_conversation_chain", false);
  metadata.insert_or_assign("lifecycle_status", "active");
  metadata.insert_or_assign("redirect_to_id", nullptr);
  std::string label = "service_event:";
  label.append(event_type);
  std::string summary = "Service event ";
  summary.append(event_type).append(" for ").append(service_id);
  JsonObject node = node_shell(id, std::move(label), std::move(summary), service_id, std::move(properties),
                               std::move(metadata));
  return ServiceNode{std::move(id), std::move(node)};
}

}  // namespace

ServiceNode service_definition_node(const ServiceDeclareInput& declaration, std::uint64_t now_ms,
                                    UuidSource new_uuid) {
  std::string id = node_id("service_def:", declaration.service_id, now_ms, new_uuid());
  // Copied from the declaration, which is const, so that the list can be written as one JSON
  // array.
  JsonArray trigger_specs(declaration.trigger_specs.begin(), declaration.trigger_specs.end());
  JsonObject properties;
  properties.reserve(15);
  properties.insert_or_assign("service_id", declaration.service_id);
  properties.insert_or_assign("service_kind", declaration.service_kind);
  properties.insert_or_assign("target_kind", declaration.target_kind);
  properties.insert_or_assign("target_ref", declaration.target_ref);
  // Nested values are held as JSON text, not as objects. The registry parses the restart policy
  // and trigger specs back from their texts when it seeds a row.
  properties.insert_or_assign("target_config_json", compact_json(JsonValue(declaration.target_config)));
  properties.insert_or_assign("enabled", declaration.enabled);
  properties.insert_or_assign("autostart", declaration.autostart);
  properties.insert_or_assign("restart_policy_json", compact_json(JsonValue(declaration.restart_policy)));
  properties.insert_or_assign("heartbeat_ttl_ms", declaration.heartbeat_ttl_ms);
  properties.insert_or_assign("trigger_specs_json", compact_json(JsonValue(std::move(trigger_specs))));
  properties.insert_or_assign("security_scope", "workflow");
  properties.insert_or_assign("storage_namespace", "workflow");
  properties.insert_or_assign("execution_namespace", "workflow");
  // Both times start at now_ms because no earlier version is passed in. service_enabled_nodes
  // later moves updated_at_ms and leaves created_at_ms alone.
  properties.insert_or_assign("created_at_ms", now_ms);
  properties.insert_or_assign("updated_at_ms", now_ms);
  JsonObject metadata;
  metadata.reserve(12);
  metadata.insert_or_assign("entity_type", "service_definition");
  metadata.insert_or_assign("artifact_kind", "service_definition");
  metadata.insert_or_assign("service_id", declaration.service_id);
  metadata.insert_or_assign("service_kind", declaration.service_kind);
  metadata.insert_or_assign("target_kind", declaration.target_kind);
  metadata.insert_or_assign("target_ref", declaration.target_ref);
  metadata.insert_or_assign("enabled", declaration.enabled);
  // service_projection_values chooses the latest definition by this metadata copy, while the row's
  // time comes first from properties; the two copies must be kept equal.
  metadata.insert_or_assign("updated_at_ms", now_ms);
  metadata.insert_or_assign("created_at_ms", now_ms);
  metadata.insert_or_assign("in_conversation_chain", false);
  metadata.insert_or_assign("lifecycle_status", "active");
  metadata.insert_or_assign("redirect_to_id", nullptr);
  JsonObject node = node_shell(id, "service_definition:" + declaration.service_id,
                               "Service definition " + declaration.service_id, declaration.service_id,
                               std::move(properties), std::move(metadata));
  return ServiceNode{std::move(id), std::move(node)};
}

// The payload is stored as text whatever its type; a null payload becomes the text "null", not a
// missing key.
ServiceNode service_event_node(std::string_view service_id, std::string_view event_type, const JsonValue& payload,
                               std::uint64_t ts_ms, UuidSource new_uuid) {
  JsonObject properties;
  properties.insert_or_assign("payload_json", compact_json(payload));
  return event_node(service_id, event_type, std::move(properties), ts_ms, new_uuid);
}

// Works on its own by-value definition, so a failure after the metadata edit returns the error
// text and no half-edited node. Members other than the id, "enabled" and "updated_at_ms" are
// carried over, including the label and creation time.
std::expected<ServiceEnabledNodes, std::string> service_enabled_nodes(JsonValue definition,
                                                                      std::string_view service_id, bool enabled,
                                                                      std::uint64_t now_ms, UuidSource new_uuid) {
  // Drawn before the checks, so a failing call also uses up one UUID. On success the definition
  // takes the first UUID and the event the second.
  std::string id = node_id("service_def:", service_id, now_ms, new_uuid());
  JsonObject* node = definition.if_object();
  if (node == nullptr) return std::unexpected("service definition must be an object");
  // Set before the member pointers below are taken, so adding a missing "id" cannot disturb them.
  node->insert_or_assign("id", id);
  // A missing member and one of another type both end as null here and give the same error.
  JsonObject* metadata = node->find("metadata") != nullptr ? node->find("metadata")->if_object() : nullptr;
  if (metadata == nullptr) return std::unexpected("service definition metadata must be an object");
  metadata->insert_or_assign("enabled", enabled);
  metadata->insert_or_assign("updated_at_ms", now_ms);
  JsonObject* properties = node->find("properties") != nullptr ? node->find("properties")->if_object() : nullptr;
  if (properties == nullptr) return std::unexpected("service definition properties must be an object");
  // initial_row seeds the row's flag from properties, so setting the metadata copy alone would not
  // change the registry.
  properties->insert_or_assign("enabled", enabled);
  properties->insert_or_assign("updated_at_ms", now_ms);

  JsonObject payload;
  payload.insert_or_assign("enabled", enabled);
  JsonObject event_properties;
  event_properties.insert_or_assign("payload_json", compact_json(JsonValue(std::move(payload))));
  // Repeats the flag beside the payload; fold_event reads the one inside payload_json.
  event_properties.insert_or_assign("enabled", enabled);
  ServiceNode event = event_node(service_id, enabled ? "service.enabled" : "service.stopped",
                                 std::move(event_properties), now_ms, new_uuid);
  // Moving the node out ends the use of the metadata and properties pointers, which point into it.
  // The id was copied into the node above, so both still agree.
  return ServiceEnabledNodes{ServiceNode{std::move(id), std::move(*node)}, std::move(event)};
}

// The append event gets its own UUID, separate from the one inside the node id; entity_id ties it
// to the node when events are replayed. Since each built node has a fresh id, a new definition
// version is added beside the old one instead of replacing it.
store_op::RawAppend service_node_event(const ServiceNode& node, UuidSource new_uuid) {
  return store_op::RawAppend{.namespace_name = std::string(kServiceNamespace),
                             .event_id = uuid_hyphenated(new_uuid()),
                             .entity_kind = "node",
                             .entity_id = node.id,
                             .op = "ADD",
                             .payload_json = compact_json(JsonValue(node.node))};
}

}  // namespace marnivole
