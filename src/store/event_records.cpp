/*
 * Puts compare-and-swap batches in order, ties record fields to JSON keys and builds the names and
 * writes of runtime projections. The std::type_identity argument carries no data and only selects
 * the json_description overload for a record type. Each overload builds its description on the
 * first call, in a function-local static that C++ initializes once even under concurrent calls,
 * and later calls return the same object. The remaining helpers share no state.
 */
#include "store/event_records.h"

#include <algorithm>
#include <utility>

namespace marnivole {

// The result points into updates, so that vector must outlive it and must not be resized or
// reordered meanwhile; passing a temporary leaves dangling pointers. An empty batch gives an empty
// order.
std::vector<const NamedProjectionCas*> cas_batch_order(const std::vector<NamedProjectionCas>& updates) {
  std::vector<const NamedProjectionCas*> order;
  order.reserve(updates.size());
  for (const NamedProjectionCas& item : updates) order.push_back(&item);
  // Stability keeps items of one pair in the order they were given. For example (b,x), (a,y),
  // (a,x) at indexes 0, 1, 2 come out as 2, 1, 0, while two items for (a,x) keep their relative
  // order.
  std::stable_sort(order.begin(), order.end(), [](const NamedProjectionCas* a, const NamedProjectionCas* b) {
    // Comparing the fields one after the other, not as joined text, keeps pairs such as (a,bc) and
    // (ab,c) apart.
    if (a->namespace_name != b->namespace_name) return a->namespace_name < b->namespace_name;
    return a->key < b->key;
  });
  return order;
}

const JsonRecordDescription& json_description(std::type_identity<RawEntityEvent>) {
  using R = RawEntityEvent;
  static const JsonRecordDescription description = json_struct<R>("RawEntityEvent", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::seq>("seq"),
      json_required<&R::event_id>("event_id"),
      json_required<&R::entity_kind>("entity_kind"),
      json_required<&R::entity_id>("entity_id"),
      json_required<&R::op>("op"),
      json_required<&R::payload_json>("payload_json"),
      json_required<&R::created_at>("created_at"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<AppendedRawEvent>) {
  using R = AppendedRawEvent;
  // The two-pointer entry reaches through event to its seq, so the sequence is written twice: an
  // event with seq 7 gives 7 at the top level and again inside the nested event.
  static const JsonRecordDescription description = json_struct<R>("AppendedRawEvent", {
      json_required<&R::event, &RawEntityEvent::seq>("seq"),
      json_required<&R::inserted>("inserted"),
      json_required<&R::event>("event"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<ReplayCursor>) {
  using R = ReplayCursor;
  static const JsonRecordDescription description = json_struct<R>("SnapshotCursor", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::consumer>("consumer"),
      json_required<&R::last_seq>("last_seq"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<NamedProjection>) {
  using R = NamedProjection;
  static const JsonRecordDescription description = json_struct<R>("SnapshotProjection", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::key>("key"),
      json_required<&R::payload>("payload"),
      json_required<&R::last_authoritative_seq>("last_authoritative_seq"),
      json_required<&R::last_materialized_seq>("last_materialized_seq"),
      json_required<&R::projection_schema_version>("projection_schema_version"),
      json_required<&R::materialization_status>("materialization_status"),
      json_required<&R::updated_at_ms>("updated_at_ms"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<NamedProjectionCas>) {
  using R = NamedProjectionCas;
  using W = NamedProjectionWrite;
  // Entries that go through write lift its fields to the top level, so the JSON has no nested
  // write object. A field added to NamedProjectionWrite needs its own entry here to be part of the
  // JSON.
  static const JsonRecordDescription description = json_struct<R>("NamedProjectionCasOperation", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::key>("key"),
      json_required<&R::write, &W::payload>("payload"),
      json_optional_in_array<&R::expected_last_authoritative_seq>("expected_last_authoritative_seq"),
      json_optional_in_array<&R::expected_last_materialized_seq>("expected_last_materialized_seq"),
      json_required<&R::write, &W::last_authoritative_seq>("last_authoritative_seq"),
      json_required<&R::write, &W::last_materialized_seq>("last_materialized_seq"),
      json_required<&R::write, &W::projection_schema_version>("projection_schema_version"),
      json_required<&R::write, &W::materialization_status>("materialization_status"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<EntityRecoveryReport>) {
  using R = EntityRecoveryReport;
  // caught_up is taken from the record as it stands, not worked out from the cursors here, so
  // whoever fills the report must keep them consistent.
  static const JsonRecordDescription description = json_struct<R>("EntityRecoveryReport", {
      json_required<&R::processed_count>("processed_count"),
      json_required<&R::prior_cursor>("prior_cursor"),
      json_required<&R::new_cursor>("new_cursor"),
      json_required<&R::latest_authoritative_seq>("latest_authoritative_seq"),
      json_required<&R::caught_up>("caught_up"),
      json_required<&R::canonical_payload>("canonical_payload"),
      json_required<&R::digest>("digest"),
  });
  return description;
}

// For "orders" this gives "orders:workflow_run_status"; an empty name gives the suffix alone.
std::string runtime_status_namespace(std::string_view namespace_name) {
  std::string out(namespace_name);
  out += ":workflow_run_status";
  return out;
}

// The different suffix keeps a checkpoint and a status stored under the same key from sharing one
// (namespace, key) pair.
std::string runtime_checkpoint_namespace(std::string_view namespace_name) {
  std::string out(namespace_name);
  out += ":workflow_checkpoint_latest";
  return out;
}

// The payload is taken by value, so a caller that moves it in avoids a copy.
NamedProjectionWrite runtime_projection_write(JsonObject payload, std::int64_t seq, std::string_view status) {
  NamedProjectionWrite write;
  write.payload = std::move(payload);
  write.last_authoritative_seq = seq;
  // With seq 42 both sequences become 42, so a later swap that expects this write must give 42 for
  // both.
  write.last_materialized_seq = seq;
  // The field defaults to 0, so without this line the write would carry version 0.
  write.projection_schema_version = 1;
  write.materialization_status = std::string(status);
  return write;
}

}  // namespace marnivole
