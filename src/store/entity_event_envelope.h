// EntityEventEnvelope: one event of a store's entity event log, as the stores
// keep it and as the entity projection folds it.
//
// `seq` is the event's position in its namespace; the stores hand out
// positive values that rise strictly within one namespace. `op` is the
// operation name as the event carries it (the projection reads it
// case-insensitively). `payload` is any JSON value, object members in the
// order the event gave them.
//
// JSON (json_record.h): keys namespace, seq, event_id, entity_kind,
// entity_id, op, payload, all required; read as "struct SnapshotEvent" (the
// memory read protocol's snapshot is its one reader).
//
// This is not the host-side JSON event envelope (an object with "type",
// "entity" and "event_seq") that entity-event normalisation reads; the two
// formats are unrelated.
//
// Plain owned data; no synchronisation.
#ifndef MARNIVOLE_STORE_ENTITY_EVENT_ENVELOPE_H_
#define MARNIVOLE_STORE_ENTITY_EVENT_ENVELOPE_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "json/json_record.h"
#include "json/json_value.h"

namespace marnivole {

struct EntityEventEnvelope {
  std::string namespace_name;  // "namespace" (a C++ keyword)
  std::string event_id;
  std::string entity_kind;
  std::string entity_id;
  std::string op;
  JsonValue payload;
  std::int64_t seq = 0;

  friend bool operator==(const EntityEventEnvelope&, const EntityEventEnvelope&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<EntityEventEnvelope>);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_ENTITY_EVENT_ENVELOPE_H_
