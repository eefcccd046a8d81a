// The service registry reducer: folds the raw entity events of namespace
// "workflow" into one registry row per service (the named projection
// "service_registry"), and the live-node fold it starts with.
//
// current_node_entities: events of kind exactly "node", op compared after
// ASCII upper-casing; ADD/UPSERT/REPLACE set the entity to (seq, payload)
// when the payload parses to an object (otherwise the entity keeps its
// state), DELETE/REMOVE/TOMBSTONE drop it, other ops do nothing. Ordered by
// entity id bytes.
//
// service_projection_values: the row sequence is the largest seq of all the
// events given (whatever their kind); of the live nodes, "service_event"
// nodes are grouped by metadata service_id and the current
// "service_definition" of a service is the one with the largest (metadata
// updated_at_ms or 0, seq); its metadata, then its properties, must be
// objects, else the whole call fails with "service definition metadata must
// be an object" / "service definition properties must be an object" (first
// failing service in id order). The row has the 28 keys of
// kServiceRegistryRowKeys in that order, initial values from the definition
// (lenient reads: a member of another type counts as absent, integers only
// within i64), then the service's events folded in seq order: each raises
// "updated_at_ms" to its ts_ms, then applies its type's effect
// (service.enabled, stopped, healthy, degraded, starting, heartbeat,
// triggered, run_spawned, run_failed, restarting; other types nothing).
// Services without a live definition give no row.
//
// Both stores' replays are RawEntityEvent lists; only seq, entity_kind,
// entity_id, op and payload_json are read.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_SERVICES_SERVICE_REGISTRY_H_
#define MARNIVOLE_WORKFLOW_SERVICES_SERVICE_REGISTRY_H_

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "store/event_records.h"

namespace marnivole {

// A live node: the seq of the event that last set it, its members "id",
// "metadata" and "properties" (all that the service readers look at; the
// rest of a node is checked but not kept), and its whole text, a view into
// the events given.
struct NodeEntity {
  std::int64_t seq = 0;
  JsonObject node;
  std::string_view text;
};
using NodeEntities = std::map<std::string, NodeEntity>;

// The events must outlive the answer (it views their payload texts).
NodeEntities current_node_entities(std::span<const RawEntityEvent> events);

struct ServiceRegistryEntry {
  std::int64_t seq = 0;
  JsonObject row;
};
// By service id, byte order.
using ServiceRegistryRows = std::map<std::string, ServiceRegistryEntry>;

std::expected<ServiceRegistryRows, std::string> service_projection_values(std::span<const RawEntityEvent> events);

inline constexpr std::array<std::string_view, 28> kServiceRegistryRowKeys = {
    "service_id",
    "service_kind",
    "target_kind",
    "target_ref",
    "enabled",
    "autostart",
    "storage_namespace",
    "execution_namespace",
    "security_scope",
    "lifecycle_status",
    "health_status",
    "last_heartbeat_ms",
    "restart_count",
    "current_child_run_id",
    "current_child_status",
    "current_child_started_at_ms",
    "last_handled_child_run_id",
    "last_trigger_type",
    "last_triggered_at_ms",
    "heartbeat_ttl_ms",
    "restart_policy",
    "trigger_specs",
    "last_message_seen_ms",
    "last_graph_event_seq",
    "next_due_at_ms",
    "restart_not_before_ms",
    "created_at_ms",
    "updated_at_ms",
};

// The lenient member reads of stored service entities: a JSON integer
// within i64; a string; a boolean. Absent for a missing member, a non-object
// holder or another type.
std::optional<std::int64_t> service_member_integer(const JsonValue* holder, std::string_view key);
const std::string* service_member_text(const JsonValue* holder, std::string_view key);
std::optional<bool> service_member_bool(const JsonValue* holder, std::string_view key);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_SERVICES_SERVICE_REGISTRY_H_
