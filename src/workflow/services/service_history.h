// Readers of one service in a replay of namespace "workflow", and the
// registry row write.
//
// service_event_values: the "service_event" nodes of the service (metadata
// service_id equal byte for byte) among the live nodes, as objects
// {"event_id", "service_id", "event_type", "ts_ms", "payload"}, sorted by
// (ts_ms, seq) and cut to the first `limit`: the oldest ones.
//
// latest_service_definition: the whole node of the service's current
// "service_definition", the one with the largest (metadata updated_at_ms,
// else properties updated_at_ms, else 0; seq). This falls back to the
// properties where the reducer (service_registry.h) does not; the two agree
// on every version the service operations write.
//
// service_projection_write: the row (an empty object unless the value is an
// object) with both sequences = seq, schema version 1, status "ready".
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_SERVICES_SERVICE_HISTORY_H_
#define MARNIVOLE_WORKFLOW_SERVICES_SERVICE_HISTORY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "json/json_value.h"
#include "store/event_records.h"

namespace marnivole {

JsonArray service_event_values(std::span<const RawEntityEvent> events, std::string_view service_id,
                               std::uint64_t limit);

std::optional<JsonValue> latest_service_definition(std::span<const RawEntityEvent> events,
                                                   std::string_view service_id);

NamedProjectionWrite service_projection_write(std::int64_t seq, const JsonValue& row);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_SERVICES_SERVICE_HISTORY_H_
