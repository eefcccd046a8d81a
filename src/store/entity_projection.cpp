/*
 * Folds entity events into one state per entity, and converts the result to a payload, a canonical
 * text and a digest, and back from a payload. fold and from_payload both derive map keys through
 * entity_key, which gives one entity one entry however its key was spelled. Both also finish their
 * checks on an entry before storing it, and later folds continue from the last_seq that either of
 * them set.
 */
#include "store/entity_projection.h"

#include <limits>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/quote_debug.h"
#include "contracts/sha_digest.h"

namespace marnivole {

namespace {

using Status = std::expected<void, StoreError>;

// Returns the bare std::unexpected so that the same helper serves functions whose success type is
// void and those that return a projection.
std::unexpected<StoreError> invalid(std::string detail) {
  return std::unexpected<StoreError>(StoreError::InvalidEntityEventPayload(std::move(detail)));
}

// Changes only the bytes a to z, whatever the locale, so bytes of multi-byte characters pass
// through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The canonical entity key named by a stored key text, or nullopt when the
// text is not JSON of an array of exactly two strings.
std::optional<std::string> canonical_entity_key(std::string_view key_text) {
  std::expected<JsonValue, JsonError> parsed = parse_json(key_text);
  if (!parsed) return std::nullopt;
  const JsonArray* pair = parsed->if_array();
  if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) {
    return std::nullopt;
  }
  return entity_key((*pair)[0].as_string(), (*pair)[1].as_string());
}

// Only the presence of the six names is checked, not the types of their values. "entity" is not
// among them because a tombstone has none.
Status validate_state(const JsonValue& state) {
  const JsonObject* object = state.if_object();
  if (object == nullptr) return invalid("projection entity state must be object");
  // The first missing name in this order is reported, so an empty object yields "missing deleted".
  for (std::string_view key : {"deleted", "entity_id", "entity_kind", "event_id", "op", "seq"}) {
    if (!object->contains(key)) return invalid("projection entity state missing " + std::string(key));
  }
  return {};
}

}  // namespace

std::string entity_key(std::string_view entity_kind, std::string_view entity_id) {
  std::string key;
  key.reserve(entity_kind.size() + entity_id.size() + 5);
  key += '[';
  push_python_json_string(key, entity_kind, /*ensure_ascii=*/false);
  key += ',';
  push_python_json_string(key, entity_id, /*ensure_ascii=*/false);
  key += ']';
  return key;
}

std::expected<void, StoreError> EntityProjection::fold(const EntityEventEnvelope& event) {
  // Equal numbers are refused too, so folding the same event twice fails the second time.
  if (event.seq <= last_seq) return invalid("event sequence must be strictly increasing");
  std::string key = entity_key(event.entity_kind, event.entity_id);
  std::string op = ascii_upper(event.op);
  const bool live = op == "ADD" || op == "UPSERT" || op == "REPLACE";
  const bool tombstone = op == "DELETE" || op == "REMOVE" || op == "TOMBSTONE";
  if (!live && !tombstone) return std::unexpected(StoreError::UnsupportedEntityEventOperation(event.op));

  JsonObject state;
  state.reserve(7);
  // Members are inserted in the byte order of their names, with "entity" falling between "deleted"
  // and "entity_id".
  state.insert_or_assign("deleted", JsonValue(tombstone));
  if (live) {
    const JsonObject* payload = event.payload.if_object();
    if (payload == nullptr) return invalid("ADD/REPLACE payload must be JSON object");
    // Presence decides the choice, not validity: with "entity": null and a good "replacement", the
    // null is taken and refused below.
    const JsonValue* entity = payload->find("entity");
    if (entity == nullptr) entity = payload->find("replacement");
    if (entity == nullptr) entity = &event.payload;
    if (!entity->is_object()) return invalid("ADD/REPLACE payload entity must be JSON object");
    const JsonValue* id = entity->find("id");
    if (id == nullptr || !id->is_string()) return invalid("ADD/REPLACE payload entity id must be string");
    // Without this check, an entity could be stored under a key that names a different id.
    if (id->as_string() != event.entity_id) {
      return invalid("ADD/REPLACE payload id " + quote_debug(id->as_string()) + " conflicts with entity_id " +
                     quote_debug(event.entity_id));
    }
    state.insert_or_assign("entity", *entity);
  }
  state.insert_or_assign("entity_id", JsonValue(event.entity_id));
  state.insert_or_assign("entity_kind", JsonValue(event.entity_kind));
  state.insert_or_assign("event_id", JsonValue(event.event_id));
  state.insert_or_assign("op", JsonValue(std::move(op)));
  state.insert_or_assign("seq", JsonValue(event.seq));

  // The projection is touched only from here on, after the last error return, which is what leaves
  // it unchanged on failure. The old state is replaced whole, so nothing of an earlier entity
  // survives a tombstone.
  entities.insert_or_assign(std::move(key), JsonValue(std::move(state)));
  last_seq = event.seq;
  return {};
}

