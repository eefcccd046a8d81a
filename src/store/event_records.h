// Records of the event-sourced side of the store layer: a raw entity event as
// the database stores keep it, a consumer's replay cursor, a named projection
// as stored, as written and as one item of a multi-key compare-and-swap, and
// the request and report of an entity-projection recovery or rebuild. Plus
// the helpers that
// name a run's status and checkpoint projection namespaces and build the
// projection write of a runtime projection.
//
// The records are plain owned data with no checks of their own (the
// recovery validators live in recovery_validators.h).
//
// JSON forms (json_record.h), keys in this order, every key written (an
// absent value as null):
//   RawEntityEvent        namespace seq event_id entity_kind entity_id op
//                         payload_json created_at
//   AppendedRawEvent      seq (the event's) inserted event
//   ReplayCursor          namespace consumer last_seq          ("struct SnapshotCursor")
//   NamedProjection       namespace key payload last_authoritative_seq
//                         last_materialized_seq projection_schema_version
//                         materialization_status updated_at_ms ("struct SnapshotProjection")
//   NamedProjectionCas    namespace key payload expected_last_authoritative_seq
//                         expected_last_materialized_seq last_authoritative_seq
//                         last_materialized_seq projection_schema_version
//                         materialization_status    ("struct NamedProjectionCasOperation";
//                         the expectations optional, given as null in the array form)
//   EntityRecoveryReport  processed_count prior_cursor new_cursor
//                         latest_authoritative_seq caught_up canonical_payload digest
// Read names in parentheses are those of the request formats that read the
// record; every key is required unless said otherwise. `namespace_name` holds
// the field called "namespace" everywhere else (a C++ keyword).
//
// Thread-safety: plain values; the helpers are pure.
#ifndef MARNIVOLE_STORE_EVENT_RECORDS_H_
#define MARNIVOLE_STORE_EVENT_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"
#include "store/store_time.h"

namespace marnivole {

// One stored entity event of a database store: the payload is the stored
// JSON text, kept byte for byte; created_at is Unix seconds (SQLite) or the
// server's timestamp text (PostgreSQL).
struct RawEntityEvent {
  std::string namespace_name;
  std::int64_t seq = 0;
  std::string event_id;
  std::string entity_kind;
  std::string entity_id;
  std::string op;
  std::string payload_json;
  StoreTime created_at;

  friend bool operator==(const RawEntityEvent&, const RawEntityEvent&) = default;
};

// The answer of an append: the stored event, and whether this call stored
// it (false when the event id was already stored in the namespace).
struct AppendedRawEvent {
  RawEntityEvent event;
  bool inserted = false;

  friend bool operator==(const AppendedRawEvent&, const AppendedRawEvent&) = default;
};

// How far one consumer has read the entity events of one namespace. A
// consumer without a stored cursor reads as last_seq 0 in every store.
struct ReplayCursor {
  std::string namespace_name;
  std::string consumer;
  std::int64_t last_seq = 0;

  friend bool operator==(const ReplayCursor&, const ReplayCursor&) = default;
};

// A JSON document stored under (namespace, key) with the sequences it
// reflects.
struct NamedProjection {
  std::string namespace_name;
  std::string key;
  JsonObject payload;
  std::int64_t last_authoritative_seq = 0;
  std::int64_t last_materialized_seq = 0;
  std::int64_t projection_schema_version = 0;
  std::string materialization_status;
  std::int64_t updated_at_ms = 0;

  friend bool operator==(const NamedProjection&, const NamedProjection&) = default;
};

// What a projection writer supplies; namespace and key travel beside it and
// the store sets updated_at_ms.
struct NamedProjectionWrite {
  JsonObject payload;
  std::int64_t last_authoritative_seq = 0;
  std::int64_t last_materialized_seq = 0;
  std::int64_t projection_schema_version = 0;
  std::string materialization_status;

