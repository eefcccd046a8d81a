#include "store/entity_recovery.h"

#include "store/raw_event_envelope.h"

namespace marnivole {

NamedProjectionWrite recovery_projection_write(const EntityProjection& projection, std::int64_t latest) {
  NamedProjectionWrite write;
  write.payload = projection.payload();
  write.last_authoritative_seq = latest;
  write.last_materialized_seq = projection.last_seq;
  write.projection_schema_version = 1;
  write.materialization_status = "ready";
  return write;
}

EntityRecoveryReport recovery_report(const EntityProjection& projection, std::uint64_t processed_count,
                                     std::int64_t prior_cursor, std::int64_t latest) {
  EntityRecoveryReport report;
  report.canonical_payload = projection.canonical_payload();
  report.digest = projection.digest();
  report.processed_count = processed_count;
  report.prior_cursor = prior_cursor;
  report.new_cursor = projection.last_seq;
  report.latest_authoritative_seq = latest;
  report.caught_up = report.new_cursor >= latest;
  return report;
}

DatabaseResult<void> fold_raw_events(EntityProjection& projection, std::vector<RawEntityEvent> events,
                                     DatabaseBackend backend) {
  for (RawEntityEvent& event : events) {
    auto envelope = raw_to_entity_event(std::move(event), backend);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    if (auto folded = projection.fold(*envelope); !folded) {
      return std::unexpected(DatabaseError(backend, DatabaseError::Store{std::move(folded.error())}));
    }
  }
  return {};
}

}  // namespace marnivole