JsonObject EntityProjection::payload() const {
  JsonObject states;
  states.reserve(entities.size());
  for (const auto& [key, state] : entities) states.insert_or_assign(key, state);
  JsonObject out;
  out.reserve(4);
  out.insert_or_assign("entities", JsonValue(std::move(states)));
  out.insert_or_assign("last_seq", JsonValue(last_seq));
  out.insert_or_assign("reducer", JsonValue(kEntityProjectionReducer));
  out.insert_or_assign("version", JsonValue(1));
  return out;
}

// The text must equal the canonical JSON of payload(), since digest() hashes this one. A member
// added to payload() has to be added here as well, in key order.
std::string EntityProjection::canonical_payload() const {
  // Written directly: the map's byte order of keys is the canonical order,
  // so no copy of the states is needed.
  std::string out = "{\"entities\":{";
  bool first = true;
  for (const auto& [key, state] : entities) {
    if (!first) out += ',';
    first = false;
    // The key is itself JSON text, so it is escaped a second time as a member name: ["doc","e1"]
    // is written "[\"doc\",\"e1\"]".
    push_python_json_string(out, key, /*ensure_ascii=*/true);
    out += ':';
    push_python_json(out, state, /*ensure_ascii=*/true);
  }
  out += "},\"last_seq\":";
  push_i64(out, last_seq);
  // The reducer name is spelled out here, so it must change together with
  // kEntityProjectionReducer.
  out += ",\"reducer\":\"entity_event_v1\",\"version\":1}";
  return out;
}

std::string EntityProjection::digest() const { return sha256_hex(canonical_payload()); }

// Checks one entry on its own; duplicates can be noticed only in from_payload, which sees the
// entries together.
std::expected<void, StoreError> EntityProjection::validate_state_entity(std::string_view key,
                                                                        const JsonValue& state) {
  if (!canonical_entity_key(key)) return invalid("projection entity key invalid");
  return validate_state(state);
}

std::expected<EntityProjection, StoreError> EntityProjection::from_payload(const JsonObject* payload) {
  EntityProjection projection;
  if (payload == nullptr) return projection;

  const JsonValue* reducer = payload->find("reducer");
  const JsonValue* version = payload->find("version");
  // The version must be an unsigned integer value, so 1.0 is refused although it equals 1.
  if (reducer == nullptr || !reducer->is_string() || reducer->as_string() != kEntityProjectionReducer ||
      version == nullptr || !version->is_u64() || version->as_u64() != 1) {
    return invalid("projection payload is not entity_event_v1");
  }
  const JsonValue* last_seq = payload->find("last_seq");
  if (last_seq != nullptr && last_seq->is_i64()) {
    // Negative values are accepted here; an unsigned value passes only up to 9223372036854775807,
    // the largest the signed field can hold.
    projection.last_seq = last_seq->as_i64();
  } else if (last_seq != nullptr && last_seq->is_u64() &&
             last_seq->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    projection.last_seq = static_cast<std::int64_t>(last_seq->as_u64());
  } else {
    return invalid("projection payload last_seq must be integer");
  }
  const JsonValue* entities = payload->find("entities");
  if (entities == nullptr || !entities->is_object()) return invalid("projection payload entities must be object");

  for (const JsonMember& member : entities->as_object()) {
    std::optional<std::string> key = canonical_entity_key(member.key);
    // A key that names an entity already read (the same pair written with
    // other blanks or escapes) would give one entity two states.
    if (!key || projection.entities.contains(*key)) return invalid("projection entity key invalid");
    // One bad entry fails the whole read, and the partly filled local projection is dropped.
    if (Status valid = validate_state(member.value); !valid) return std::unexpected(std::move(valid.error()));
    projection.entities.emplace(std::move(*key), member.value);
  }
  return projection;
}

}  // namespace marnivole
