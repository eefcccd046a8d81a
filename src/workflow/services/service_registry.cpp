/*
 * Rebuilds service registry rows by replaying raw entity events. service_projection_values first
 * reduces the events to the nodes that still exist, then picks one definition for each service and
 * groups its lifecycle events, and last folds those events, in sequence order, over a row seeded
 * from the definition. The groups hold pointers and views into the node map, so that map must stay
 * alive and unchanged until the rows are built. Missing or mistyped members mostly fall back to
 * defaults, but a chosen definition without an object of properties fails the whole rebuild.
 */
#include "workflow/services/service_registry.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "json/json_reader.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

enum class NodeOp : std::uint8_t { kSet, kRemove, kNone };

// Matching ignores ASCII case, so "add" counts as "ADD". An operation in neither list gives kNone,
// which leaves the entity as it was.
NodeOp node_op(std::string_view op) {
  for (std::string_view set : {"ADD", "UPSERT", "REPLACE"}) {
    if (ascii_equal_ignoring_case(op, set)) return NodeOp::kSet;
  }
  for (std::string_view remove : {"DELETE", "REMOVE", "TOMBSTONE"}) {
    if (ascii_equal_ignoring_case(op, remove)) return NodeOp::kRemove;
  }
  return NodeOp::kNone;
}

