// raw_to_entity_event: a stored entity event of a database store as the
// entity projection folds it. payload_json is parsed as one JSON value of
// any kind (a text that is not JSON is InvalidPayload of the given backend,
// "event payload is not valid JSON: {reader's message}"); created_at is
// dropped; every other field moves over.
//
// Thread-safety: pure.
#ifndef MARNIVOLE_STORE_RAW_EVENT_ENVELOPE_H_
#define MARNIVOLE_STORE_RAW_EVENT_ENVELOPE_H_

#include "store/database_error.h"
#include "store/entity_event_envelope.h"
#include "store/event_records.h"

namespace marnivole {

DatabaseResult<EntityEventEnvelope> raw_to_entity_event(RawEntityEvent event, DatabaseBackend backend);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_RAW_EVENT_ENVELOPE_H_
