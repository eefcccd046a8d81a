// JSON encoders of the store records: one fixed object shape per record, so
// that the in-memory, SQLite and PostgreSQL bridges answer alike.
//
// Every encoder takes its record over and returns one JSON value whose keys
// are inserted in a fixed order; every key is always present, an absent
// optional field is null. Texts become strings, integers integers, truths
// booleans. Stored JSON values (event payloads, projection payloads, graph
// metadata, time values read from a database) are embedded as held; stored
// JSON texts (raw event payloads, canonical payloads, lane and job JSON
// columns) are written as strings, except a server run's "result" and
// "error" and a run event's "payload", which are parsed. Embedding
// components are widened from float to double (0.1f is written as
// 0.10000000149011612); a non-finite number is written as null.
//
// Key orders:
//   event_json              namespace seq event_id entity_kind entity_id op payload
//   raw_event_json          namespace seq event_id entity_kind entity_id op
//                           payload_json created_at
//   appended_raw_event_json seq inserted event
//   cursor_json             namespace consumer last_seq
//   projection_json         namespace key payload last_authoritative_seq
//                           last_materialized_seq projection_schema_version
//                           materialization_status updated_at_ms
//   graph_record_json       id document metadata embedding
//   vector_match_json       record distance
//   graph_mutation_json     event inserted mutated
//   entity_recovery_report_json  processed_count prior_cursor new_cursor
//                           latest_authoritative_seq caught_up
//                           canonical_payload digest
//   server_run_json         run_id conversation_id workflow_id user_id
//                           user_turn_node_id assistant_turn_node_id status
//                           cancel_requested result error created_at_ms
//                           updated_at_ms started_at_ms finished_at_ms terminal
//   server_run_event_json   seq run_id event_type payload created_at_ms
//   lane_message_json       the 25 fields of ProjectedLaneMessage in order
//   index_job_json          the 21 fields of IndexJob in order
//   accepted_index_job_result_json  status result_json result_sha256 accepted_at
//   workflow_design_snapshot_json   workflow_id version seq payload_json
//                                   schema_version created_at_ms
//   workflow_design_delta_json      workflow_id version prev_version target_seq
//                                   forward_json inverse_json schema_version
//                                   created_at_ms
//
// Raw events: the SQLite and PostgreSQL stores each have their own raw event
// record; they differ only in created_at (integer seconds against timestamp
// text), so one template encodes both, and created_at is written as the JSON
// value of its C++ type (integer or string). The record must have the members
// namespace_name, seq, event_id, entity_kind, entity_id, op, payload_json and
// created_at; an appended event has event and inserted.
//
// Only server_run_json and server_run_event_json can fail: with the JSON
// reader's error when a stored text they parse is not JSON.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_PYTHON_BRIDGE_STORE_ENCODERS_H_
#define MARNIVOLE_PYTHON_BRIDGE_STORE_ENCODERS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/entity_event_envelope.h"
#include "json/json_reader.h"
#include "json/json_value.h"
#include "store/design_records.h"
#include "store/event_records.h"
#include "store/graph_records.h"
#include "store/index_job_records.h"
#include "store/run_records.h"

namespace marnivole {

JsonValue event_json(EntityEventEnvelope event);
JsonValue cursor_json(ReplayCursor cursor);
JsonValue projection_json(NamedProjection projection);
JsonValue graph_record_json(GraphRecord record);
JsonValue vector_match_json(VectorMatch match);
JsonValue graph_mutation_json(AppliedGraphMutation mutation);
JsonValue optional_graph_mutation_json(std::optional<AppliedGraphMutation> mutation);
JsonValue entity_recovery_report_json(EntityRecoveryReport report);

std::expected<JsonValue, JsonError> server_run_json(ServerRun run);
std::expected<JsonValue, JsonError> server_run_event_json(ServerRunEvent event);
JsonValue lane_message_json(ProjectedLaneMessage message);
JsonValue index_job_json(IndexJob job);
JsonValue accepted_index_job_result_json(AcceptedIndexJobResult result);
JsonValue workflow_design_snapshot_json(WorkflowDesignSnapshot snapshot);
JsonValue workflow_design_delta_json(WorkflowDesignDelta delta);

// A list of records as a JSON array of the encoder's objects, in list order.
template <class Record, class Encoder>
JsonValue json_array_of(std::vector<Record> records, Encoder encoder) {
  JsonArray array;
  array.reserve(records.size());
  for (Record& record : records) array.push_back(encoder(std::move(record)));
  return JsonValue(std::move(array));
}

// Raw event rows (see the file comment). The row is read, not consumed.
template <class RawEvent>
JsonValue raw_event_json(const RawEvent& event) {
  JsonObject object;
  object.reserve(8);
  object.insert_or_assign("namespace", JsonValue(event.namespace_name));
  object.insert_or_assign("seq", JsonValue(static_cast<std::int64_t>(event.seq)));
  object.insert_or_assign("event_id", JsonValue(event.event_id));
  object.insert_or_assign("entity_kind", JsonValue(event.entity_kind));
  object.insert_or_assign("entity_id", JsonValue(event.entity_id));
  object.insert_or_assign("op", JsonValue(event.op));
  object.insert_or_assign("payload_json", JsonValue(event.payload_json));
  object.insert_or_assign("created_at", JsonValue(event.created_at));
  return JsonValue(std::move(object));
}

template <class AppendedRawEvent>
JsonValue appended_raw_event_json(const AppendedRawEvent& appended) {
  JsonObject object;
  object.reserve(3);
  object.insert_or_assign("seq", JsonValue(static_cast<std::int64_t>(appended.event.seq)));
  object.insert_or_assign("inserted", JsonValue(static_cast<bool>(appended.inserted)));
  object.insert_or_assign("event", raw_event_json(appended.event));
  return JsonValue(std::move(object));
}

// The PostgreSQL forms: the same shapes, created_at as text.
template <class RawEvent>
JsonValue postgres_raw_event_json(const RawEvent& event) {
  static_assert(std::is_convertible_v<decltype(event.created_at), std::string_view>,
                "a PostgreSQL raw event carries created_at as text");
  return raw_event_json(event);
}

template <class AppendedRawEvent>
JsonValue postgres_appended_raw_event_json(const AppendedRawEvent& appended) {
  static_assert(std::is_convertible_v<decltype(appended.event.created_at), std::string_view>,
                "a PostgreSQL raw event carries created_at as text");
  return appended_raw_event_json(appended);
}

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_STORE_ENCODERS_H_
