// The JSON forms of the store records: the answers the bridges write.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json_record.h"
#include "json/json_writer.h"
#include "store/design_records.h"
#include "store/entity_event_envelope.h"
#include "store/event_records.h"
#include "store/graph_records.h"
#include "store/index_job_records.h"
#include "store/run_records.h"
#include "store/store_testing.h"

namespace marnivole {
namespace record_json_test {

// Unwraps the parse without checking it, so the text must be valid JSON that holds an object; the
// tests pass literals.
JsonObject object_of(std::string_view text) { return parse_json(text)->as_object(); }

// The plain overload wins over the template below when the argument is a JsonValue, so values go
// through compact_json. An argument of another type, even one that converts to JsonValue, is an
// exact match for the template and goes through record_to_text.
std::string text(const JsonValue& value) { return compact_json(value); }

// The text of a record, and the value of one of its keys.
template <class T>
std::string text(const T& record) {
  return record_to_text(record);
}
template <class T>
JsonValue value_at(const T& record, std::string_view key) {
  // The result of find is dereferenced unchecked, so the key must be present in the written
  // record. The value is returned by copy because the parsed document is a temporary that dies at
  // the end of this statement.
  return *parse_json(record_to_text(record))->as_object().find(key);
}

// Making the answer can fail, since the run's stored result and error are texts that have to be
// parsed. A failure becomes an "error: ..." text, so a comparison shows the reason instead of
// reading an empty result.
std::string run_text(const ServerRun& run) {
  auto answer = server_run_answer(run);
  return answer ? record_to_text(*answer) : "error: " + answer.error().to_string();
}
// Same scheme as run_text; here the payload text is what may fail to parse.
std::string event_text(const ServerRunEvent& event) {
  auto answer = server_run_event_answer(event);
  return answer ? record_to_text(*answer) : "error: " + answer.error().to_string();
}

// The keys of a written object, in order.
std::vector<std::string_view> keys_of(const JsonValue& written) {
  // The views borrow the key text of the parsed value, so that value must outlive the returned
  // list. KeyListsOfEveryAnswer keeps it in a local for this reason.
  std::vector<std::string_view> keys;
  for (const JsonMember& member : written.as_object()) keys.push_back(member.key);
  return keys;
}

// Every answer form against the key list of its encoder, in the encoders'
// order; every key is present for a default-made record.
TEST(StoreRecordJson, KeyListsOfEveryAnswer) {
  // `record` only labels a failure; `keys` is the expected key list as one space-separated text,
  // split by testing::words before the comparison.
  struct Case {
    const char* record;
    std::string written;
    const char* keys;
  };
  // The server run event is the one row that sets a field on purpose: its payload text is "{}",
  // because an empty payload text does not parse and event_text would then yield an error text
  // instead of an object. When a record gains a key, its row here has to gain it at the same
  // position.
  const std::vector<Case> cases = {
      {"event", text(EntityEventEnvelope{}), "namespace seq event_id entity_kind entity_id op payload"},
      {"raw event", text(RawEntityEvent{}),
       "namespace seq event_id entity_kind entity_id op payload_json created_at"},
      {"appended raw event", text(AppendedRawEvent{}), "seq inserted event"},
      {"cursor", text(ReplayCursor{}), "namespace consumer last_seq"},
      {"projection", text(NamedProjection{}),
       "namespace key payload last_authoritative_seq last_materialized_seq projection_schema_version "
       "materialization_status updated_at_ms"},
      {"graph record", text(GraphRecord{}), "id document metadata embedding"},
      {"vector match", text(VectorMatch{}), "record distance"},
      {"graph mutation", text(AppliedGraphMutation{}), "event inserted mutated"},
      {"recovery report", text(EntityRecoveryReport{}),
       "processed_count prior_cursor new_cursor latest_authoritative_seq caught_up canonical_payload digest"},
      {"server run", run_text(ServerRun{}),
       "run_id conversation_id workflow_id user_id user_turn_node_id assistant_turn_node_id status "
       "cancel_requested result error created_at_ms updated_at_ms started_at_ms finished_at_ms terminal"},
      {"server run event", event_text(ServerRunEvent{0, "", "", "{}", 0}),
       "seq run_id event_type payload created_at_ms"},
      {"lane message", text(ProjectedLaneMessage{}),
       "message_id namespace purpose inbox_id conversation_id recipient_id sender_id msg_type status seq "
       "conversation_seq claimed_by lease_until retry_count created_at available_at run_id step_id "
       "correlation_id payload_json error_json prev_message_id next_message_id inbox_tail_message_id "
       "conversation_tail_message_id"},
      {"index job", text(IndexJob{}),
       "job_id namespace entity_kind entity_id index_kind coalesce_key op status lease_until next_run_at "
       "max_retries retry_count last_error payload_json created_at updated_at claim_token claim_attempts "
       "accepted_result_json accepted_result_sha256 accepted_at"},
      {"accepted index job result", text(AcceptedIndexJobResult{}), "status result_json result_sha256 accepted_at"},
      {"design snapshot", text(WorkflowDesignSnapshot{}),
       "workflow_id version seq payload_json schema_version created_at_ms"},
      {"design delta", text(WorkflowDesignDelta{}),
       "workflow_id version prev_version target_seq forward_json inverse_json schema_version created_at_ms"},
  };
  for (const Case& c : cases) {
    // An "error: ..." text from run_text or event_text is not JSON, so such a row fails at this
    // parse and not as a confusing key difference.
    const JsonValue written = parse_json(c.written).value();
    // Comparing whole lists catches a moved key as well as a missing, renamed or extra one.
    EXPECT_EQ(keys_of(written), testing::words(c.keys)) << c.record;
  }
}

// Requests that read a record: the compare-and-swap item, the graph record
// of a mutation.
TEST(StoreRecordJson, RequestItemsReadStraightIntoRecords) {
  // The array form is read by position: null is the expected authoritative seq, 3 the expected
  // materialized seq, then 4 and 5 the sequences to write, 1 the schema version and "ready" the
  // status. The distinct numbers make a swapped pair of fields visible in the checks below.
  auto cas = record_from_buffered<NamedProjectionCas>(*parse_json(R"(["n","k",{"b":1},null,3,4,5,1,"ready"])"));
  ASSERT_TRUE(cas) << cas.error().to_string();
  EXPECT_EQ(cas->namespace_name, "n");
  EXPECT_FALSE(cas->expected_last_authoritative_seq.has_value());
  EXPECT_EQ(cas->expected_last_materialized_seq, 3);
  EXPECT_EQ(cas->write.last_authoritative_seq, 4);
  EXPECT_EQ(cas->write.materialization_status, "ready");
  EXPECT_EQ(text(cas->write.payload), R"({"b":1})");
  // Only the status is left out, and that is enough to refuse the item: the array form needs all
  // nine elements. The message names the struct as NamedProjectionCasOperation, not by its C++
  // name.
  const auto short_item = record_from_buffered<NamedProjectionCas>(*parse_json(R"(["n","k",{},null,null,4,4,1])"));
  EXPECT_EQ(short_item.error().to_string(), "invalid length 8, expected struct NamedProjectionCasOperation with 9 elements");
  // The object lacks the required fields too, yet the unknown key is what gets reported, together
  // with the accepted names in their array order.
  const auto kind = record_from_buffered<NamedProjectionCas>(*parse_json(R"({"kind":1})"));
  EXPECT_EQ(kind.error().to_string(),
            "unknown field `kind`, expected one of `namespace`, `key`, `payload`, `expected_last_authoritative_seq`, "
            "`expected_last_materialized_seq`, `last_authoritative_seq`, `last_materialized_seq`, "
            "`projection_schema_version`, `materialization_status`");

  // Unlike the compare-and-swap item, a graph record may be a shorter array: ["a1"] gives only the
  // id, and the remaining fields take their empty forms, null, {} and null.
  auto record = record_from_buffered<GraphRecord>(*parse_json(R"(["a1"])"));
  ASSERT_TRUE(record);
  EXPECT_EQ(text(*record), R"({"id":"a1","document":null,"metadata":{},"embedding":null})");
  // The id has no default, so an empty array is refused. The message still speaks of 4 elements
  // although one is enough.
  EXPECT_EQ(record_from_buffered<GraphRecord>(*parse_json("[]")).error().to_string(),
            "invalid length 0, expected struct GraphMutationRecord with 4 elements");
  EXPECT_EQ(record_from_buffered<GraphRecord>(*parse_json("null")).error().to_string(),
            "invalid type: null, expected struct GraphMutationRecord");
  // The integer 1 is accepted as a float element. Both 1 and 2.5 are exact in binary, so comparing
  // the floats with == is sound.
  auto embedded = record_from_buffered<GraphRecord>(*parse_json(R"({"id":"a","embedding":[1,2.5]})"));
  EXPECT_EQ(embedded->embedding, (std::vector<float>{1.0f, 2.5f}));
}

TEST(StoreRecordJson, EventCursorProjection) {
  EntityEventEnvelope event;
  event.namespace_name = "ns";
  event.seq = 3;
  event.event_id = "e";
  event.entity_kind = "doc";
  event.entity_id = "d";
  event.op = "UPSERT";
  // "z" stands before "a" so that an encoder that sorted the payload's keys would fail; the order
  // of the source text has to survive.
  event.payload = *parse_json(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(text(event),
            R"({"namespace":"ns","seq":3,"event_id":"e","entity_kind":"doc","entity_id":"d","op":"UPSERT",)"
            R"("payload":{"z":1,"a":[true,null]}})");
  // A default-made JsonValue is null and is written as null, not left out. The seq of -2 shows
  // that negative sequences keep their sign.
  event.payload = JsonValue();
  event.seq = -2;
  EXPECT_EQ(text(event),
            R"({"namespace":"ns","seq":-2,"event_id":"e","entity_kind":"doc","entity_id":"d","op":"UPSERT","payload":null})");

  EXPECT_EQ(text(ReplayCursor{"n", "c", -1}), R"({"namespace":"n","consumer":"c","last_seq":-1})");

  // Here too the payload keys are out of alphabetical order on purpose, and the two sequences
  // differ so that exchanging them would show.
  NamedProjection projection{"n", "k", object_of(R"({"b":2,"a":1})"), 4, 3, 1, "ready", 1700000000000};
  EXPECT_EQ(text(projection),
            R"({"namespace":"n","key":"k","payload":{"b":2,"a":1},"last_authoritative_seq":4,)"
            R"("last_materialized_seq":3,"projection_schema_version":1,"materialization_status":"ready",)"
            R"("updated_at_ms":1700000000000})");
}

TEST(StoreRecordJson, GraphRecordWidensFloats) {
  // An absent document or embedding is written as null, and empty metadata as {}, so a reader
  // finds all four keys.
  GraphRecord bare{"r", std::nullopt, JsonObject(), std::nullopt};
  EXPECT_EQ(text(bare), R"({"id":"r","document":null,"metadata":{},"embedding":null})");

  // Elements are stored as float but written as double. 0.5 and 1.0 are exact and stay short,
  // while 0.1f becomes 0.10000000149011612, the double nearest to what the float really holds.
  // Negative zero keeps its sign, and 3.0e38 lies close to the float maximum.
  GraphRecord full{"r", "text", object_of(R"({"k":"v","a":1.5})"),
                   std::vector<float>{0.5f, 0.1f, -0.0f, 1.0f, 3.0e38f}};
  EXPECT_EQ(text(full),
            R"({"id":"r","document":"text","metadata":{"k":"v","a":1.5},)"
            R"("embedding":[0.5,0.10000000149011612,-0.0,1.0,3.0000000054977558e38]})");

  // JSON has no infinity or NaN. Each is written as null in its own place, so the embedding keeps
  // its length of two.
  GraphRecord odd{"r", std::nullopt, JsonObject(),
                  std::vector<float>{std::numeric_limits<float>::infinity(), std::nanf("")}};
  EXPECT_EQ(text(odd), R"({"id":"r","document":null,"metadata":{},"embedding":[null,null]})");
}

TEST(StoreRecordJson, VectorMatchDistances) {
  GraphRecord record{"r", std::nullopt, JsonObject(), std::vector<float>{1.0f}};
  // The distance is a double and a whole number keeps its fraction, 2.0 and not 2.
  EXPECT_EQ(text(VectorMatch{record, 2.0}),
            R"({"record":{"id":"r","document":null,"metadata":{},"embedding":[1.0]},"distance":2.0})");
  // Cuts the text from the distance key to the end, so the expected texts below include the
  // closing brace of the match. This relies on the record, which is written first, not containing
  // "distance" itself.
  auto distance_text = [&](double d) {
    std::string all = text(VectorMatch{record, d});
    return all.substr(all.find("\"distance\""));
  };
  EXPECT_EQ(distance_text(-0.0), R"("distance":-0.0})");
  // The sum is not exactly 0.3 in double. The long form proves that the distance is neither
  // rounded nor narrowed to float the way embedding elements are stored.
  EXPECT_EQ(distance_text(0.1 + 0.2), R"("distance":0.30000000000000004})");
  // Large magnitudes switch to exponent form, without a plus sign or a ".0".
  EXPECT_EQ(distance_text(1e16), R"("distance":1e16})");
  EXPECT_EQ(distance_text(std::numeric_limits<double>::infinity()), R"("distance":null})");
}

TEST(StoreRecordJson, MutationsAndReports) {
  AppliedGraphMutation mutation;
  mutation.event.namespace_name = "n";
  mutation.event.seq = 1;
  mutation.inserted = true;
  mutation.mutated = true;
  EXPECT_EQ(text(mutation),
            R"({"event":{"namespace":"n","seq":1,"event_id":"","entity_kind":"","entity_id":"","op":"","payload":null},)"
            R"("inserted":true,"mutated":true})");
  // An absent mutation is written as a bare null; a present one is written exactly like the
  // record, with no wrapper around it.
  EXPECT_EQ(text(std::optional<AppliedGraphMutation>()), "null");
  EXPECT_EQ(text(std::optional<AppliedGraphMutation>(mutation)), text(mutation));

  EntityRecoveryReport report{18446744073709551615ull, -1, 5, 3, true, R"({"a":"é"})", std::string(64, 'f')};
  EXPECT_EQ(text(report),
            R"({"processed_count":18446744073709551615,"prior_cursor":-1,"new_cursor":5,)"
            R"("latest_authoritative_seq":3,"caught_up":true,"canonical_payload":"{\"a\":\"é\"}",)"
            R"("digest":")" + std::string(64, 'f') + R"("})");
}

TEST(StoreRecordJson, RawEventsOfBothBackends) {
  // A time held as seconds is written as a number. The payload is the stored text, so it appears
  // as an escaped string, unlike the parsed payload of an EntityEventEnvelope.
  RawEntityEvent row{"n", 7, "e", "k", "i", "op", R"({"a":1})", StoreTime::seconds(1700000000)};
  EXPECT_EQ(text(row),
            R"({"namespace":"n","seq":7,"event_id":"e","entity_kind":"k","entity_id":"i","op":"op",)"
            R"("payload_json":"{\"a\":1}","created_at":1700000000})");
  // The outer seq is not given here: it is taken from the row, so both places show 7.
  EXPECT_EQ(text(AppendedRawEvent{row, false}), R"({"seq":7,"inserted":false,"event":)" + text(row) + "}");

  // A time held as text is written as a string, unchanged down to its microseconds and offset.
  // Readers of created_at must therefore accept both a number and a string.
  RawEntityEvent pg{"n", 7, "e", "k", "i", "op", "{}", StoreTime::text("2024-01-02 03:04:05.123456+00")};
  EXPECT_EQ(text(pg),
            R"({"namespace":"n","seq":7,"event_id":"e","entity_kind":"k","entity_id":"i","op":"op",)"
            R"("payload_json":"{}","created_at":"2024-01-02 03:04:05.123456+00"})");
  EXPECT_EQ(text(AppendedRawEvent{pg, true}), R"({"seq":7,"inserted":true,"event":)" + text(pg) + "}");
}

TEST(StoreRecordJson, ServerRunParsesResultAndError) {
  ServerRun run;
  run.run_id = "r";
  run.conversation_id = "c";
  run.workflow_id = "w";
  run.user_turn_node_id = "u";
  run.status = "queued";
  // An empty result text counts as no result and is written as null, although it would not parse
  // as JSON.
  run.result_json = "";
  // The surrounding spaces disappear because the error is parsed and written again as a nested
  // value, not copied as text.
  run.error_json = R"( {"code":1} )";
  run.created_at_ms = 10;
  run.updated_at_ms = 11;
  run.finished_at_ms = 12;
  // The run has a finish time but is still "queued", and terminal stays false: that key follows
  // the status, not the timestamps.
  EXPECT_EQ(run_text(run),
            R"({"run_id":"r","conversation_id":"c","workflow_id":"w","user_id":null,"user_turn_node_id":"u",)"
            R"("assistant_turn_node_id":null,"status":"queued","cancel_requested":false,"result":null,)"
            R"("error":{"code":1},"created_at_ms":10,"updated_at_ms":11,"started_at_ms":null,)"
            R"("finished_at_ms":12,"terminal":false})");
  // An empty object is a real result and stays {}; only an empty or absent text becomes null.
  run.result_json = "{}";
  EXPECT_EQ(text(server_run_answer(run)->result), "{}");
  // Text after the first complete value makes the whole answer fail; the valid prefix is not used.
  run.result_json = "{} x";
  EXPECT_FALSE(server_run_answer(run).has_value());
  // Clears the broken text, since the loop below dereferences the answer unchecked and needs it to
  // succeed.
  run.result_json = std::nullopt;

  struct TerminalCase {
    const char* status;
    bool terminal;
  };
  // The match is exact and case-sensitive: "failed" is terminal, "Failed" is not.
  for (auto [status, terminal] : {TerminalCase{"succeeded", true}, TerminalCase{"cancelled", true},
                                  TerminalCase{"failed", true}, TerminalCase{"Failed", false},
                                  TerminalCase{"running", false}, TerminalCase{"queued", false}}) {
    run.status = status;
    EXPECT_EQ(server_run_answer(run)->terminal, terminal) << status;
    // Checks the written key as well as the struct member, so a mistake in the encoder alone is
    // caught.
    EXPECT_EQ(value_at(*server_run_answer(run), "terminal").as_bool(), terminal) << status;
  }
}

TEST(StoreRecordJson, RunEventPayloadFalsyBecomesEmptyObject) {
  // Null, false, zero in its integer, decimal and negative forms, the empty string and empty
  // containers all become {}. Spaces around the value make no difference because the test is on
  // the parsed value.
  for (const char* payload : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}", " {} "}) {
    ServerRunEvent event{5, "r", "run.created", payload, 99};
    EXPECT_EQ(event_text(event),
              R"({"seq":5,"run_id":"r","event_type":"run.created","payload":{},"created_at_ms":99})")
        << payload;
  }
  // The near misses that must pass through unchanged. [0] and {"a":null} hold only falsy things
  // but are not empty themselves, and -1 and 0.5 are not zero.
  for (const char* payload : {"true", "1", "[0]", "\"x\"", "-1", "0.5", R"({"a":null})"}) {
    ServerRunEvent event{5, "r", "t", payload, 99};
    EXPECT_EQ(text(server_run_event_answer(event)->payload), text(*parse_json(payload))) << payload;
  }
  // Empty text is an error here, while the empty result text of a server run reads as null. A
  // payload that should be empty has to be stored as JSON, for example "{}".
  EXPECT_FALSE(server_run_event_answer(ServerRunEvent{1, "r", "t", "", 0}).has_value());
  EXPECT_FALSE(server_run_event_answer(ServerRunEvent{1, "r", "t", "{", 0}).has_value());
}

TEST(StoreRecordJson, LaneMessageHasAllKeysInOrder) {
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
  // The two sequences and the two times get the distinct values 1 to 4, so writing one under
  // another's key changes the text.
  message.seq = 1;
  message.conversation_seq = 2;
  message.retry_count = 0;
  message.created_at = 3;
  message.available_at = 4;
  message.payload_json = R"({"x":1})";
  // Only the inbox tail is set; the conversation tail stays null, which tells the two neighbouring
  // keys apart.
  message.inbox_tail_message_id = "m";
  EXPECT_EQ(text(message),
            R"({"message_id":"m","namespace":"n","purpose":"system","inbox_id":"i","conversation_id":"c",)"
            R"("recipient_id":"rc","sender_id":"s","msg_type":"t","status":"pending","seq":1,"conversation_seq":2,)"
            R"("claimed_by":null,"lease_until":null,"retry_count":0,"created_at":3,"available_at":4,"run_id":null,)"
            R"("step_id":null,"correlation_id":null,"payload_json":"{\"x\":1}","error_json":null,)"
            R"("prev_message_id":null,"next_message_id":null,"inbox_tail_message_id":"m",)"
            R"("conversation_tail_message_id":null})");
  // A lease time is written in the form it is held in: a number for seconds, a string for text.
  message.lease_until = StoreTime::seconds(1700000123);
  EXPECT_EQ(text(value_at(message, "lease_until")), "1700000123");
  message.lease_until = StoreTime::text("2024-01-01 00:00:00+00");
  EXPECT_EQ(text(value_at(message, "lease_until")), R"("2024-01-01 00:00:00+00")");
}

TEST(StoreRecordJson, IndexJobAndAcceptedResult) {
  IndexJob job;
  job.job_id = "j";
  job.namespace_name = "n";
  job.entity_kind = "k";
  job.entity_id = "e";
  job.index_kind = "x";
  job.coalesce_key = "k:e:x";
  job.op = "DELETE";
  job.status = "PENDING";
  // One job carries both time forms, so the form belongs to each time value and not to the record
  // as a whole.
  job.created_at = StoreTime::seconds(100);
  job.updated_at = StoreTime::text("2024-01-01");
  // max_retries was never set above: 10 is the record's own default, whereas both counters start
  // at 0.
  EXPECT_EQ(text(job),
            R"({"job_id":"j","namespace":"n","entity_kind":"k","entity_id":"e","index_kind":"x",)"
            R"("coalesce_key":"k:e:x","op":"DELETE","status":"PENDING","lease_until":null,"next_run_at":null,)"
            R"("max_retries":10,"retry_count":0,"last_error":null,"payload_json":null,"created_at":100,)"
            R"("updated_at":"2024-01-01","claim_token":null,"claim_attempts":0,"accepted_result_json":null,)"
            R"("accepted_result_sha256":null,"accepted_at":null})");
  // The empty braces make absent fields, which are written as null and not as empty strings or a
  // zero time.
  EXPECT_EQ(text(AcceptedIndexJobResult{"rejected", {}, {}, {}}),
            R"({"status":"rejected","result_json":null,"result_sha256":null,"accepted_at":null})");
  // The accepted result stays a string, "[1]" in quotes, and is not parsed into an array as the
  // result of a server run would be.
  EXPECT_EQ(text(AcceptedIndexJobResult{"accepted", "[1]", "ab", StoreTime::seconds(5)}),
            R"({"status":"accepted","result_json":"[1]","result_sha256":"ab","accepted_at":5})");
}

TEST(StoreRecordJson, DesignVersions) {
  // The design payload is kept as text, so its quotes come out escaped.
  EXPECT_EQ(text(WorkflowDesignSnapshot{"w", 2, 9, R"({"n":[]})", 1, 77}),
            R"({"workflow_id":"w","version":2,"seq":9,"payload_json":"{\"n\":[]}","schema_version":1,)"
            R"("created_at_ms":77})");
  // Version 2, previous version 1 and target seq 9 all differ, as do the forward and inverse
  // texts, so an exchanged pair would fail.
  EXPECT_EQ(text(WorkflowDesignDelta{"w", 2, 1, 9, "[1]", "[2]", 1, 77}),
            R"({"workflow_id":"w","version":2,"prev_version":1,"target_seq":9,"forward_json":"[1]",)"
            R"("inverse_json":"[2]","schema_version":1,"created_at_ms":77})");
}

TEST(StoreRecordJson, ListsKeepOrder) {
  // The cursors are out of order both by consumer and by seq, so sorting by either would be
  // noticed.
  std::vector<ReplayCursor> cursors{{"n", "b", 2}, {"n", "a", 1}};
  EXPECT_EQ(text(cursors),
            R"([{"namespace":"n","consumer":"b","last_seq":2},{"namespace":"n","consumer":"a","last_seq":1}])");
  // An empty list is written as [], never as null.
  EXPECT_EQ(text(std::vector<ReplayCursor>{}), "[]");
}

}  // namespace record_json_test
}  // namespace marnivole
