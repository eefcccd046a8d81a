/*
 * Parses the payload text before moving any field, so a failed parse returns only the reader's
 * message, wrapped as an error of the given backend.
 */
#include "store/raw_event_envelope.h"

#include "json/json_reader.h"

namespace marnivole {

// The event is taken by value, so its strings can be moved out without touching a caller's copy.
DatabaseResult<EntityEventEnvelope> raw_to_entity_event(RawEntityEvent event, DatabaseBackend backend) {
  auto payload = parse_json(event.payload_json);
  if (!payload) return std::unexpected(DatabaseError(backend, DatabaseError::InvalidPayload{payload.error().to_string()}));
  EntityEventEnvelope envelope;
  envelope.namespace_name = std::move(event.namespace_name);
  envelope.event_id = std::move(event.event_id);
  envelope.entity_kind = std::move(event.entity_kind);
  envelope.entity_id = std::move(event.entity_id);
  envelope.op = std::move(event.op);
  envelope.payload = std::move(*payload);
  envelope.seq = event.seq;
  return envelope;
}

}  // namespace marnivole