// The node text read as parse_json reads it (one JSON value, an object),
// keeping only the members the service readers look at; none when the text
// is not JSON or not an object. A repeated key keeps its later value, as
// parse_json does. Every other member is checked and skipped unbuilt: the
// mentions make up much of a node.
std::optional<JsonObject> read_service_node(std::string_view text) {
  JsonReader reader(text);
  if (reader.peek() != '{') return std::nullopt;
  if (!reader.begin_object()) return std::nullopt;
  JsonObject node;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::nullopt;
    if (!key->has_key) break;
    const bool kept = key->key == "id" || key->key == "metadata" || key->key == "properties";
    // The name is copied before the reader goes on to the colon and value, and stays empty for
    // members that are skipped.
    std::string name = kept ? std::string(key->key) : std::string();
    if (!reader.object_colon()) return std::nullopt;
    if (kept) {
      auto value = reader.read_value();
      if (!value) return std::nullopt;
      node.insert_or_assign(std::move(name), std::move(*value));
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  // A failure here discards the members already read, so a damaged tail cannot yield a partial
  // node.
  if (!reader.end_object() || !reader.finish()) return std::nullopt;
  return node;
}

// The text parsed as one JSON document; absent when it is not text or not JSON.
std::optional<JsonValue> parsed_member(const JsonValue* holder, std::string_view key) {
  const std::string* text = service_member_text(holder, key);
  if (text == nullptr) return std::nullopt;
  std::expected<JsonValue, JsonError> value = parse_json(*text);
  if (!value) return std::nullopt;
  // The text "null" gives a present null value, not an absent one, so a caller's value_or default
  // does not replace it.
  return std::move(*value);
}

// An absent member becomes null, which lets an event clear a row field by leaving the key out of
// its payload.
JsonValue member_copy(const JsonValue* holder, std::string_view key) {
  const JsonValue* value = holder != nullptr ? holder->find(key) : nullptr;
  return value != nullptr ? *value : JsonValue();
}

// The fallback covers a missing member or one that is not text; an empty string is kept as it is.
std::string text_or(const JsonValue* holder, std::string_view key, std::string_view fallback) {
  const std::string* text = service_member_text(holder, key);
  return text != nullptr ? *text : std::string(fallback);
}

// Seeds the row before events are folded. The keys that set() later writes must be inserted here,
// in the row's key order. Fields known only from events start as null or 0.
JsonObject initial_row(const std::string& service_id, const JsonValue& metadata, const JsonValue& properties) {
  const bool enabled = service_member_bool(&properties, "enabled").value_or(true);
  // An enabled service starts as "degraded" until an event reports otherwise. A definition without
  // the flag counts as enabled.
  const char* status = enabled ? "degraded" : "stopped";
  // Properties win over metadata, then 0. The update time falls back the same way but ends at the
  // creation time: with created_at_ms 1700 and no updated_at_ms in either place, both are 1700.
  const std::int64_t created = service_member_integer(&properties, "created_at_ms")
                                   .or_else([&] { return service_member_integer(&metadata, "created_at_ms"); })
                                   .value_or(0);
  const std::int64_t updated = service_member_integer(&properties, "updated_at_ms")
                                   .or_else([&] { return service_member_integer(&metadata, "updated_at_ms"); })
                                   .value_or(created);
  JsonObject row;
  row.reserve(kServiceRegistryRowKeys.size());
  row.insert_or_assign("service_id", service_id);
  row.insert_or_assign("service_kind", text_or(&properties, "service_kind", "service"));
  row.insert_or_assign("target_kind", text_or(&properties, "target_kind", "workflow"));
  row.insert_or_assign("target_ref", text_or(&properties, "target_ref", ""));
  row.insert_or_assign("enabled", enabled);
  row.insert_or_assign("autostart", service_member_bool(&properties, "autostart").value_or(false));
  row.insert_or_assign("storage_namespace", text_or(&properties, "storage_namespace", "workflow"));
  row.insert_or_assign("execution_namespace", text_or(&properties, "execution_namespace", "workflow"));
  row.insert_or_assign("security_scope", text_or(&properties, "security_scope", "workflow"));
  row.insert_or_assign("lifecycle_status", status);
  row.insert_or_assign("health_status", status);
  row.insert_or_assign("last_heartbeat_ms", nullptr);
  row.insert_or_assign("restart_count", 0);
  row.insert_or_assign("current_child_run_id", nullptr);
  row.insert_or_assign("current_child_status", nullptr);
  row.insert_or_assign("current_child_started_at_ms", nullptr);
  row.insert_or_assign("last_handled_child_run_id", nullptr);
  row.insert_or_assign("last_trigger_type", nullptr);
  row.insert_or_assign("last_triggered_at_ms", nullptr);
  // Keeps the time at 1 or more: 0 or -5 becomes 1, a missing value becomes 60000, and 5 stays 5.
  row.insert_or_assign("heartbeat_ttl_ms",
                       std::max<std::int64_t>(1, service_member_integer(&properties, "heartbeat_ttl_ms").value_or(60000)));
  row.insert_or_assign("restart_policy", parsed_member(&properties, "restart_policy_json").value_or(JsonObject()));
  row.insert_or_assign("trigger_specs", parsed_member(&properties, "trigger_specs_json").value_or(JsonArray()));
  row.insert_or_assign("last_message_seen_ms", 0);
  row.insert_or_assign("last_graph_event_seq", 0);
  row.insert_or_assign("next_due_at_ms", nullptr);
  row.insert_or_assign("restart_not_before_ms", nullptr);
  row.insert_or_assign("created_at_ms", created);
  row.insert_or_assign("updated_at_ms", updated);
  return row;
}

// Overwrites an existing key and keeps its position. The key must already be in the row, since the
// result of find is used without a null check.
void set(JsonObject& row, std::string_view key, JsonValue value) { *row.find(key) = std::move(value); }

// Applies one event to the row, so the result depends on the order of calls. An unknown or missing
// type changes nothing but the update time.
void fold_event(JsonObject& row, const JsonObject& node) {
  const JsonValue* metadata = node.find("metadata");
  const std::string* type_text = service_member_text(metadata, "service_event_type");
  const std::string_view type = type_text != nullptr ? std::string_view(*type_text) : std::string_view();
  const std::int64_t ts_ms = service_member_integer(metadata, "ts_ms").value_or(0);
  // A missing or unparsable payload becomes an empty object, so the branches below use their
  // defaults.
  const JsonValue payload = parsed_member(node.find("properties"), "payload_json").value_or(JsonObject());

  const JsonValue* row_updated = row.find("updated_at_ms");
  // The larger time is kept, so an event stamped earlier cannot move the row back: with the row at
  // 1700, an event at 1600 leaves 1700 and one at 1800 gives 1800.
  const std::int64_t updated = row_updated->get_i64().value_or(0);
  set(row, "updated_at_ms", std::max(updated, ts_ms));

  if (type == "service.enabled") {
    set(row, "enabled", service_member_bool(&payload, "enabled").value_or(true));
  } else if (type == "service.stopped") {
    // The payload's flag comes first, then the flag the row already has. An empty payload on an
    // enabled row therefore leaves it enabled.
    const bool enabled = service_member_bool(&payload, "enabled")
                             .or_else([&] { return row.find("enabled")->get_bool(); })
                             .value_or(false);
    set(row, "enabled", enabled);
    // Tests the resolved flag, not the event type, so the statuses become "stopped" only together
    // with a disabled row.
    if (!enabled) {
      set(row, "lifecycle_status", "stopped");
      set(row, "health_status", "stopped");
    }
  } else if (type == "service.healthy") {
    set(row, "lifecycle_status", "healthy");
    set(row, "health_status", text_or(&payload, "health_status", "healthy"));
  } else if (type == "service.degraded") {
    set(row, "lifecycle_status", "degraded");
    set(row, "health_status", text_or(&payload, "health_status", "degraded"));
  } else if (type == "service.starting") {
    set(row, "lifecycle_status", "starting");
    set(row, "health_status", "healthy");
  } else if (type == "service.heartbeat") {
    set(row, "last_heartbeat_ms", ts_ms);
  } else if (type == "service.triggered") {
    set(row, "last_trigger_type", member_copy(&payload, "trigger_type"));
    set(row, "last_triggered_at_ms", ts_ms);
    set(row, "lifecycle_status", "starting");
  } else if (type == "service.run_spawned") {
    set(row, "current_child_run_id", member_copy(&payload, "run_id"));
    set(row, "current_child_started_at_ms", ts_ms);
    set(row, "current_child_status", "queued");
    set(row, "lifecycle_status", "starting");
  } else if (type == "service.run_failed") {
    set(row, "current_child_status", member_copy(&payload, "status"));
    set(row, "last_handled_child_run_id", member_copy(&payload, "run_id"));
  } else if (type == "service.restarting") {
    set(row, "lifecycle_status", "restarting");
    set(row, "health_status", "degraded");
    set(row, "restart_not_before_ms", member_copy(&payload, "restart_not_before_ms"));
    // The payload carries the total, not a step: a row at 2 with a payload of 3 becomes 3, and
    // without the member it stays 2. Replaying from the start therefore does not count twice.
    const std::int64_t count = service_member_integer(&payload, "restart_count")
                                   .or_else([&] { return row.find("restart_count")->get_i64(); })
                                   .value_or(0);
    set(row, "restart_count", count);
  }
}

// The best definition found so far for one service: its metadata update time and a borrowed
// pointer into the node map, which must outlive it.
struct Definition {
  std::int64_t time = 0;
  const NodeEntity* entity = nullptr;
};

}  // namespace

