/*
 * Turns the raw rows of a design stream into the envelopes that the history fold and the graph
 * replay take. Both readers run the same replay operation, one on the store and one on an open
 * unit of work, and pass the rows in the order received through design_event_envelope. A store
 * error is returned before anything is converted, so a caller gets the whole batch or the error.
 */
#include "workflow/design/design_events.h"

#include <string>
#include <utility>

#include "json/json_reader.h"
#include "workflow/design/design_history.h"

namespace marnivole {
namespace {

std::vector<EntityEventEnvelope> envelopes(std::vector<RawEntityEvent> events, DesignPayloads payloads) {
  std::vector<EntityEventEnvelope> converted;
  converted.reserve(events.size());
  for (RawEntityEvent& event : events) converted.push_back(design_event_envelope(std::move(event), payloads));
  return converted;
}

}  // namespace

DesignPayloads design_route_payloads(const DesignRoute& route) noexcept {
  switch (route.target) {
    case DesignTarget::kHistory:
    case DesignTarget::kUndo:
    case DesignTarget::kRedo:
      return DesignPayloads::kControlOnly;
    // A target not listed above falls to the full parse, which may cost time but leaves no payload
    // out.
    default:
      return DesignPayloads::kAll;
  }
}

EntityEventEnvelope design_event_envelope(RawEntityEvent event, DesignPayloads payloads) {
  std::expected<JsonValue, JsonError> payload = JsonValue();
  // The kind is tested here, before the moves below take the event's strings apart. A skipped
  // payload keeps the initial null, so a reader cannot tell it from one that failed to parse.
  if (payloads == DesignPayloads::kAll || event.entity_kind == "design_control") payload = parse_json(event.payload_json);
  return EntityEventEnvelope{
      .namespace_name = std::move(event.namespace_name),
      .event_id = std::move(event.event_id),
      .entity_kind = std::move(event.entity_kind),
      .entity_id = std::move(event.entity_id),
      .op = std::move(event.op),
      .payload = payload ? std::move(*payload) : JsonValue(),
      .seq = event.seq,
  };
}

DatabaseResult<std::vector<EntityEventEnvelope>> read_design_events(DatabaseStore& store, std::string_view workflow_id,
                                                                    DesignPayloads payloads) {
  DatabaseResult<std::vector<RawEntityEvent>> events = store.run(store_op::ExclusiveRawReplay{
      .namespace_name = design_namespace(workflow_id), .after_seq = 0, .limit = kDesignReplayWhole});
  if (!events) return std::unexpected(std::move(events.error()));
  return envelopes(std::move(*events), payloads);
}

DatabaseResult<std::vector<EntityEventEnvelope>> replay_design_events(UnitOfWork& uow, std::string_view namespace_name,
                                                                      std::int64_t after_seq, std::uint64_t limit,
                                                                      DesignPayloads payloads) {
  DatabaseResult<std::vector<RawEntityEvent>> events = uow.run(store_op::ExclusiveRawReplay{
      .namespace_name = std::string(namespace_name), .after_seq = after_seq, .limit = limit});
  if (!events) return std::unexpected(std::move(events.error()));
  return envelopes(std::move(*events), payloads);
}

}  // namespace marnivole
