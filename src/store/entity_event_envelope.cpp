/*
 * Binds the JSON keys of an entity event to its fields through member pointers, so seq can be
 * listed second here although the struct declares it last.
 */
#include "store/entity_event_envelope.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<EntityEventEnvelope>) {
  using R = EntityEventEnvelope;
  static const JsonRecordDescription description = json_struct<R>("SnapshotEvent", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::seq>("seq"),
      json_required<&R::event_id>("event_id"),
      json_required<&R::entity_kind>("entity_kind"),
      json_required<&R::entity_id>("entity_id"),
      json_required<&R::op>("op"),
      json_required<&R::payload>("payload"),
  });
  return description;
}

}  // namespace marnivole