// Accepts a null holder, so the result of a find can be passed straight in. Absent and zero stay
// distinct, which the or_else chains rely on.
std::optional<std::int64_t> service_member_integer(const JsonValue* holder, std::string_view key) {
  const JsonValue* value = holder != nullptr ? holder->find(key) : nullptr;
  return value != nullptr ? value->get_i64() : std::nullopt;
}

// The pointer refers to the string inside the holder and is valid only while that value lives
// unchanged.
const std::string* service_member_text(const JsonValue* holder, std::string_view key) {
  const JsonValue* value = holder != nullptr ? holder->find(key) : nullptr;
  return value != nullptr ? value->if_string() : nullptr;
}

// Keeps a stored false apart from a missing flag, so callers can default to true without
// overriding false.
std::optional<bool> service_member_bool(const JsonValue* holder, std::string_view key) {
  const JsonValue* value = holder != nullptr ? holder->find(key) : nullptr;
  return value != nullptr ? value->get_bool() : std::nullopt;
}

// Replays events in the order given, without sorting by seq, so the caller must pass them oldest
// first. For one id, ADD, DELETE, ADD leaves the node of the last ADD.
NodeEntities current_node_entities(std::span<const RawEntityEvent> events) {
  NodeEntities entities;
  for (const RawEntityEvent& event : events) {
    if (event.entity_kind != "node") continue;
    switch (node_op(event.op)) {
      case NodeOp::kSet: {
        std::optional<JsonObject> node = read_service_node(event.payload_json);
        // An unreadable payload is skipped and the entity's earlier node, if there is one, stays
        // current.
        if (!node) break;
        // Replaces the seq along with the node, so later ordering uses the event that last set it.
        entities.insert_or_assign(event.entity_id, NodeEntity{event.seq, std::move(*node), event.payload_json});
        break;
      }
      case NodeOp::kRemove:
        // Each definition version has its own id, so removing the newest one lets an older version
        // that is still present be chosen again.
        entities.erase(event.entity_id);
        break;
      case NodeOp::kNone:
        break;
    }
  }
  return entities;
}

