/*
 * Picks the nodes of one service out of an event replay and shapes them for callers, either as a
 * list of its events or as its latest definition. Both readers first reduce the raw events to the
 * current nodes, then keep those whose metadata names the wanted entity type and service, and rank
 * them by a timestamp with the sequence number as tie-breaker. A separate function wraps a
 * registry row as a projection write.
 */
#include "workflow/services/service_history.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "json/json_reader.h"
#include "workflow/services/service_registry.h"

namespace marnivole {

namespace {

// The metadata object of a node whose entity_type and service_id match.
const JsonValue* matching_metadata(const JsonObject& node, std::string_view entity_type,
                                   std::string_view service_id) {
  // The result points into the node, so it is valid for as long as the node is.
  const JsonValue* metadata = node.find("metadata");
  if (metadata == nullptr || !metadata->is_object()) return nullptr;
  const std::string* type = service_member_text(metadata, "entity_type");
  const std::string* id = service_member_text(metadata, "service_id");
  if (type == nullptr || id == nullptr || *type != entity_type || *id != service_id) return nullptr;
  return metadata;
}

// The payload is stored as JSON text inside the properties. Missing text, text that does not parse
// and a value such as [1] all become an empty object, so one bad payload does not drop its event.
JsonValue event_payload(const JsonObject& node) {
  const std::string* text = service_member_text(node.find("properties"), "payload_json");
  if (text != nullptr) {
    std::expected<JsonValue, JsonError> payload = parse_json(*text);
    if (payload && payload->is_object()) return std::move(*payload);
  }
  return JsonObject();
}

}  // namespace

JsonArray service_event_values(std::span<const RawEntityEvent> events, std::string_view service_id,
                               std::uint64_t limit) {
  // The sequence number is kept beside the event because it decides ties but is not part of the
  // output.
  struct Keyed {
    std::int64_t ts_ms;
    std::int64_t seq;
    JsonObject event;
  };
  std::vector<Keyed> kept;
  for (auto& [entity_id, entity] : current_node_entities(events)) {
    const JsonValue* metadata = matching_metadata(entity.node, "service_event", service_id);
    if (metadata == nullptr) continue;
    const JsonValue* node_id = entity.node.find("id");
    const std::string* type = service_member_text(metadata, "service_event_type");
    // A ts_ms that is absent or not an integer counts as 0, and that 0 is also what the event
    // shows.
    const std::int64_t ts_ms = service_member_integer(metadata, "ts_ms").value_or(0);
    JsonObject event;
    event.reserve(5);
    event.insert_or_assign("event_id", node_id != nullptr && node_id->is_string() ? node_id->as_string() : entity_id);
    event.insert_or_assign("service_id", service_id);
    event.insert_or_assign("event_type", type != nullptr ? *type : std::string());
    event.insert_or_assign("ts_ms", ts_ms);
    event.insert_or_assign("payload", event_payload(entity.node));
    kept.push_back(Keyed{ts_ms, entity.seq, std::move(event)});
  }
  // Sorting has to come before the cut to limit, or the result would not be the oldest events.
  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    return a.ts_ms != b.ts_ms ? a.ts_ms < b.ts_ms : a.seq < b.seq;
  });
  JsonArray out;
  // The minimum is taken in 64 bits before narrowing, so a huge limit cannot wrap to a smaller
  // count.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kept.size()));
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(std::move(kept[i].event));
  return out;
}

std::optional<JsonValue> latest_service_definition(std::span<const RawEntityEvent> events,
                                                   std::string_view service_id) {
  // Held in a local because best points into it until the text is parsed at the end.
  NodeEntities entities = current_node_entities(events);
  NodeEntity* best = nullptr;
  std::int64_t best_updated = 0;
  for (auto& [entity_id, entity] : entities) {
    const JsonValue* metadata = matching_metadata(entity.node, "service_definition", service_id);
    if (metadata == nullptr) continue;
    // The properties are consulted when the metadata has no integer there; a 0 in the metadata
    // stands.
    const std::int64_t updated = service_member_integer(metadata, "updated_at_ms")
                                     .or_else([&] { return service_member_integer(entity.node.find("properties"),
                                                                                  "updated_at_ms"); })
                                     .value_or(0);
    // The null test lets the first match win even with a negative time, which would lose against
    // the initial 0.
    if (best == nullptr || updated > best_updated || (updated == best_updated && entity.seq > best->seq)) {
      best = &entity;
      best_updated = updated;
    }
  }
  if (best == nullptr) return std::nullopt;
  // The whole node as stored (the ranking read only three of its members).
  std::expected<JsonValue, JsonError> whole = parse_json(best->text);
  if (!whole) return std::nullopt;  // unreachable: the text was read once already
  return std::move(*whole);
}

NamedProjectionWrite service_projection_write(std::int64_t seq, const JsonValue& row) {
  return NamedProjectionWrite{.payload = row.is_object() ? row.as_object() : JsonObject(),
                              .last_authoritative_seq = seq,
                              .last_materialized_seq = seq,
                              .projection_schema_version = 1,
                              .materialization_status = "ready"};
}

}  // namespace marnivole
