// Reading a design stream "wf_design:{workflow_id}" from a store as the
// design model takes it: entity event envelopes in ascending seq order, each
// with the stored namespace, seq, event_id, entity_kind, entity_id and op,
// and the payload text read as JSON (null when it is not JSON; no error).
// The stored creation time is dropped.
//
// Payloads: kAll parses every payload; kControlOnly parses only those of
// the control records (entity_kind "design_control") and leaves the design
// entity events with a null payload. The history fold reads no entity
// payload, so a read for the history alone skips the larger texts; the
// graph replay needs them (kAll).
//
// read_design_events(store, workflow_id) reads the whole stream on the
// store's read path, outside any transaction; replay_design_events(uow, ...)
// reads on an open transaction and sees its own appends.
//
// Thread-safety: as the store (store_operations.h).
#ifndef MARNIVOLE_WORKFLOW_DESIGN_DESIGN_EVENTS_H_
#define MARNIVOLE_WORKFLOW_DESIGN_DESIGN_EVENTS_H_

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "store/database_error.h"
#include "store/entity_event_envelope.h"
#include "store/event_records.h"
#include "store/store_operations.h"
#include "workflow/design/design_route.h"

namespace marnivole {

enum class DesignPayloads : std::uint8_t { kAll, kControlOnly };

// An ExclusiveRawReplay limit that reads every event.
inline constexpr std::uint64_t kDesignReplayWhole = std::numeric_limits<std::uint64_t>::max();

// What a route reads: kAll where it replays the graph (graph, node and edge
// changes), kControlOnly where it folds the history alone (history, undo,
// redo).
DesignPayloads design_route_payloads(const DesignRoute& route) noexcept;

EntityEventEnvelope design_event_envelope(RawEntityEvent event, DesignPayloads payloads = DesignPayloads::kAll);

DatabaseResult<std::vector<EntityEventEnvelope>> read_design_events(DatabaseStore& store, std::string_view workflow_id,
                                                                    DesignPayloads payloads = DesignPayloads::kAll);

DatabaseResult<std::vector<EntityEventEnvelope>> replay_design_events(UnitOfWork& uow, std::string_view namespace_name,
                                                                      std::int64_t after_seq, std::uint64_t limit,
                                                                      DesignPayloads payloads = DesignPayloads::kAll);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_DESIGN_DESIGN_EVENTS_H_