std::expected<ServiceRegistryRows, std::string> service_projection_values(std::span<const RawEntityEvent> events) {
  // The highest seq over the whole input, including events of other kinds and ignored operations.
  // Each row gets this same value; empty input gives no rows.
  std::int64_t row_seq = 0;
  for (const RawEntityEvent& event : events) row_seq = std::max(row_seq, event.seq);
  const NodeEntities entities = current_node_entities(events);

  // The keys are views of service_id strings inside entities, which is const and lives until the
  // function returns.
  std::map<std::string_view, Definition> definitions;
  std::map<std::string_view, std::vector<const NodeEntity*>> service_events;
  for (const auto& [entity_id, entity] : entities) {
    const JsonValue* metadata = entity.node.find("metadata");
    // Nodes without object metadata, or without the two texts read below, are passed over without
    // an error, as other kinds of node may share the log.
    if (metadata == nullptr || !metadata->is_object()) continue;
    const std::string* service_id = service_member_text(metadata, "service_id");
    const std::string* entity_type = service_member_text(metadata, "entity_type");
    if (service_id == nullptr || entity_type == nullptr) continue;
    if (*entity_type == "service_event") {
      service_events[*service_id].push_back(&entity);
    } else if (*entity_type == "service_definition") {
      const std::int64_t time = service_member_integer(metadata, "updated_at_ms").value_or(0);
      auto [slot, inserted] = definitions.try_emplace(*service_id, Definition{time, &entity});
      // The later update time wins, and at equal times the higher seq: two versions at 200 with
      // seq 5 and 9 give the one with 9, whichever is visited first.
      if (!inserted && (time > slot->second.time || (time == slot->second.time && entity.seq > slot->second.entity->seq))) {
        slot->second = Definition{time, &entity};
      }
    }
  }

  ServiceRegistryRows rows;
  // Walks definitions, not events, so events of a service without a current definition produce no
  // row.
  for (const auto& [service_id, definition] : definitions) {
    const JsonValue* metadata = definition.entity->node.find("metadata");
    if (metadata == nullptr || !metadata->is_object()) {
      return std::unexpected("service definition metadata must be an object");
    }
    const JsonValue* properties = definition.entity->node.find("properties");
    // One such definition ends the call with an error and drops the rows already built for other
    // services.
    if (properties == nullptr || !properties->is_object()) {
      return std::unexpected("service definition properties must be an object");
    }
    // An owned copy for the row, because service_id is a view into the node map, which ends with
    // this call.
    const std::string id(service_id);
    JsonObject row = initial_row(id, *metadata, *properties);
    if (auto found = service_events.find(service_id); found != service_events.end()) {
      std::vector<const NodeEntity*>& list = found->second;
      // The events were gathered in the node map's order, not in seq order. Later folds overwrite
      // earlier ones: "service.healthy" at seq 4 and "service.degraded" at seq 7 must end as
      // degraded.
      std::stable_sort(list.begin(), list.end(),
                       [](const NodeEntity* a, const NodeEntity* b) { return a->seq < b->seq; });
      // Events older than the chosen definition are folded too, so run and heartbeat fields
      // survive a new definition version.
      for (const NodeEntity* event : list) fold_event(row, event->node);
    }
    rows.emplace(id, ServiceRegistryEntry{row_seq, std::move(row)});
  }
  return rows;
}

}  // namespace marnivole
