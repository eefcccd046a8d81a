/*
 * Turns store records into JSON value trees, one object per record, built field by field. Each
 * encoder owns its record and moves the texts out of it, so anything derived from a field has to
 * be computed before that field is moved. Small helpers map absent optionals to null, and larger
 * shapes nest smaller ones: a graph mutation contains an event object, a vector match contains a
 * graph record object. The two run encoders also parse stored texts, and they do so before
 * building their object, so a parse error returns with no half-built value.
 */
#include "python/bridge/store_encoders.h"

#include <utility>

namespace marnivole {
namespace {

// Only absence gives null. An empty text stays "", so a reader can tell a blank document from a
// missing one; parsed_or_null, by contrast, treats both alike.
JsonValue text_or_null(std::optional<std::string> text) {
  if (!text) return JsonValue();
  return JsonValue(std::move(*text));
}

// The test is for presence, not for truth: a held 0 is written as 0, and only an empty optional
// becomes null.
JsonValue integer_or_null(std::optional<std::int64_t> value) {
  if (!value) return JsonValue();
  return JsonValue(*value);
}

// Goes through the same StoreTime codec that index_job_json calls directly for its required times,
// so optional and required times of a job come out in one form.
JsonValue time_or_null(const std::optional<StoreTime>& time) {
  if (!time) return JsonValue();
  return JsonCodec<StoreTime>::write_value(*time);
}

// An absent embedding is null, while a present one with no components is []. Each component keeps
// its position, so the array is as long as the vector: {1, NaN, 2} gives 1, null, 2 rather than a
// shorter list.
JsonValue embedding_json(std::optional<std::vector<float>> embedding) {
  if (!embedding) return JsonValue();
  JsonArray array;
  array.reserve(embedding->size());
  // Widened to double; a non-finite component becomes null.
  for (float component : *embedding) array.emplace_back(static_cast<double>(component));
  return JsonValue(std::move(array));
}

// A stored result or error text: null when absent or empty, else parsed.
std::expected<JsonValue, JsonError> parsed_or_null(const std::optional<std::string>& text) {
  // The emptiness test must come before the parser, because an empty text is not valid JSON and
  // would turn a run with a blank column into an error. Absent, "" and the text "null" therefore
  // all end as JSON null, whereas a text of spaces alone still reaches the parser and fails.
  if (!text || text->empty()) return JsonValue();
  return parse_json(*text);
}

// Values Python treats as false: null, false, a number equal to zero, "",
// [] and {}.
bool python_falsy(const JsonValue& value) {
  // Each accessor is called only under its own kind, so a value is never read as a type it does
  // not hold. A new JsonKind needs a case here if any of its values count as false; without one it
  // is treated as true.
  switch (value.kind()) {
    case JsonKind::kNull:
      return true;
    case JsonKind::kBool:
      return !value.as_bool();
    case JsonKind::kU64:
      return value.as_u64() == 0;
    case JsonKind::kI64:
      return value.as_i64() == 0;
    case JsonKind::kDouble:
      // Negative zero compares equal to 0.0 and so counts as false. A NaN compares unequal to
      // everything and counts as true, as it does in Python.
      return value.as_double() == 0.0;
    case JsonKind::kString:
      // Only the length matters: the strings "0" and "false" are not empty and so count as true.
      return value.as_string().empty();
    case JsonKind::kArray:
      // Containers are judged by size, not content: [] is false, but [0] and [null] are true.
      return value.as_array().empty();
    case JsonKind::kObject:
      return value.as_object().empty();
  }
  return false;
}

}  // namespace

// The payload is already a JSON value and is moved in without being wrapped or turned into text,
// so readers get a nested value here, unlike the payload_json string of a raw event.
JsonValue event_json(EntityEventEnvelope event) {
  JsonObject object;
  // The reserved size equals the number of keys inserted below, here and in the other encoders;
  // keep the two in step when a field is added.
  object.reserve(7);
  object.insert_or_assign("namespace", JsonValue(std::move(event.namespace_name)));
  object.insert_or_assign("seq", JsonValue(event.seq));
  object.insert_or_assign("event_id", JsonValue(std::move(event.event_id)));
  object.insert_or_assign("entity_kind", JsonValue(std::move(event.entity_kind)));
  object.insert_or_assign("entity_id", JsonValue(std::move(event.entity_id)));
  object.insert_or_assign("op", JsonValue(std::move(event.op)));
  object.insert_or_assign("payload", std::move(event.payload));
  return JsonValue(std::move(object));
}

JsonValue cursor_json(ReplayCursor cursor) {
  JsonObject object;
  object.reserve(3);
  object.insert_or_assign("namespace", JsonValue(std::move(cursor.namespace_name)));
  object.insert_or_assign("consumer", JsonValue(std::move(cursor.consumer)));
  object.insert_or_assign("last_seq", JsonValue(cursor.last_seq));
  return JsonValue(std::move(object));
}

// Both sequence numbers and the status are written as held. Nothing here compares the numbers or
// derives the status from them, so any disagreement between them in the record reaches the reader
// unchanged.
JsonValue projection_json(NamedProjection projection) {
  JsonObject object;
  object.reserve(8);
  object.insert_or_assign("namespace", JsonValue(std::move(projection.namespace_name)));
  object.insert_or_assign("key", JsonValue(std::move(projection.key)));
  object.insert_or_assign("payload", JsonValue(std::move(projection.payload)));
  object.insert_or_assign("last_authoritative_seq", JsonValue(projection.last_authoritative_seq));
  object.insert_or_assign("last_materialized_seq", JsonValue(projection.last_materialized_seq));
  object.insert_or_assign("projection_schema_version", JsonValue(projection.projection_schema_version));
  object.insert_or_assign("materialization_status", JsonValue(std::move(projection.materialization_status)));
  object.insert_or_assign("updated_at_ms", JsonValue(projection.updated_at_ms));
  return JsonValue(std::move(object));
}

// The document and the embedding can each be null independently of the other, so a record that
// carries only an id and metadata still yields the full object shape.
JsonValue graph_record_json(GraphRecord record) {
  JsonObject object;
  object.reserve(4);
  object.insert_or_assign("id", JsonValue(std::move(record.id)));
  object.insert_or_assign("document", text_or_null(std::move(record.document)));
  object.insert_or_assign("metadata", JsonValue(std::move(record.metadata)));
  object.insert_or_assign("embedding", embedding_json(std::move(record.embedding)));
  return JsonValue(std::move(object));
}

// The record stays nested under its own key instead of being merged with the distance, so it has
// exactly the shape graph_record_json gives elsewhere.
JsonValue vector_match_json(VectorMatch match) {
  JsonObject object;
  object.reserve(2);
  object.insert_or_assign("record", graph_record_json(std::move(match.record)));
  object.insert_or_assign("distance", JsonValue(match.distance));  // null if not finite
  return JsonValue(std::move(object));
}

// The event is written whatever the two flags say: a mutation with inserted and mutated both false
// still carries its full event object. The flags are independent, and neither is inferred from the
// other.
JsonValue graph_mutation_json(AppliedGraphMutation mutation) {
  JsonObject object;
  object.reserve(3);
  object.insert_or_assign("event", event_json(std::move(mutation.event)));
  object.insert_or_assign("inserted", JsonValue(mutation.inserted));
  object.insert_or_assign("mutated", JsonValue(mutation.mutated));
  return JsonValue(std::move(object));
}

// No mutation is a bare null, not an object with false flags, so a reader has to test for null
// before looking up any key.
JsonValue optional_graph_mutation_json(std::optional<AppliedGraphMutation> mutation) {
  if (!mutation) return JsonValue();
  return graph_mutation_json(std::move(*mutation));
}

// The cursors and caught_up are copied from the report; caught_up is not recomputed from
// new_cursor and latest_authoritative_seq. The canonical payload is passed on without being
// parsed, which keeps its text exactly as the report holds it.
JsonValue entity_recovery_report_json(EntityRecoveryReport report) {
  JsonObject object;
  object.reserve(7);
  object.insert_or_assign("processed_count", JsonValue(report.processed_count));
  object.insert_or_assign("prior_cursor", JsonValue(report.prior_cursor));
  object.insert_or_assign("new_cursor", JsonValue(report.new_cursor));
  object.insert_or_assign("latest_authoritative_seq", JsonValue(report.latest_authoritative_seq));
  object.insert_or_assign("caught_up", JsonValue(report.caught_up));
  object.insert_or_assign("canonical_payload", JsonValue(std::move(report.canonical_payload)));
  object.insert_or_assign("digest", JsonValue(std::move(report.digest)));
  return JsonValue(std::move(object));
}

// Fails if either stored text does not parse. The result is tried first, so when both are
// unreadable the caller sees the result's error and the other one goes unreported.
std::expected<JsonValue, JsonError> server_run_json(ServerRun run) {
  auto result = parsed_or_null(run.result_json);
  if (!result) return std::unexpected(std::move(result.error()));
  // On success this variable holds the run's parsed error value; error.error() below is the
  // parser's own failure, a different thing.
  auto error = parsed_or_null(run.error_json);
  if (!error) return std::unexpected(std::move(error.error()));
  // Has to be computed before the status is moved into the object below, since a moved-from string
  // has no dependable content. The match is exact: "succeeded" gives true, while "running" or
  // "Failed" gives false. cancel_requested plays no part, so a run that was asked to stop but is
  // still running is not terminal. A new final status must be added here to be reported as one.
  const bool terminal = run.status == "succeeded" || run.status == "cancelled" || run.status == "failed";
  JsonObject object;
  object.reserve(15);
  object.insert_or_assign("run_id", JsonValue(std::move(run.run_id)));
  object.insert_or_assign("conversation_id", JsonValue(std::move(run.conversation_id)));
  object.insert_or_assign("workflow_id", JsonValue(std::move(run.workflow_id)));
  object.insert_or_assign("user_id", text_or_null(std::move(run.user_id)));
  object.insert_or_assign("user_turn_node_id", text_or_null(std::move(run.user_turn_node_id)));
  object.insert_or_assign("assistant_turn_node_id", text_or_null(std::move(run.assistant_turn_node_id)));
  object.insert_or_assign("status", JsonValue(std::move(run.status)));
  object.insert_or_assign("cancel_requested", JsonValue(run.cancel_requested));
  object.insert_or_assign("result", std::move(*result));
  object.insert_or_assign("error", std::move(*error));
  object.insert_or_assign("created_at_ms", JsonValue(run.created_at_ms));
  object.insert_or_assign("updated_at_ms", JsonValue(run.updated_at_ms));
  object.insert_or_assign("started_at_ms", integer_or_null(run.started_at_ms));
  object.insert_or_assign("finished_at_ms", integer_or_null(run.finished_at_ms));
  object.insert_or_assign("terminal", JsonValue(terminal));
  return JsonValue(std::move(object));
}

// The payload goes straight to the parser without the blank check used for a run's result, so an
// empty payload text is an error here, not null.
std::expected<JsonValue, JsonError> server_run_event_json(ServerRunEvent event) {
  auto payload = parse_json(event.payload_json);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Works like Python's "payload or {}": the texts null, false, 0, "" and [] all become {}, while
  // [0] or {"a":1} pass through unchanged. It must follow the error check above, because a failed
  // parse holds no value to inspect. Readers cannot tell an original null or 0 from an empty
  // object.
  if (python_falsy(*payload)) *payload = JsonValue(JsonObject());
  JsonObject object;
  object.reserve(5);
  object.insert_or_assign("seq", JsonValue(event.seq));
  object.insert_or_assign("run_id", JsonValue(std::move(event.run_id)));
  object.insert_or_assign("event_type", JsonValue(std::move(event.event_type)));
  object.insert_or_assign("payload", std::move(*payload));
  object.insert_or_assign("created_at_ms", JsonValue(event.created_at_ms));
  return JsonValue(std::move(object));
}

// Cannot fail on malformed stored JSON, because payload_json and error_json are passed on as plain
// strings and never parsed.
JsonValue lane_message_json(ProjectedLaneMessage message) {
  JsonObject object;
  object.reserve(25);
  object.insert_or_assign("message_id", JsonValue(std::move(message.message_id)));
  object.insert_or_assign("namespace", JsonValue(std::move(message.namespace_name)));
  object.insert_or_assign("purpose", JsonValue(std::move(message.purpose)));
  object.insert_or_assign("inbox_id", JsonValue(std::move(message.inbox_id)));
  object.insert_or_assign("conversation_id", JsonValue(std::move(message.conversation_id)));
  object.insert_or_assign("recipient_id", JsonValue(std::move(message.recipient_id)));
  object.insert_or_assign("sender_id", JsonValue(std::move(message.sender_id)));
  object.insert_or_assign("msg_type", JsonValue(std::move(message.msg_type)));
  object.insert_or_assign("status", JsonValue(std::move(message.status)));
  object.insert_or_assign("seq", JsonValue(message.seq));
  object.insert_or_assign("conversation_seq", JsonValue(message.conversation_seq));
  object.insert_or_assign("claimed_by", text_or_null(std::move(message.claimed_by)));
  // The lease is written as stored, without comparing it to the current time or to claimed_by, so
  // a lease that has already run out still appears.
  object.insert_or_assign("lease_until", time_or_null(message.lease_until));
  object.insert_or_assign("retry_count", JsonValue(message.retry_count));
  // These two times are wrapped directly and do not go through the StoreTime codec used for
  // lease_until above.
  object.insert_or_assign("created_at", JsonValue(message.created_at));
  object.insert_or_assign("available_at", JsonValue(message.available_at));
  object.insert_or_assign("run_id", text_or_null(std::move(message.run_id)));
  object.insert_or_assign("step_id", text_or_null(std::move(message.step_id)));
  object.insert_or_assign("correlation_id", text_or_null(std::move(message.correlation_id)));
  object.insert_or_assign("payload_json", text_or_null(std::move(message.payload_json)));
  object.insert_or_assign("error_json", text_or_null(std::move(message.error_json)));
  // Neighbours and tails are given as message ids only; no linked message is fetched or nested, so
  // following a chain is left to the reader.
  object.insert_or_assign("prev_message_id", text_or_null(std::move(message.prev_message_id)));
  object.insert_or_assign("next_message_id", text_or_null(std::move(message.next_message_id)));
  object.insert_or_assign("inbox_tail_message_id", text_or_null(std::move(message.inbox_tail_message_id)));
  object.insert_or_assign("conversation_tail_message_id",
                          text_or_null(std::move(message.conversation_tail_message_id)));
  return JsonValue(std::move(object));
}

// Combines the job's identity, schedule, claim and accepted result in one flat object. As with
// lane messages, the JSON columns stay strings, so a job whose payload is malformed is still
// encoded.
JsonValue index_job_json(IndexJob job) {
  JsonObject object;
  object.reserve(21);
  object.insert_or_assign("job_id", JsonValue(std::move(job.job_id)));
  object.insert_or_assign("namespace", JsonValue(std::move(job.namespace_name)));
  object.insert_or_assign("entity_kind", JsonValue(std::move(job.entity_kind)));
  object.insert_or_assign("entity_id", JsonValue(std::move(job.entity_id)));
  object.insert_or_assign("index_kind", JsonValue(std::move(job.index_kind)));
  object.insert_or_assign("coalesce_key", JsonValue(std::move(job.coalesce_key)));
  object.insert_or_assign("op", JsonValue(std::move(job.op)));
  object.insert_or_assign("status", JsonValue(std::move(job.status)));
  object.insert_or_assign("lease_until", time_or_null(job.lease_until));
  object.insert_or_assign("next_run_at", time_or_null(job.next_run_at));
  object.insert_or_assign("max_retries", JsonValue(job.max_retries));
  object.insert_or_assign("retry_count", JsonValue(job.retry_count));
  object.insert_or_assign("last_error", text_or_null(std::move(job.last_error)));
  object.insert_or_assign("payload_json", text_or_null(std::move(job.payload_json)));
  // Creation and update times are not optional, so the codec is called directly instead of through
  // time_or_null.
  object.insert_or_assign("created_at", JsonCodec<StoreTime>::write_value(job.created_at));
  object.insert_or_assign("updated_at", JsonCodec<StoreTime>::write_value(job.updated_at));
  object.insert_or_assign("claim_token", text_or_null(std::move(job.claim_token)));
  object.insert_or_assign("claim_attempts", JsonValue(job.claim_attempts));
  // The accepted fields carry a prefix here, but accepted_index_job_result_json writes the first
  // two as result_json and result_sha256; a reader of both shapes has to look up different keys.
  object.insert_or_assign("accepted_result_json", text_or_null(std::move(job.accepted_result_json)));
  object.insert_or_assign("accepted_result_sha256", text_or_null(std::move(job.accepted_result_sha256)));
  object.insert_or_assign("accepted_at", time_or_null(job.accepted_at));
  return JsonValue(std::move(object));
}

// Only the status is required. The text, its hash and the time are each tested on their own, so a
// result with just a status gives three nulls.
JsonValue accepted_index_job_result_json(AcceptedIndexJobResult result) {
  JsonObject object;
  object.reserve(4);
  object.insert_or_assign("status", JsonValue(std::move(result.status)));
  object.insert_or_assign("result_json", text_or_null(std::move(result.result_json)));
  object.insert_or_assign("result_sha256", text_or_null(std::move(result.result_sha256)));
  object.insert_or_assign("accepted_at", time_or_null(result.accepted_at));
  return JsonValue(std::move(object));
}

// The payload stays a string inside the object, so a reader has to parse it a second time: a
// stored {"a":1} arrives as text of seven characters, not as an object with key a.
JsonValue workflow_design_snapshot_json(WorkflowDesignSnapshot snapshot) {
  JsonObject object;
  object.reserve(6);
  object.insert_or_assign("workflow_id", JsonValue(std::move(snapshot.workflow_id)));
  object.insert_or_assign("version", JsonValue(snapshot.version));
  object.insert_or_assign("seq", JsonValue(snapshot.seq));
  object.insert_or_assign("payload_json", JsonValue(std::move(snapshot.payload_json)));
  object.insert_or_assign("schema_version", JsonValue(snapshot.schema_version));
  object.insert_or_assign("created_at_ms", JsonValue(snapshot.created_at_ms));
  return JsonValue(std::move(object));
}

// Both directions of the change are passed on as unparsed strings. Nothing is applied or compared
// here, and prev_version is written as held even if it does not directly precede version.
JsonValue workflow_design_delta_json(WorkflowDesignDelta delta) {
  JsonObject object;
  object.reserve(8);
  object.insert_or_assign("workflow_id", JsonValue(std::move(delta.workflow_id)));
  object.insert_or_assign("version", JsonValue(delta.version));
  object.insert_or_assign("prev_version", JsonValue(delta.prev_version));
  object.insert_or_assign("target_seq", JsonValue(delta.target_seq));
  object.insert_or_assign("forward_json", JsonValue(std::move(delta.forward_json)));
  object.insert_or_assign("inverse_json", JsonValue(std::move(delta.inverse_json)));
  object.insert_or_assign("schema_version", JsonValue(delta.schema_version));
  object.insert_or_assign("created_at_ms", JsonValue(delta.created_at_ms));
  return JsonValue(std::move(object));
}

}  // namespace marnivole
