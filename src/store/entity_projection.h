// EntityProjection: the folded state of the entity events of one event
// stream, as the database stores recover and rebuild it.
//
// entities maps the entity key - the canonical JSON text (ASCII off) of the
// array [entity_kind, entity_id] - to the entity's state, ordered by the
// keys' bytes; last_seq is the seq of the last event folded (0 when empty).
// A live state is {"deleted": false, "entity", "entity_id", "entity_kind",
// "event_id", "op" (upper-cased), "seq"}; a tombstone has no "entity" and
// "deleted": true.
//
//  - fold: seq must exceed last_seq ("event sequence must be strictly
//    increasing", checked first); op, upper-cased in ASCII, selects a live
//    change (ADD, UPSERT, REPLACE) or a tombstone (DELETE, REMOVE,
//    TOMBSTONE), anything else is UnsupportedEntityEventOperation with the
//    op as given. A live change takes the entity from the payload's "entity",
//    else "replacement", else the payload itself; it must be an object whose
//    string "id" equals entity_id. On error the projection is unchanged.
//  - payload: {"entities", "last_seq", "reducer": "entity_event_v1",
//    "version": 1}; canonical_payload is its canonical JSON with ASCII on;
//    digest the SHA-256 hex of that text.
//  - from_payload: reads a payload written earlier (absent: the empty
//    projection). Each entry key must be JSON text of an array of two
//    strings; it is stored re-canonicalised, so a stored key written with
//    other blanks or escapes cannot live beside the canonical key that fold
//    writes for the same entity. Two stored keys naming the same entity are
//    refused as "projection entity key invalid". Payloads this system wrote
//    hold canonical keys only and read back unchanged.
//  - validate_state_entity: the per-entry check of from_payload (key, then
//    state an object holding deleted, entity_id, entity_kind, event_id, op
//    and seq).
//
// All errors are StoreError values (InvalidEntityEventPayload with a fixed
// detail text, or UnsupportedEntityEventOperation).
//
// A projection is a plain value used by one thread at a time.
#ifndef MARNIVOLE_STORE_ENTITY_PROJECTION_H_
#define MARNIVOLE_STORE_ENTITY_PROJECTION_H_

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/entity_event_envelope.h"
#include "json/json_value.h"
#include "store/store_error.h"

namespace marnivole {

inline constexpr std::string_view kEntityProjectionReducer = "entity_event_v1";

// The entity key of (entity_kind, entity_id).
std::string entity_key(std::string_view entity_kind, std::string_view entity_id);

struct EntityProjection {
  std::map<std::string, JsonValue, std::less<>> entities;
  std::int64_t last_seq = 0;

  std::expected<void, StoreError> fold(const EntityEventEnvelope& event);

  JsonObject payload() const;
  std::string canonical_payload() const;
  std::string digest() const;

  static std::expected<EntityProjection, StoreError> from_payload(const JsonObject* payload);
  static std::expected<EntityProjection, StoreError> from_payload(const std::optional<JsonObject>& payload) {
    return from_payload(payload ? &*payload : nullptr);
  }
  static std::expected<void, StoreError> validate_state_entity(std::string_view key, const JsonValue& state);

  friend bool operator==(const EntityProjection&, const EntityProjection&) = default;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_ENTITY_PROJECTION_H_