  friend bool operator==(const NamedProjectionWrite&, const NamedProjectionWrite&) = default;
};

// A projection write with the (namespace, key) it goes under.
struct KeyedProjectionWrite {
  std::string namespace_name;
  std::string key;
  NamedProjectionWrite write;

  friend bool operator==(const KeyedProjectionWrite&, const KeyedProjectionWrite&) = default;
};

// One item of a multi-key compare-and-swap: write `write` under (namespace,
// key) when the stored projection meets the expectation. Both expectations
// given: the stored sequences must equal them; neither: nothing may be
// stored yet; exactly one: the item fails.
struct NamedProjectionCas {
  std::string namespace_name;
  std::string key;
  std::optional<std::int64_t> expected_last_authoritative_seq;
  std::optional<std::int64_t> expected_last_materialized_seq;
  NamedProjectionWrite write;

  friend bool operator==(const NamedProjectionCas&, const NamedProjectionCas&) = default;
};

// The order a batch of swaps is checked and written in: the items stably
// sorted by (namespace, key) bytes, so two items of one pair stand side by
// side (each batch locks its pairs in this one order).
std::vector<const NamedProjectionCas*> cas_batch_order(const std::vector<NamedProjectionCas>& updates);

// Whether two items name the same (namespace, key) pair.
inline bool same_cas_pair(const NamedProjectionCas& a, const NamedProjectionCas& b) noexcept {
  return a.namespace_name == b.namespace_name && a.key == b.key;
}

// Bring an entity projection up to date from its consumer cursor, folding at
// most batch_limit events (which must be at least 1).
struct EntityRecoveryRequest {
  std::string namespace_name;
  std::string consumer;
  std::string projection_namespace;
  std::string projection_key;
  std::uint64_t batch_limit = 0;
  // Fail the call right after writing the projection, before moving the
  // cursor (the store's transaction-aborted error).
  bool abort_after_projection = false;

  friend bool operator==(const EntityRecoveryRequest&, const EntityRecoveryRequest&) = default;
};

// Fold an entity projection again from the first event.
struct EntityRebuildRequest {
  std::string namespace_name;
  std::string consumer;
  std::string projection_namespace;
  std::string projection_key;
  bool abort_after_projection = false;

  friend bool operator==(const EntityRebuildRequest&, const EntityRebuildRequest&) = default;
};

// The outcome of one recovery or rebuild call. caught_up is
// new_cursor >= latest_authoritative_seq (signed comparison).
struct EntityRecoveryReport {
  std::uint64_t processed_count = 0;
  std::int64_t prior_cursor = 0;
  std::int64_t new_cursor = 0;
  std::int64_t latest_authoritative_seq = 0;
  bool caught_up = false;
  std::string canonical_payload;
  std::string digest;  // 64 lowercase hexadecimal characters

  friend bool operator==(const EntityRecoveryReport&, const EntityRecoveryReport&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RawEntityEvent>);
const JsonRecordDescription& json_description(std::type_identity<AppendedRawEvent>);
const JsonRecordDescription& json_description(std::type_identity<ReplayCursor>);
const JsonRecordDescription& json_description(std::type_identity<NamedProjection>);
const JsonRecordDescription& json_description(std::type_identity<NamedProjectionCas>);
const JsonRecordDescription& json_description(std::type_identity<EntityRecoveryReport>);

// Projection namespaces of a run's status and latest checkpoint: the event
// namespace, byte for byte, followed by ":workflow_run_status" /
// ":workflow_checkpoint_latest". No checks.
std::string runtime_status_namespace(std::string_view namespace_name);
std::string runtime_checkpoint_namespace(std::string_view namespace_name);

// The write of a runtime projection: both sequences = seq, schema version 1,
// materialization_status = a copy of status. Takes the payload over.
NamedProjectionWrite runtime_projection_write(JsonObject payload, std::int64_t seq, std::string_view status);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_EVENT_RECORDS_H_
