// Service graph entities: the node JSON of a service definition version
// ("service_definition") and of a lifecycle event ("service_event"), and the
// builders that make them. A service has no table of its own: the service
// operations append these nodes to the raw entity-event log of namespace
// "workflow" (service_node_event) and the registry reducer
// (service_registry.h) folds them back.
//
// Every node is an object of seven keys in this order: "id", "label",
// "type" ("entity"), "summary", "mentions" (one mention holding one span of
// ten keys that name the service's document "_wf:{service_id}"),
// "properties", "metadata".
//   definition  id "service_def:{service_id}:{now_ms}:{32 hex}"; properties
//               service_id service_kind target_kind target_ref
//               target_config_json enabled autostart restart_policy_json
//               heartbeat_ttl_ms trigger_specs_json security_scope
//               storage_namespace execution_namespace created_at_ms
//               updated_at_ms; metadata entity_type artifact_kind service_id
//               service_kind target_kind target_ref enabled updated_at_ms
//               created_at_ms in_conversation_chain lifecycle_status
//               redirect_to_id
//   event       id "service_evt:{service_id}:{ts_ms}:{32 hex}"; properties
//               payload_json (and "enabled" from service_enabled_nodes);
//               metadata entity_type artifact_kind service_id
//               service_event_type ts_ms in_conversation_chain
//               lifecycle_status redirect_to_id
// The *_json texts are compact JSON (keys in their held order, minimal
// escaping, non-ASCII unescaped). The UUID in an id is drawn for that node
// alone, so ids never repeat even for equal inputs.
//
// service_enabled_nodes copies the latest definition under a new id with
// "enabled" and "updated_at_ms" set in metadata and properties (a key in
// place, a missing key at the end), with its "service.enabled" or
// "service.stopped" event; it fails with "service definition must be an
// object", "service definition metadata must be an object" or "service
// definition properties must be an object", tested in that order.
//
// Thread-safety: pure apart from the UUID source, which must be safe to call
// from several threads.
#ifndef MARNIVOLE_WORKFLOW_SERVICES_SERVICE_NODES_H_
#define MARNIVOLE_WORKFLOW_SERVICES_SERVICE_NODES_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "contracts/stable_id.h"
#include "json/json_value.h"
#include "store/function_ref.h"
#include "store/store_operations.h"
#include "workflow/services/service_bodies.h"

namespace marnivole {

using UuidSource = FunctionRef<Uuid()>;

struct ServiceNode {
  std::string id;
  JsonObject node;
};

struct ServiceEnabledNodes {
  ServiceNode definition;
  ServiceNode event;
};

inline constexpr std::string_view kServiceNamespace = "workflow";
inline constexpr std::string_view kServiceRegistryNamespace = "service_registry";

ServiceNode service_definition_node(const ServiceDeclareInput& declaration, std::uint64_t now_ms,
                                    UuidSource new_uuid);
ServiceNode service_event_node(std::string_view service_id, std::string_view event_type, const JsonValue& payload,
                               std::uint64_t ts_ms, UuidSource new_uuid);
std::expected<ServiceEnabledNodes, std::string> service_enabled_nodes(JsonValue definition,
                                                                      std::string_view service_id, bool enabled,
                                                                      std::uint64_t now_ms, UuidSource new_uuid);

// The raw entity event that carries a node: namespace "workflow", a fresh
// hyphenated event id, kind "node", the node id, op "ADD", the node as
// compact JSON text.
store_op::RawAppend service_node_event(const ServiceNode& node, UuidSource new_uuid);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_SERVICES_SERVICE_NODES_H_
