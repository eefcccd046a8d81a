/*
 * Feeds JSON requests to store_memory_read_json and compares what comes back, character for
 * character, with expected text. A request is one string holding a snapshot to load and one
 * operation to run on it, so a table row describes its whole input. Rows go through check(), which
 * expects either an answer or a failure code with its message. The codes separate three stages:
 * text that is not JSON, a request or snapshot that is refused, and an operation that fails once
 * it runs. The tables cover plain answers first, then refused content, syntax and shapes, and end
 * with unusual shapes that are accepted.
 */
#include "python/bridge/memory_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The tables leave the failure fields of answered cases out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marnivole {
namespace memory_read_test {

// One table row. Rows are brace-initialized by position and the fields are all strings, so
// swapping two fields would still compile and silently change what the rows mean. A row with two
// values leaves code and message empty, which marks it as expecting an answer; a failure row puts
// "" in the answer slot to reach the code.
struct Case {
  std::string request;
  std::string answer;   // expected answer text, when code is empty
  std::string code;     // expected failure code
  std::string message;  // expected failure message (or its prefix, see below)
};

// Runs the rows in order and picks the expected outcome from whether code is empty. A mismatch
// caught by EXPECT lets the later rows run, while a failed ASSERT returns from this function and
// skips the rest of the table. ASSERT macros need a function returning void, so the return type
// has to stay. The request is streamed into each assertion because the rows carry no names.
void check(const std::vector<Case>& cases, bool message_prefix = false) {
  for (const Case& c : cases) {
    auto result = store_memory_read_json(c.request);
    if (c.code.empty()) {
      // Must come before *result is read: without a value there is nothing to dereference. The
      // streamed text is evaluated only when the assertion fails, which is exactly when error()
      // may be read.
      ASSERT_TRUE(result.has_value()) << c.request << "\n  failed: " << result.error().code << " "
                                      << result.error().message;
      // Compares text and not parsed JSON, so key order, spacing and number format count: 1.0 and
      // 1 are different answers, and so are 0.0 and -0.0.
      EXPECT_EQ(*result, c.answer) << c.request;
      continue;
    }
    // The mirror of the check above: *result in the streamed text is touched only if an unexpected
    // answer is there, and the error() reads below rely on this having passed.
    ASSERT_FALSE(result.has_value()) << c.request << "\n  answered: " << *result;
    EXPECT_EQ(result.error().code, c.code) << c.request;
    if (message_prefix) {
      // Cuts the actual message to the expected length before comparing. An actual message shorter
      // than the expected one is kept whole by substr and so still fails.
      EXPECT_EQ(result.error().message.substr(0, c.message.size()), c.message) << c.request;
    } else {
      EXPECT_EQ(result.error().message, c.message) << c.request;
    }
  }
}

// Code for a request that parses as JSON but has the wrong shape, and also for a well-shaped
// snapshot whose contents are refused while loading, such as a duplicate event id.
const std::string kInvalidPayload(kStoreInvalidPayload);
// Code for an operation that was read correctly and then failed on its own values, such as an
// empty namespace or a query vector of the wrong length.
const std::string kOperationFailed(kStoreOperationFailed);

// Splices the operation in as raw JSON, without quoting or escaping, so the caller passes a
// complete JSON value in object, array or even string form. For example ["graph_records",""]
// becomes {"snapshot":{},"operation":["graph_records",""]}.
std::string with_empty_snapshot(const std::string& operation) {
  return R"({"snapshot":{},"operation":)" + operation + "}";
}

// Fixes what "nothing stored" looks like for the different kinds: null for a single record or
// projection, [] for lists, and 0 for the latest sequence. A replay cursor is the exception among
// the lookups, since an unknown consumer gets a full object with last_seq 0 and not null. The last
// two rows write the whole request as an array of snapshot and operation, with the snapshot given
// once as {} and once as [].
TEST(MemoryRead, EmptySnapshotAnswers) {
  check({
      {with_empty_snapshot(R"({"kind":"graph_record","namespace":"n","id":"r1"})"), "null"},
      {with_empty_snapshot(R"({"kind":"graph_records","namespace":"n"})"), "[]"},
      {with_empty_snapshot(R"({"kind":"named_projections","namespace":"n"})"), "[]"},
      {with_empty_snapshot(R"({"kind":"named_projection","namespace":"n","key":"k"})"), "null"},
      {with_empty_snapshot(R"({"kind":"latest_event_seq","namespace":"n"})"), "0"},
      {with_empty_snapshot(R"({"kind":"replay_events","namespace":"n","after_seq":0,"limit":5})"), "[]"},
      {with_empty_snapshot(R"({"kind":"vector_query","namespace":"n","embedding":[1],"limit":5})"), "[]"},
      {with_empty_snapshot(R"({"kind":"replay_cursor","namespace":"n","consumer":"c"})"),
       R"({"namespace":"n","consumer":"c","last_seq":0})"},
      {R"([{}, ["graph_record", "n", "r1"]])", "null"},
      {R"([[], ["latest_event_seq", "n"]])", "0"},
  });
}

// The message is the same throughout, but the code depends on where the empty namespace stands. In
// the operation it is kOperationFailed; in a snapshot entry it is kInvalidPayload, even though the
// operation in those rows names the valid namespace "n".
TEST(MemoryRead, EmptyNamespaces) {
  check({
      {with_empty_snapshot(R"({"kind":"graph_record","namespace":"","id":"r1"})"), "", kOperationFailed,
       "namespace must not be empty"},
      {with_empty_snapshot(R"(["graph_records",""])"), "", kOperationFailed, "namespace must not be empty"},
      {with_empty_snapshot(R"(["vector_query","",[1],1])"), "", kOperationFailed, "namespace must not be empty"},
      {with_empty_snapshot(R"(["replay_events","",0,1])"), "", kOperationFailed, "namespace must not be empty"},
      {with_empty_snapshot(R"(["replay_cursor","","c"])"), "", kOperationFailed, "namespace must not be empty"},
      {with_empty_snapshot(R"(["latest_event_seq",""])"), "", kOperationFailed, "namespace must not be empty"},
      {with_empty_snapshot(R"(["named_projection","","k"])"), "", kOperationFailed, "namespace must not be empty"},
      {with_empty_snapshot(R"(["named_projections",""])"), "", kOperationFailed, "namespace must not be empty"},
      {R"({"snapshot":{"records":[["","r"]]},"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       "namespace must not be empty"},
      {R"({"snapshot":{"events":[["",1,"e","k","i","op",null]]},"operation":["latest_event_seq","n"]})", "",
       kInvalidPayload, "namespace must not be empty"},
      {R"({"snapshot":{"cursors":[["","c",1]]},"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       "namespace must not be empty"},
      {R"({"snapshot":{"projections":[["","k",{},1,1,1,"ready",0]]},"operation":["latest_event_seq","n"]})", "",
       kInvalidPayload, "namespace must not be empty"},
  });
}

// Snapshot contents are checked whatever the operation asks for: latest_event_seq needs no record
// or projection, yet a bad one fails the request. The value 1e39 is a valid JSON number but lies
// beyond the 32-bit float range of about 3.4e38, so it counts as non-finite. In the event rows,
// sequence 1 followed by 1 breaks the strictly increasing rule, while sequences 1 and 2 pass it
// and fail on the repeated id "a".
TEST(MemoryRead, SnapshotFailures) {
  // The last two rows hold several faults at once to pin which one is reported. Their JSON lists
  // projections first and records last, the reverse of the loading order, so the reported fault
  // cannot come from key order. With the bad record removed, the event with sequence 0 is reported
  // next, still ahead of the projection.
  check({
      {R"({"snapshot":{"records":[["n",""]]},"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       "graph record id must not be empty"},
      {R"({"snapshot":{"records":[["n","r",null,{},[1e39]]]},"operation":["latest_event_seq","n"]})", "",
       kInvalidPayload, "vector contains a non-finite value"},
      {R"({"snapshot":{"events":[["n",1,"a","k","i","op",null],["n",1,"b","k","i","op",null]]},)"
       R"("operation":["latest_event_seq","n"]})",
       "", kInvalidPayload,
       "restored event sequence for namespace \"n\" must be positive and strictly increasing; got 1"},
      {R"({"snapshot":{"events":[["n",1,"a","k","i","op",null],["n",2,"a","k","i","op",null]]},)"
       R"("operation":["latest_event_seq","n"]})",
       "", kInvalidPayload, "restored event id \"a\" is duplicated in namespace \"n\""},
      {R"({"snapshot":{"projections":[["n","k",{},1,1,1,"ready",0],["n","k",{},1,1,1,"ready",0]]},)"
       R"("operation":["latest_event_seq","n"]})",
       "", kInvalidPayload, "restored named projection key \"k\" is duplicated in namespace \"n\""},
      // Records are loaded before events, events before projections.
      {R"({"snapshot":{"projections":[["","k",{},1,1,1,"ready",0]],"events":[["n",0,"a","k","i","op",null]],)"
       R"("records":[["n",""]]},"operation":["latest_event_seq","n"]})",
       "", kInvalidPayload, "graph record id must not be empty"},
      {R"({"snapshot":{"projections":[["","k",{},1,1,1,"ready",0]],"events":[["n",0,"a","k","i","op",null]]},)"
       R"("operation":["latest_event_seq","n"]})",
       "", kInvalidPayload, "restored event sequence for namespace \"n\" must be positive and strictly increasing; got 0"},
  });
}

// Covers record lookup, metadata filters and vector search over one snapshot. Filters tell
// integers from floats: r1 holds k as 1.0, so a filter of {"k":1} finds nothing, while {"k":2}
// finds r2. Record r3 has no embedding, so it appears in graph_records but is left out of the
// vector answers.
TEST(MemoryRead, GraphAnswers) {
  // Mixes object and array entries, and stores r1 twice. A repeated record id is not an error: the
  // later entry replaces the earlier one whole, so r1 answers with "second", 1.0 and [0,1], and
  // nothing of its first metadata or embedding remains.
  const std::string snapshot =
      R"({"records":[{"namespace":"n","id":"r1","metadata":{"k":1},"embedding":[0.1,0]},)"
      R"(["n","r2","doc",{"k":2},[1,2.5]],)"
      R"({"namespace":"n","id":"r3","document":null,"embedding":null},)"
      R"({"namespace":"n","id":"r1","document":"second","metadata":{"k":1.0},"embedding":[0,1]}]})";
  // Puts this snapshot in front of an operation given as raw JSON, so the rows differ only in what
  // they ask.
  auto request = [&](const std::string& operation) {
    return R"({"snapshot":)" + snapshot + R"(,"operation":)" + operation + "}";
  };
  // Distances sort ascending and cosine is used when no metric is given. For query [0,1] and r2 at
  // [1,2.5], cosine gives 1 - 2.5/sqrt(7.25), about 0.0715; l2 gives sqrt(1 + 2.25), about 1.803;
  // ip gives the negated product, -2.5, which beats r1's -1 when the limit is 1. A length mismatch
  // yields distance 2.0 under cosine but fails under l2 and ip. The filter runs before that check,
  // so {"k":3} leaves no candidates and answers [] where {"k":2} fails.
  check({
      {request(R"(["graph_record","n","r1"])"),
       R"({"id":"r1","document":"second","metadata":{"k":1.0},"embedding":[0.0,1.0]})"},
      {request(R"(["graph_record","n","r3"])"), R"({"id":"r3","document":null,"metadata":{},"embedding":null})"},
      {request(R"(["graph_record","other","r1"])"), "null"},
      {request(R"(["graph_records","n"])"),
       R"([{"id":"r1","document":"second","metadata":{"k":1.0},"embedding":[0.0,1.0]},)"
       R"({"id":"r2","document":"doc","metadata":{"k":2},"embedding":[1.0,2.5]},)"
       R"({"id":"r3","document":null,"metadata":{},"embedding":null}])"},
      {request(R"({"kind":"graph_records","namespace":"n","metadata":{"k":2}})"),
       R"([{"id":"r2","document":"doc","metadata":{"k":2},"embedding":[1.0,2.5]}])"},
      {request(R"({"kind":"graph_records","namespace":"n","metadata":{"k":1}})"), "[]"},
      {request(R"(["vector_query","n",[0,1],10])"),
       R"([{"record":{"id":"r1","document":"second","metadata":{"k":1.0},"embedding":[0.0,1.0]},"distance":0.0},)"
       R"({"record":{"id":"r2","document":"doc","metadata":{"k":2},"embedding":[1.0,2.5]},)"
       R"("distance":0.07152330911474059}])"},
      {request(R"(["vector_query","n",[0,1],1,{},"ip"])"),
       R"([{"record":{"id":"r2","document":"doc","metadata":{"k":2},"embedding":[1.0,2.5]},"distance":-2.5}])"},
      {request(R"({"kind":"vector_query","namespace":"n","embedding":[0,1],"limit":5,"metric":{"l2":null}})"),
       R"([{"record":{"id":"r1","document":"second","metadata":{"k":1.0},"embedding":[0.0,1.0]},"distance":0.0},)"
       R"({"record":{"id":"r2","document":"doc","metadata":{"k":2},"embedding":[1.0,2.5]},"distance":1.8027756377319946}])"},
      {request(R"(["vector_query","n",[0,1,0],5,{},"cosine"])"),
       R"([{"record":{"id":"r1","document":"second","metadata":{"k":1.0},"embedding":[0.0,1.0]},"distance":2.0},)"
       R"({"record":{"id":"r2","document":"doc","metadata":{"k":2},"embedding":[1.0,2.5]},"distance":2.0}])"},
      {request(R"(["vector_query","n",[0,1,0],5,{},"l2"])"), "", kOperationFailed,
       "vector dimension mismatch: expected 3, got 2"},
      {request(R"(["vector_query","n",[0,1,0],5,{"k":2},{"ip":{}}])"), "", kOperationFailed,
       "vector dimension mismatch: expected 3, got 2"},
      {request(R"(["vector_query","n",[0,1,0],5,{"k":3},"l2"])"), "[]"},
      {request(R"(["vector_query","n",[1e39],5])"), "", kOperationFailed, "vector contains a non-finite value"},
      {request(R"(["vector_query","n",[0,1],0])"), "[]"},
  });
}

TEST(MemoryRead, WidensEmbeddingsAndKeepsNegativeZero) {
  // The sign of zero is part of the expected text. The ip distance of [1,0] and [0,1] is the
  // negated product 0, written as -0.0. Two empty vectors have l2 distance -0.0, whereas equal
  // non-empty vectors in GraphAnswers give 0.0. A numeric comparison would not notice a change
  // here, because -0.0 == 0.0 holds.
  check({
      {R"({"snapshot":{"records":[["n","r",null,{},[0.1,-0.0,16777217]]]},"operation":["graph_record","n","r"]})",
       R"({"id":"r","document":null,"metadata":{},"embedding":[0.10000000149011612,-0.0,16777216.0]})"},
      {R"({"snapshot":{"records":[["n","r",null,{},[0,1]]]},"operation":["vector_query","n",[1,0],1,{},"ip"]})",
       R"([{"record":{"id":"r","document":null,"metadata":{},"embedding":[0.0,1.0]},"distance":-0.0}])"},
      {R"({"snapshot":{"records":[["n","r",null,{},[]]]},"operation":["vector_query","n",[],1,{},"l2"]})",
       R"([{"record":{"id":"r","document":null,"metadata":{},"embedding":[]},"distance":-0.0}])"},
  });
}

// Sequences and event ids are scoped to their namespace: "e1" occurs in both "n" and "m" without
// clashing, and the latest sequence of "n" is 3 although "m" has reached 4. Gaps are allowed, as
// "n" goes from 1 to 3. Payload keys keep their input order, so {"b":1,"a":2} is not sorted, and
// the op text is passed through with its case unchanged.
TEST(MemoryRead, EventsCursorsProjections) {
  // The cursor for consumer "c" is given twice and the last entry wins, so it answers 7. A
  // repeated cursor is therefore accepted, unlike a repeated projection key, and a negative
  // last_seq such as -3 is kept as it stands.
  const std::string snapshot =
      R"({"events":[["n",1,"e1","doc","d1","upsert",{"b":1,"a":2}],)"
      R"({"namespace":"m","seq":4,"event_id":"e1","entity_kind":"doc","entity_id":"d2","op":"DELETE","payload":null},)"
      R"(["n",3,"e2","doc","d1","patch",[1]]],)"
      R"("cursors":[["n","c",1],{"namespace":"n","consumer":"c","last_seq":7},["n","x",-3]],)"
      R"("projections":[["n","b",{"z":0},3,3,1,"ready",1000],["n","B",{},1,0,1,"stale",5]]})";
  // Joins the shared snapshot with one operation; the operation must already be valid JSON text.
  auto request = [&](const std::string& operation) {
    return R"({"snapshot":)" + snapshot + R"(,"operation":)" + operation + "}";
  };
  // after_seq is exclusive: after 1 only event 3 is returned, and after -5 both events are. A
  // limit of 0 answers [] and is not an error. Projections come back in byte order of their keys,
  // so "B" precedes "b" although the snapshot lists "b" first.
  check({
      {request(R"(["replay_events","n",-5,10])"),
       R"([{"namespace":"n","seq":1,"event_id":"e1","entity_kind":"doc","entity_id":"d1","op":"upsert",)"
       R"("payload":{"b":1,"a":2}},{"namespace":"n","seq":3,"event_id":"e2","entity_kind":"doc","entity_id":"d1",)"
       R"("op":"patch","payload":[1]}])"},
      {request(R"(["replay_events","n",1,10])"),
       R"([{"namespace":"n","seq":3,"event_id":"e2","entity_kind":"doc","entity_id":"d1","op":"patch","payload":[1]}])"},
      {request(R"(["replay_events","n",0,0])"), "[]"},
      {request(R"(["replay_events","m",0,1])"),
       R"([{"namespace":"m","seq":4,"event_id":"e1","entity_kind":"doc","entity_id":"d2","op":"DELETE","payload":null}])"},
      {request(R"(["latest_event_seq","n"])"), "3"},
      {request(R"(["replay_cursor","n","c"])"), R"({"namespace":"n","consumer":"c","last_seq":7})"},
      {request(R"(["replay_cursor","n","x"])"), R"({"namespace":"n","consumer":"x","last_seq":-3})"},
      {request(R"(["named_projection","n","b"])"),
       R"({"namespace":"n","key":"b","payload":{"z":0},"last_authoritative_seq":3,"last_materialized_seq":3,)"
       R"("projection_schema_version":1,"materialization_status":"ready","updated_at_ms":1000})"},
      {request(R"(["named_projections","n"])"),
       R"([{"namespace":"n","key":"B","payload":{},"last_authoritative_seq":1,"last_materialized_seq":0,)"
       R"("projection_schema_version":1,"materialization_status":"stale","updated_at_ms":5},)"
       R"({"namespace":"n","key":"b","payload":{"z":0},"last_authoritative_seq":3,"last_materialized_seq":3,)"
       R"("projection_schema_version":1,"materialization_status":"ready","updated_at_ms":1000}])"},
  });
}

// Text after a complete value, as in "{} x", is a syntax error and not a shape error, so it gets
// the invalid-JSON code.
TEST(MemoryRead, SyntaxErrors) {
  // Passing true compares message beginnings for the whole table, because the second row fixes
  // only the leading "invalid JSON: " and leaves the parser's detail open.
  check({{"", "", std::string(kStoreInvalidJson), "invalid JSON: EOF while parsing a value at line 1 column 0"},
         {"{} x", "", std::string(kStoreInvalidJson), "invalid JSON: "}},
        true);
}

// Shape errors in the request and its snapshot. Unknown fields are refused at each level tested,
// and a missing field differs from a null one: "records" may be left out but not be null, and an
// event must state its payload even when that payload is null.
TEST(MemoryRead, RequestShapeErrors) {
  // Shared beginning of the expected messages; the rows append the detail, and the two together
  // must equal the full message.
  const std::string p = "invalid store payload: ";
  // A short array reports its own length next to the full field count, optional fields included:
  // ["n"] is "length 1" against 5, although namespace and id alone would do. Numbers fail in two
  // ways: 9223372036854775808 is 2^63, one past the largest i64, and is an invalid value, while
  // 1.5 or "1" is an invalid type. For records, null is accepted for document and embedding but
  // not for metadata.
  check({
      {R"({"snapshot":{}})", "", kInvalidPayload, p + "missing field `operation`"},
      {R"({"operation":["latest_event_seq","n"]})", "", kInvalidPayload, p + "missing field `snapshot`"},
      {R"({"snapshot":{},"operation":["latest_event_seq","n"],"x":1})", "", kInvalidPayload,
       p + "unknown field `x`, expected `snapshot` or `operation`"},
      {R"([{}])", "", kInvalidPayload, p + "invalid length 1, expected struct StoreRequest with 2 elements"},
      {R"([{}, ["latest_event_seq","n"], 1])", "", kInvalidPayload,
       p + "invalid length 3, expected fewer elements in array"},
      {R"("x")", "", kInvalidPayload, p + "invalid type: string \"x\", expected struct StoreRequest"},
      {R"({"snapshot":null,"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       p + "invalid type: null, expected struct StoreSnapshot"},
      {R"({"snapshot":{"records":null},"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       p + "invalid type: null, expected a sequence"},
      {R"({"snapshot":{"extra":[]},"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       p + "unknown field `extra`, expected one of `records`, `events`, `cursors`, `projections`"},
      {R"({"snapshot":[[],[],[],[],[]],"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       p + "invalid length 5, expected fewer elements in array"},
      // Snapshot records.
      {R"({"snapshot":{"records":[["n"]]},"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       p + "invalid length 1, expected struct SnapshotRecord with 5 elements"},
      {R"({"snapshot":{"records":[["n","r",null,{},null,1]]},"operation":["latest_event_seq","n"]})", "",
       kInvalidPayload, p + "invalid length 6, expected fewer elements in array"},
      {R"({"snapshot":{"records":[{"namespace":"n","id":"r","metadata":null}]},"operation":["latest_event_seq","n"]})",
       "", kInvalidPayload, p + "invalid type: null, expected a map"},
      {R"({"snapshot":{"records":[{"namespace":"n","id":"r","embedding":[1,"2"]}]},"operation":["latest_event_seq","n"]})",
       "", kInvalidPayload, p + "invalid type: string \"2\", expected f32"},
      {R"({"snapshot":{"records":[{"namespace":"n","id":1}]},"operation":["latest_event_seq","n"]})", "",
       kInvalidPayload, p + "invalid type: integer `1`, expected a string"},
      {R"({"snapshot":{"records":[{"namespace":"n","id":"r","doc":"x"}]},"operation":["latest_event_seq","n"]})", "",
       kInvalidPayload,
       p + "unknown field `doc`, expected one of `namespace`, `id`, `document`, `metadata`, `embedding`"},
      {R"({"snapshot":{"records":[7]},"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       p + "invalid type: integer `7`, expected struct SnapshotRecord"},
      // Snapshot events, cursors and projections.
      {R"({"snapshot":{"events":[["n","1","e","k","i","op",null]]},"operation":["latest_event_seq","n"]})", "",
       kInvalidPayload, p + "invalid type: string \"1\", expected i64"},
      {R"({"snapshot":{"events":[{"namespace":"n","seq":1,"event_id":"e","entity_kind":"k","entity_id":"i","op":"o"}]},)"
       R"("operation":["latest_event_seq","n"]})",
       "", kInvalidPayload, p + "missing field `payload`"},
      {R"({"snapshot":{"events":[["n",1,"e","k","i","op"]]},"operation":["latest_event_seq","n"]})", "",
       kInvalidPayload, p + "invalid length 6, expected struct SnapshotEvent with 7 elements"},
      {R"({"snapshot":{"events":[["n",9223372036854775808,"e","k","i","op",null]]},"operation":["latest_event_seq","n"]})",
       "", kInvalidPayload, p + "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"snapshot":{"cursors":[["n","c"]]},"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       p + "invalid length 2, expected struct SnapshotCursor with 3 elements"},
      {R"({"snapshot":{"cursors":[["n","c",1.5]]},"operation":["latest_event_seq","n"]})", "", kInvalidPayload,
       p + "invalid type: floating point `1.5`, expected i64"},
      {R"({"snapshot":{"projections":[["n","k",[],1,1,1,"ready",0]]},"operation":["latest_event_seq","n"]})", "",
       kInvalidPayload, p + "invalid type: sequence, expected a map"},
      {R"({"snapshot":{"projections":[["n","k",{},1,1,1,"ready"]]},"operation":["latest_event_seq","n"]})", "",
       kInvalidPayload, p + "invalid length 7, expected struct SnapshotProjection with 8 elements"},
  });
}

// Shape errors in the operation. Kind and metric names are case-sensitive, so "Graph_record" and
// "L2" are unknown, and each kind refuses fields that belong to another, such as id on
// latest_event_seq.
TEST(MemoryRead, OperationShapeErrors) {
  const std::string p = "invalid store payload: ";
  // The names and their order are part of the expected message, so adding, renaming or reordering
  // a kind changes this text.
  const std::string kinds =
      "one of `graph_record`, `graph_records`, `vector_query`, `replay_events`, `replay_cursor`, "
      "`latest_event_seq`, `named_projection`, `named_projections`";
  // A metric is either a name or a map with exactly one key whose value carries nothing:
  // {"l2":null} is accepted, {"l2":1} is not. A limit must be a non-negative integer as written,
  // so -1 is an invalid value and 2.0 an invalid type despite being whole. In the array forms the
  // kind is taken off before counting, so ["graph_record","n"] has length 1 of 2, and the
  // vector_query row with six further elements exceeds its five fields.
  check({
      {with_empty_snapshot(R"({"kind":"graph_record","namespace":"n"})"), "", kInvalidPayload,
       p + "missing field `id`"},
      {with_empty_snapshot(R"({"kind":"Graph_record","namespace":"n","id":"r"})"), "", kInvalidPayload,
       p + "unknown variant `Graph_record`, expected " + kinds},
      {with_empty_snapshot(R"({"namespace":"n","id":"r"})"), "", kInvalidPayload, p + "missing field `kind`"},
      {with_empty_snapshot(R"([])"), "", kInvalidPayload, p + "missing field `kind`"},
      {with_empty_snapshot(R"({"kind":1,"namespace":"n"})"), "", kInvalidPayload,
       p + "invalid type: integer `1`, expected variant identifier"},
      {with_empty_snapshot(R"([null,"n"])"), "", kInvalidPayload, p + "invalid type: null, expected variant identifier"},
      {with_empty_snapshot(R"("graph_record")"), "", kInvalidPayload,
       p + "invalid type: string \"graph_record\", expected internally tagged enum StoreOperation"},
      {with_empty_snapshot(R"({"kind":"graph_record","namespace":"n","id":"r","x":1})"), "", kInvalidPayload,
       p + "unknown field `x`, expected `namespace` or `id`"},
      {with_empty_snapshot(R"({"kind":"latest_event_seq","namespace":"n","id":"r"})"), "", kInvalidPayload,
       p + "unknown field `id`, expected `namespace`"},
      {with_empty_snapshot(R"({"kind":"vector_query","namespace":"n","embedding":[1],"limit":1,"metric":null})"), "",
       kInvalidPayload, p + "invalid type: null, expected string or map"},
      {with_empty_snapshot(R"({"kind":"vector_query","namespace":"n","embedding":[1],"limit":1,"metric":"L2"})"), "",
       kInvalidPayload, p + "unknown variant `L2`, expected one of `cosine`, `l2`, `ip`"},
      {with_empty_snapshot(R"({"kind":"vector_query","namespace":"n","embedding":[1],"limit":1,"metric":{}})"), "",
       kInvalidPayload, p + "invalid value: map, expected map with a single key"},
      {with_empty_snapshot(R"({"kind":"vector_query","namespace":"n","embedding":[1],"limit":1,"metric":{"l2":null,"ip":null}})"),
       "", kInvalidPayload, p + "invalid value: map, expected map with a single key"},
      {with_empty_snapshot(R"({"kind":"vector_query","namespace":"n","embedding":[1],"limit":1,"metric":{"l2":1}})"),
       "", kInvalidPayload, p + "invalid type: integer `1`, expected unit"},
      {with_empty_snapshot(R"({"kind":"vector_query","namespace":"n","embedding":[1],"limit":1,"metric":7})"), "",
       kInvalidPayload, p + "invalid type: integer `7`, expected string or map"},
      {with_empty_snapshot(R"({"kind":"vector_query","namespace":"n","embedding":[1],"limit":1,"metadata":null})"), "",
       kInvalidPayload, p + "invalid type: null, expected a map"},
      {with_empty_snapshot(R"({"kind":"vector_query","namespace":"n","embedding":null,"limit":1})"), "",
       kInvalidPayload, p + "invalid type: null, expected a sequence"},
      {with_empty_snapshot(R"({"kind":"replay_events","namespace":"n","after_seq":0,"limit":-1})"), "",
       kInvalidPayload, p + "invalid value: integer `-1`, expected usize"},
      {with_empty_snapshot(R"({"kind":"replay_events","namespace":"n","after_seq":0,"limit":2.0})"), "",
       kInvalidPayload, p + "invalid type: floating point `2.0`, expected usize"},
      {with_empty_snapshot(R"({"kind":"replay_events","namespace":"n","after_seq":0,"limit":"2"})"), "",
       kInvalidPayload, p + "invalid type: string \"2\", expected usize"},
      // Array forms: too short counts the elements after the name.
      {with_empty_snapshot(R"(["graph_record","n"])"), "", kInvalidPayload,
       p + "invalid length 1, expected struct variant StoreOperation::GraphRecord with 2 elements"},
      {with_empty_snapshot(R"(["graph_records"])"), "", kInvalidPayload,
       p + "invalid length 0, expected struct variant StoreOperation::GraphRecords with 2 elements"},
      {with_empty_snapshot(R"(["vector_query","n",[1]])"), "", kInvalidPayload,
       p + "invalid length 2, expected struct variant StoreOperation::VectorQuery with 5 elements"},
      {with_empty_snapshot(R"(["replay_events","n",1])"), "", kInvalidPayload,
       p + "invalid length 2, expected struct variant StoreOperation::ReplayEvents with 3 elements"},
      {with_empty_snapshot(R"(["replay_cursor","n"])"), "", kInvalidPayload,
       p + "invalid length 1, expected struct variant StoreOperation::ReplayCursor with 2 elements"},
      {with_empty_snapshot(R"(["latest_event_seq"])"), "", kInvalidPayload,
       p + "invalid length 0, expected struct variant StoreOperation::LatestEventSeq with 1 element"},
      {with_empty_snapshot(R"(["named_projection","n"])"), "", kInvalidPayload,
       p + "invalid length 1, expected struct variant StoreOperation::NamedProjection with 2 elements"},
      {with_empty_snapshot(R"(["named_projections"])"), "", kInvalidPayload,
       p + "invalid length 0, expected struct variant StoreOperation::NamedProjections with 1 element"},
      // Too long counts the elements after the name against the kind's fields.
      {with_empty_snapshot(R"(["latest_event_seq","n","x"])"), "", kInvalidPayload,
       p + "invalid length 2, expected 1 element in sequence"},
      {with_empty_snapshot(R"(["graph_record","n","r","x"])"), "", kInvalidPayload,
       p + "invalid length 3, expected 2 elements in sequence"},
      {with_empty_snapshot(R"(["vector_query","n",[1],1,{},"l2",0])"), "", kInvalidPayload,
       p + "invalid length 6, expected 5 elements in sequence"},
  });
}

// Shapes that look irregular but must keep working: repeated keys, fields in another order,
// "operation" ahead of "snapshot", and arrays that stop after the required elements.
TEST(MemoryRead, AcceptedShapes) {
  // The repeated key in the record row is visible in the answer: its namespace is first "x" and
  // then "n", and the lookup under "n" finds it. Left-out record fields answer as a null document,
  // {} metadata and a null embedding. The final pair guards against state surviving a call, since
  // a kept event would meet the same id "e" and sequence 1 again when the second snapshot loads.
  check({
      // A repeated key keeps its last value.
      {R"({"snapshot":{},"operation":{"kind":"latest_event_seq","namespace":"a","namespace":"n"}})", "0"},
      {R"({"snapshot":{"records":[{"namespace":"x","id":"r","namespace":"n"}]},"operation":["graph_record","n","r"]})",
       R"({"id":"r","document":null,"metadata":{},"embedding":null})"},
      {R"({"snapshot":{"records":[["n","r1"]]},"operation":["graph_record","n","r1"]})",
       R"({"id":"r1","document":null,"metadata":{},"embedding":null})"},
      {R"({"snapshot":{"records":[{"namespace":"n","id":"r","embedding":[1,2.5]}]},"operation":["graph_record","n","r"]})",
       R"({"id":"r","document":null,"metadata":{},"embedding":[1.0,2.5]})"},
      {R"({"operation":{"namespace":"n","kind":"latest_event_seq"},"snapshot":[]})", "0"},
      {R"({"snapshot":{"events":[["n",1,"e","k","i","op",null]]},"operation":["latest_event_seq","n"]})", "1"},
      // The same request twice gives the same answer.
      {R"({"snapshot":{"events":[["n",1,"e","k","i","op",null]]},"operation":["latest_event_seq","n"]})", "1"},
  });
}

}  // namespace memory_read_test
}  // namespace marnivole
