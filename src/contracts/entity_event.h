// Host-side entity event envelopes: checking, canonical type, replay.
//
// An envelope is a JSON object with a string "type" ("entity.upsert", or
// "entity.tombstone" / "entity.delete" / "entity.remove", the latter three
// meaning "entity.tombstone"), an "entity" object with a string "id", and an
// "event_seq" integer from 1 to 2^63-1. Other keys are carried unchanged.
// Checks run in that order (type present, type known, entity, id, seq); the
// first failure decides the ContractError.
//
//  - normalize_entity_event: a copy of the envelope with "type" rewritten to
//    its canonical text in place.
//  - canonical_entity_event_from_str: the same from text, answered as
//    canonical JSON (ASCII off).
//  - replay_entity_events_from_str: {"events": [...]} folded in order into
//    the ids whose latest event is an upsert ("active_entities"), those whose
//    latest is a tombstone ("tombstoned_entities"), both sorted by bytes, and
//    the last "event_seq" ("cursor"); sequences must rise strictly. Answered
//    as canonical JSON. Ids are keyed by the entity's "id" alone.
//
// This envelope is unrelated to the store's EntityEventEnvelope record.
//
// Pure functions; reentrant. No partial answer on any error.
#ifndef MARNIVOLE_CONTRACTS_ENTITY_EVENT_H_
#define MARNIVOLE_CONTRACTS_ENTITY_EVENT_H_

#include <expected>
#include <string>
#include <string_view>

#include "contracts/contract_error.h"
#include "json/json_value.h"

namespace marnivole {

std::expected<JsonObject, ContractError> normalize_entity_event(const JsonValue& value);
std::expected<std::string, ContractError> canonical_entity_event_from_str(std::string_view text);
std::expected<std::string, ContractError> replay_entity_events_from_str(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_ENTITY_EVENT_H_
