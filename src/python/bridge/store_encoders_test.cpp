/*
 * Pins the exact JSON text that the store encoders produce: the order of the keys, how numbers are
 * spelled, and whether a value appears as null, as nested JSON or as an escaped string. Most tests
 * fill a record, encode it, write the result through text() and compare it with a raw string
 * literal, so renaming, moving or dropping a key fails a test. Encoders that parse stored JSON
 * text return an optional, and the tests dereference it where the stored text is expected to
 * parse. Each test builds its own records and shares no state with the others, so they can run in
 * any order.
 */
#include "python/bridge/store_encoders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json_writer.h"

namespace marnivole {
namespace {

// Returns the object by value, because the parse result it comes from is a temporary that dies
// when the function returns. The text must be a JSON object, since neither the parse nor the type
// is checked here.
JsonObject object_of(std::string_view text) { return parse_json(text)->as_object(); }

std::string text(const JsonValue& value) { return compact_json(value); }

TEST(StoreEncoders, EventCursorProjection) {
  EntityEventEnvelope event;
  event.namespace_name = "ns";
  event.seq = 3;
  event.event_id = "e";
  event.entity_kind = "doc";
  event.entity_id = "d";
  event.op = "UPSERT";
  // The keys are deliberately out of alphabetical order: "z" before "a" in the expected text shows
  // that the payload keeps its insertion order and is not sorted.
  event.payload = *parse_json(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(text(event_json(event)),
            R"({"namespace":"ns","seq":3,"event_id":"e","entity_kind":"doc","entity_id":"d","op":"UPSERT",)"
            R"("payload":{"z":1,"a":[true,null]}})");
  // A default JsonValue is written as null, so the payload key stays in the output even when there
  // is nothing to carry. The negative seq set next shows that the encoder passes the number
  // through without a range check.
  event.payload = JsonValue();
  event.seq = -2;
  EXPECT_EQ(text(event_json(event)),
            R"({"namespace":"ns","seq":-2,"event_id":"e","entity_kind":"doc","entity_id":"d","op":"UPSERT","payload":null})");

  EXPECT_EQ(text(cursor_json(ReplayCursor{"n", "c", -1})), R"({"namespace":"n","consumer":"c","last_seq":-1})");

  // The initializers are positional, so the three neighbouring numbers are easy to swap: 4 is
  // last_authoritative_seq, 3 is last_materialized_seq and 1 is projection_schema_version. Their
  // different values make a mix-up visible in the output.
  NamedProjection projection{"n", "k", object_of(R"({"b":2,"a":1})"), 4, 3, 1, "ready", 1700000000000};
  EXPECT_EQ(text(projection_json(projection)),
            R"({"namespace":"n","key":"k","payload":{"b":2,"a":1},"last_authoritative_seq":4,)"
            R"("last_materialized_seq":3,"projection_schema_version":1,"materialization_status":"ready",)"
            R"("updated_at_ms":1700000000000})");
}

TEST(StoreEncoders, GraphRecordWidensFloats) {
  // With no document and no embedding both keys are still written, as null, while empty metadata
  // is written as {}. Readers can therefore rely on the same four keys for every record.
  GraphRecord bare{"r", std::nullopt, JsonObject(), std::nullopt};
  EXPECT_EQ(text(graph_record_json(bare)), R"({"id":"r","document":null,"metadata":{},"embedding":null})");

  // Each float is widened to double before it is written, so the digits are those of the double:
  // 0.5f is exact and stays 0.5, but 0.1f becomes 0.10000000149011612. Negative zero keeps its
  // sign, and 1.0f keeps its ".0", which marks it as a floating-point number.
  GraphRecord full{"r", "text", object_of(R"({"k":"v","a":1.5})"),
                   std::vector<float>{0.5f, 0.1f, -0.0f, 1.0f, 3.0e38f}};
  EXPECT_EQ(text(graph_record_json(full)),
            R"({"id":"r","document":"text","metadata":{"k":"v","a":1.5},)"
            R"("embedding":[0.5,0.10000000149011612,-0.0,1.0,3.0000000054977558e38]})");

  // JSON has no spelling for infinity or NaN, so both elements become null. The array keeps its
  // length, and the later elements of an embedding keep their positions.
  GraphRecord odd{"r", std::nullopt, JsonObject(),
                  std::vector<float>{std::numeric_limits<float>::infinity(), std::nanf("")}};
  EXPECT_EQ(text(graph_record_json(odd)), R"({"id":"r","document":null,"metadata":{},"embedding":[null,null]})");
}

TEST(StoreEncoders, VectorMatchDistances) {
  GraphRecord record{"r", std::nullopt, JsonObject(), std::vector<float>{1.0f}};
  EXPECT_EQ(text(vector_match_json(VectorMatch{record, 2.0})),
            R"({"record":{"id":"r","document":null,"metadata":{},"embedding":[1.0]},"distance":2.0})");
  // Cuts the output from the "distance" key to the end, so the expected strings below include the
  // closing brace of the outer object but not the record, which is the same in each case.
  auto distance_text = [&](double d) {
    std::string all = text(vector_match_json(VectorMatch{record, d}));
    return all.substr(all.find("\"distance\""));
  };
  EXPECT_EQ(distance_text(-0.0), R"("distance":-0.0})");
  // The sum of 0.1 and 0.2 is not the double nearest to 0.3, and the expected text keeps all 17
  // significant digits. Printing fewer would lose the exact value on the way back.
  EXPECT_EQ(distance_text(0.1 + 0.2), R"("distance":0.30000000000000004})");
  // Large values switch to exponent form without a fraction or a plus sign: 1e16, not
  // 10000000000000000.0.
  EXPECT_EQ(distance_text(1e16), R"("distance":1e16})");
  EXPECT_EQ(distance_text(std::numeric_limits<double>::infinity()), R"("distance":null})");
}

TEST(StoreEncoders, MutationsAndReports) {
  // Just the namespace and seq of the event are set. The remaining strings are written as "" and
  // the payload as null, so an unset event field is not left out.
  AppliedGraphMutation mutation;
  mutation.event.namespace_name = "n";
  mutation.event.seq = 1;
  mutation.inserted = true;
  mutation.mutated = true;
  EXPECT_EQ(text(graph_mutation_json(mutation)),
            R"({"event":{"namespace":"n","seq":1,"event_id":"","entity_kind":"","entity_id":"","op":"","payload":null},)"
            R"("inserted":true,"mutated":true})");
  // A mutation that is absent is the bare JSON null, not an object with empty fields. When
  // present, the optional form must match the plain encoder exactly, which the next check compares
  // directly.
  EXPECT_EQ(text(optional_graph_mutation_json(std::nullopt)), "null");
  EXPECT_EQ(text(optional_graph_mutation_json(mutation)), text(graph_mutation_json(mutation)));

  // The count is 2^64 - 1, the largest unsigned 64-bit value, and would turn into -1 if the
  // encoder passed it through a signed type. The canonical payload is JSON text carried as a
  // string: its quotes are escaped, while the non-ASCII letter is written as it is.
  EntityRecoveryReport report{18446744073709551615ull, -1, 5, 3, true, R"({"a":"é"})", std::string(64, 'f')};
  EXPECT_EQ(text(entity_recovery_report_json(report)),
            R"({"processed_count":18446744073709551615,"prior_cursor":-1,"new_cursor":5,)"
            R"("latest_authoritative_seq":3,"caught_up":true,"canonical_payload":"{\"a\":\"é\"}",)"
            R"("digest":")" + std::string(64, 'f') + R"("})");
}

// Stand-alone row types with the field names that the raw-event encoders read. That these types
// are accepted shows that the encoders depend on the member names, not on one particular row
// class.
struct RawRow {
  std::string namespace_name, event_id, entity_kind, entity_id, op, payload_json;
  std::int64_t seq = 0;
  std::int64_t created_at = 0;
};
struct PostgresRawRow {
  std::string namespace_name, event_id, entity_kind, entity_id, op, payload_json;
  std::int64_t seq = 0;
  // Text here, where RawRow has an integer, so the timestamp must come out as a quoted string,
  // with its microseconds and offset untouched.
  std::string created_at;
};
// Pairs a row with its inserted flag, the shape that the appended-event encoders expect. The seq
// at the front of their output is taken from the event, as this type has no seq of its own.
template <class Row>
struct Appended {
  Row event;
  bool inserted = false;
};

TEST(StoreEncoders, RawEventsOfBothBackends) {
  RawRow row{"n", "e", "k", "i", "op", R"({"a":1})", 7, 1700000000};
  EXPECT_EQ(text(raw_event_json(row)),
            R"({"namespace":"n","seq":7,"event_id":"e","entity_kind":"k","entity_id":"i","op":"op",)"
            R"("payload_json":"{\"a\":1}","created_at":1700000000})");
  // The nested event must equal the output of the plain row encoder, so the expectation is built
  // from that encoder instead of repeating its text.
  EXPECT_EQ(text(appended_raw_event_json(Appended<RawRow>{row, false})),
            R"({"seq":7,"inserted":false,"event":)" + text(raw_event_json(row)) + "}");

  PostgresRawRow pg{"n", "e", "k", "i", "op", "{}", 7, "2024-01-02 03:04:05.123456+00"};
  EXPECT_EQ(text(postgres_raw_event_json(pg)),
            R"({"namespace":"n","seq":7,"event_id":"e","entity_kind":"k","entity_id":"i","op":"op",)"
            R"("payload_json":"{}","created_at":"2024-01-02 03:04:05.123456+00"})");
  EXPECT_EQ(text(postgres_appended_raw_event_json(Appended<PostgresRawRow>{pg, true})),
            R"({"seq":7,"inserted":true,"event":)" + text(postgres_raw_event_json(pg)) + "}");
}

TEST(StoreEncoders, ServerRunParsesResultAndError) {
  ServerRun run;
  run.run_id = "r";
  run.conversation_id = "c";
  run.workflow_id = "w";
  run.user_turn_node_id = "u";
  run.status = "queued";
  // An empty result text counts as no result and is written as null. The error text beside it is
  // parsed, so its outer spaces vanish and it appears as a nested object, not as a quoted string.
  run.result_json = "";
  run.error_json = R"( {"code":1} )";
  run.created_at_ms = 10;
  run.updated_at_ms = 11;
  run.finished_at_ms = 12;
  EXPECT_EQ(text(*server_run_json(run)),
            R"({"run_id":"r","conversation_id":"c","workflow_id":"w","user_id":null,"user_turn_node_id":"u",)"
            R"("assistant_turn_node_id":null,"status":"queued","cancel_requested":false,"result":null,)"
            R"("error":{"code":1},"created_at_ms":10,"updated_at_ms":11,"started_at_ms":null,)"
            R"("finished_at_ms":12,"terminal":false})");
  // An empty object is a real result and must not collapse to null like the empty text above. The
  // size and the type are checked separately.
  run.result_json = "{}";
  EXPECT_EQ(server_run_json(run)->find("result")->as_object().size(), 0u);
  EXPECT_TRUE(server_run_json(run)->find("result")->is_object());
  // Text after a complete value makes the parse fail, and the whole run then has no encoding: the
  // result is nullopt, not an object with a null result.
  run.result_json = "{} x";
  EXPECT_FALSE(server_run_json(run).has_value());
  // Clears the unparsable result. Without this the loop below would dereference an empty optional.
  run.result_json = std::nullopt;

  struct TerminalCase {
    const char* status;
    bool terminal;
  };
  // The comparison is case-sensitive: "failed" is terminal, "Failed" is not.
  for (auto [status, terminal] : {TerminalCase{"succeeded", true}, TerminalCase{"cancelled", true},
                                  TerminalCase{"failed", true}, TerminalCase{"Failed", false},
                                  TerminalCase{"running", false}, TerminalCase{"queued", false}}) {
    run.status = status;
    EXPECT_EQ(server_run_json(run)->find("terminal")->as_bool(), terminal) << status;
  }
}

TEST(StoreEncoders, RunEventPayloadFalsyBecomesEmptyObject) {
  // These payloads are empty or zero values of their JSON types, and each is replaced by {}. Zero
  // counts in its integer, fractional and negative spellings, and the last entry shows that
  // surrounding spaces do not matter.
  for (const char* payload : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}", " {} "}) {
    ServerRunEvent event{5, "r", "run.created", payload, 99};
    EXPECT_EQ(text(*server_run_event_json(event)),
              R"({"seq":5,"run_id":"r","event_type":"run.created","payload":{},"created_at_ms":99})")
        << payload;
  }
  // These must come through unchanged. [0] and {"a":null} are kept although what they hold is zero
  // or null, because a container is judged by whether it has elements.
  for (const char* payload : {"true", "1", "[0]", "\"x\"", "-1", "0.5", R"({"a":null})"}) {
    ServerRunEvent event{5, "r", "t", payload, 99};
    EXPECT_EQ(text(*server_run_event_json(event)->find("payload")), text(*parse_json(payload))) << payload;
  }
  // An empty text is not JSON, so the encoding fails; it differs from the two-character text "" in
  // the first list, which is a valid empty string and becomes {}. A run's empty result_json, by
  // contrast, is accepted as null.
  EXPECT_FALSE(server_run_event_json(ServerRunEvent{1, "r", "t", "", 0}).has_value());
  EXPECT_FALSE(server_run_event_json(ServerRunEvent{1, "r", "t", "{", 0}).has_value());
}

TEST(StoreEncoders, LaneMessageHasAllKeysInOrder) {
  // The optional fields left unset here, such as claimed_by and run_id, must still appear as null
  // in their fixed places. payload_json stays an escaped string and is not parsed, unlike the
  // payload of a run event.
  ProjectedLaneMessage message;
  message.message_id = "m";
  message.namespace_name = "n";
  message.purpose = "system";
  message.inbox_id = "i";
  message.conversation_id = "c";
  message.recipient_id = "rc";
  message.sender_id = "s";
  message.msg_type = "t";
  message.status = "pending";
  message.seq = 1;
  message.conversation_seq = 2;
  message.retry_count = 0;
  message.created_at = 3;
  message.available_at = 4;
  message.payload_json = R"({"x":1})";
  message.inbox_tail_message_id = "m";
  EXPECT_EQ(text(lane_message_json(message)),
            R"({"message_id":"m","namespace":"n","purpose":"system","inbox_id":"i","conversation_id":"c",)"
            R"("recipient_id":"rc","sender_id":"s","msg_type":"t","status":"pending","seq":1,"conversation_seq":2,)"
            R"("claimed_by":null,"lease_until":null,"retry_count":0,"created_at":3,"available_at":4,"run_id":null,)"
            R"("step_id":null,"correlation_id":null,"payload_json":"{\"x\":1}","error_json":null,)"
            R"("prev_message_id":null,"next_message_id":null,"inbox_tail_message_id":"m",)"
            R"("conversation_tail_message_id":null})");
  // A StoreTime is written in the form it holds: seconds become a JSON number, text becomes a JSON
  // string. One key can therefore have either type.
  message.lease_until = StoreTime::seconds(1700000123);
  EXPECT_EQ(text(*lane_message_json(message).find("lease_until")), "1700000123");
  message.lease_until = StoreTime::text("2024-01-01 00:00:00+00");
  EXPECT_EQ(text(*lane_message_json(message).find("lease_until")), R"("2024-01-01 00:00:00+00")");
}

TEST(StoreEncoders, IndexJobAndAcceptedResult) {
  // max_retries is not assigned, so the 10 in the expected text is the default of IndexJob itself.
  // The two timestamps use different StoreTime forms to show that each is encoded on its own:
  // created_at as 100, updated_at as a string.
  IndexJob job;
  job.job_id = "j";
  job.namespace_name = "n";
  job.entity_kind = "k";
  job.entity_id = "e";
  job.index_kind = "x";
  job.coalesce_key = "k:e:x";
  job.op = "DELETE";
  job.status = "PENDING";
  job.created_at = StoreTime::seconds(100);
  job.updated_at = StoreTime::text("2024-01-01");
  EXPECT_EQ(text(index_job_json(job)),
            R"({"job_id":"j","namespace":"n","entity_kind":"k","entity_id":"e","index_kind":"x",)"
            R"("coalesce_key":"k:e:x","op":"DELETE","status":"PENDING","lease_until":null,"next_run_at":null,)"
            R"("max_retries":10,"retry_count":0,"last_error":null,"payload_json":null,"created_at":100,)"
            R"("updated_at":"2024-01-01","claim_token":null,"claim_attempts":0,"accepted_result_json":null,)"
            R"("accepted_result_sha256":null,"accepted_at":null})");
  // The three empty braces are empty optionals, not empty strings, which is why the keys are
  // written as null.
  EXPECT_EQ(text(accepted_index_job_result_json(AcceptedIndexJobResult{"rejected", {}, {}, {}})),
            R"({"status":"rejected","result_json":null,"result_sha256":null,"accepted_at":null})");
  EXPECT_EQ(text(accepted_index_job_result_json(AcceptedIndexJobResult{"accepted", "[1]", "ab", StoreTime::seconds(5)})),
            R"({"status":"accepted","result_json":"[1]","result_sha256":"ab","accepted_at":5})");
}

TEST(StoreEncoders, DesignVersions) {
  // Positional again: 2 is the version, 9 the seq, 1 the schema version and 77 the creation time.
  // The design payload is passed on as escaped text.
  EXPECT_EQ(text(workflow_design_snapshot_json(WorkflowDesignSnapshot{"w", 2, 9, R"({"n":[]})", 1, 77})),
            R"({"workflow_id":"w","version":2,"seq":9,"payload_json":"{\"n\":[]}","schema_version":1,)"
            R"("created_at_ms":77})");
  // The forward and inverse texts differ so that swapping the two would fail the check.
  EXPECT_EQ(text(workflow_design_delta_json(WorkflowDesignDelta{"w", 2, 1, 9, "[1]", "[2]", 1, 77})),
            R"({"workflow_id":"w","version":2,"prev_version":1,"target_seq":9,"forward_json":"[1]",)"
            R"("inverse_json":"[2]","schema_version":1,"created_at_ms":77})");
}

TEST(StoreEncoders, ListsKeepOrder) {
  // Consumer "b" comes before "a", so an encoder that sorted its input would fail.
  std::vector<ReplayCursor> cursors{{"n", "b", 2}, {"n", "a", 1}};
  EXPECT_EQ(text(json_array_of(cursors, cursor_json)),
            R"([{"namespace":"n","consumer":"b","last_seq":2},{"namespace":"n","consumer":"a","last_seq":1}])");
  // An empty list is [], not null.
  EXPECT_EQ(text(json_array_of(std::vector<ReplayCursor>{}, cursor_json)), "[]");
}

}  // namespace
}  // namespace marnivole
