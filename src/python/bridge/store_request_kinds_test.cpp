// The field tables of the store request kinds: a minimal object of every
// kind with its defaults, then one table per family of kinds.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "python/bridge/store_request.h"
#include "python/bridge/store_request_corpus.h"
#include "python/bridge/store_request_testing.h"

namespace marnivole {
namespace store_request_kinds_test {

using testing::kHandoff;
using testing::kTransition;
using testing::kTransitionWritten;
using testing::minimal_rows;
using testing::MinimalRow;
using testing::Protocols;
using testing::store_operation_outcome;

// "{P}" in an expected text stands for the protocol's operation type.
std::string for_protocol(std::string text, std::string_view protocol) {
  // Each search starts again at the beginning of the text, so the loop ends only because the
  // inserted name holds no "{P}" itself; a protocol string that contained the marker would keep it
  // running forever. The 3 is the length of the marker. With "SqliteStoreOperation", "struct
  // variant {P}::GetNamedProjection" becomes "struct variant
  // SqliteStoreOperation::GetNamedProjection", and a text without the marker comes back unchanged.
  for (std::size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, protocol);
  return text;
}

// One case of a table. The outcome is compared as a whole string, so key order, spacing, number
// format and written defaults all count. The leading "=" keeps a successful read apart from an
// error, which lets one column hold both kinds of result.
struct Row {
  // Raw JSON text and not a built value, so a row can hold what a parsed value may lose: the
  // difference between 5 and 5.0, a repeated key, or the order of the keys.
  std::string input;
  std::string expected;  // "=<written operation>" or the error text
};

// Runs each row once per selected protocol against the same expected text, with "{P}" filled in
// for the protocol at hand. The checks are EXPECT and not ASSERT, so one failing row does not hide
// the rows after it, and the streamed input tells which row and protocol failed. Leaving out the
// second argument claims that both protocols give the same outcome.
void expect_rows(const std::vector<Row>& rows, Protocols protocols = Protocols::kBoth) {
  for (const Row& row : rows) {
    // Testing for "not the other protocol" lets kBoth pass here and at the PostgreSQL check below,
    // while kSqlite passes only here and kPostgres only there.
    if (protocols != Protocols::kPostgres) {
      // The name handed to for_protocol has to be spelled like the operation type in the error
      // texts, since it is what replaces "{P}" before the comparison.
      EXPECT_EQ(store_operation_outcome<SqliteStoreOperation>(row.input),
                for_protocol(row.expected, "SqliteStoreOperation"))
          << "SQLite: " << row.input;
    }
    if (protocols != Protocols::kSqlite) {
      EXPECT_EQ(store_operation_outcome<PostgresStoreOperation>(row.input),
                for_protocol(row.expected, "PostgresStoreOperation"))
          << "PostgreSQL: " << row.input;
    }
  }
}

// {"kind":"<kind>",<fields>}
std::string op(std::string_view kind, std::string_view fields = "") {
  // Both arguments are pasted in as they are, without escaping or checking. That is what lets a
  // row name a key twice, use a wrong type or misspell a field, but it also means the caller must
  // supply well-formed JSON members, quotes included. For example, kind "raw_append" with fields
  // "payload_json":{} gives {"kind":"raw_append","payload_json":{}}.
  std::string out = R"({"kind":")" + std::string(kind) + "\"";
  // The comma is added only when fields follow; with none, {"kind":"raw_append",} would be a JSON
  // syntax error and the row would no longer reach the check for missing fields.
  if (!fields.empty()) out += "," + std::string(fields);
  return out + "}";
}
// Builds the expected text of a successful read. The fields must be given in the order the writer
// emits them, with defaulted ones spelled out, even where the input leaves them out or orders them
// differently. For example, claim_index_jobs with just a null namespace must be expected with
// "limit":50 and "lease_seconds":60 before the namespace.
std::string ok(std::string_view kind, std::string_view fields = "") { return "=" + op(kind, fields); }

// Takes every row of the shared corpus through the object form and then the array form, and
// finally checks that the corpus names every kind that store_operation_kinds lists for each
// protocol. A kind added to a protocol without a corpus row therefore fails here, even if nothing
// else in the tests mentions it.
TEST(StoreRequestKinds, MinimalObjectOfEveryKind) {
  // Kept apart per protocol, because a kind with a row for just one protocol must not count as
  // covered for the other.
  std::set<std::string> sqlite_seen, postgres_seen;
  for (const MinimalRow& row : minimal_rows()) {
    // The inner braces make a table of a single row. The input uses the row's short fields and the
    // expected text its full written fields, so the difference between the two is exactly what the
    // reader filled in.
    expect_rows({{op(row.kind, row.fields), ok(row.kind, row.written)}}, row.protocols);
    if (row.protocols != Protocols::kPostgres) sqlite_seen.insert(row.kind);
    if (row.protocols != Protocols::kSqlite) postgres_seen.insert(row.kind);
    // The same object, array form, reads the same (written fields in order).
    auto positional = parse_json("{" + row.written + "}");
    // The value is dereferenced in the loop below, so this has to be an ASSERT. It leaves the
    // whole test on failure, which also skips the remaining rows and the coverage checks at the
    // end. An empty written text is fine: "{}" parses and leads to an array holding just the kind.
    ASSERT_TRUE(positional.has_value()) << row.kind;
    // The array form puts the kind first and the field values after it. The bracket stays open
    // here and is closed where the row is built, after the values have been appended.
    std::string array = "[\"" + row.kind + "\"";
    // Names are dropped and only values are kept, so their position alone says which field they
    // belong to. That is why the array is built from the written fields and not the short ones: a
    // left-out default would shift the later values or make the array too short. It relies on
    // as_object() giving the members in text order.
    for (const JsonMember& member : positional->as_object()) array += "," + compact_json(member.value);
    // Expects the same text as the object form did, so both forms must lead to the same operation,
    // and writing must give the object form whichever one was read.
    expect_rows({{array + "]", ok(row.kind, row.written)}}, row.protocols);
  }
  // This looks for listed kinds that have no corpus row. Only the presence of a row counts here;
  // whether its outcome is right was checked in the loop above.
  for (std::string_view kind : store_operation_kinds<SqliteStoreOperation>()) {
    // The explicit std::string is needed because a std::set<std::string> with the default ordering
    // has no lookup by string_view, and a string_view does not convert to a string implicitly.
    EXPECT_TRUE(sqlite_seen.contains(std::string(kind))) << kind;
  }
  for (std::string_view kind : store_operation_kinds<PostgresStoreOperation>()) {
    EXPECT_TRUE(postgres_seen.contains(std::string(kind))) << kind;
  }
}

// ---- sequences, raw events, cursors, recovery ----------------------------------------

TEST(StoreRequestKinds, SequencesEventsAndCursors) {
  // Given fields are read before missing ones are looked for: recover_entity_projection with just
  // "batch_limit":-1 reports the bad value, while the same kind with no fields reports the missing
  // `namespace`. Numbers are strict: 5.0 is a wrong type for an i64 although it is whole, whereas
  // 9223372036854775808, one above the i64 maximum, is an "invalid value". The list of accepted
  // names reads `a` for one field, `a` or `b` for two, and "one of" from three on.
  expect_rows({
      {op("current_user_seq", R"("value":1)"), "unknown field `value`, expected `user_id`"},
      {op("current_user_seq", R"("scope_id":"s")"), "unknown field `scope_id`, expected `user_id`"},
      {op("set_user_seq", R"("limit":1)"), "unknown field `limit`, expected `user_id` or `value`"},
      {op("set_user_seq", R"("value":"1")"), R"(invalid type: string "1", expected i64)"},
      {op("exclusive_raw_replay", R"("namespace":"n","after_seq":0)"), "missing field `limit`"},
      {op("exclusive_raw_replay", R"("limit":5)"), "missing field `namespace`"},
      {op("exclusive_raw_replay", R"("namespace":"n","after_seq":0,"limit":-1)"),
       "invalid value: integer `-1`, expected usize"},
      {op("exclusive_raw_replay", R"("namespace":"n","after_seq":0,"limit":10.5)"),
       "invalid type: floating point `10.5`, expected usize"},
      {op("exclusive_raw_replay", R"("namespace":"n","to_seq":0)"),
       "unknown field `to_seq`, expected one of `namespace`, `after_seq`, `limit`"},
      {op("latest_retained_event_seq", R"("namespace":null)"), "invalid type: null, expected a string"},
      {op("raw_append", R"("payload_json":{})"), "invalid type: map, expected a string"},
      {op("raw_append", R"("namespace":"n","event_id":"e","entity_kind":"k","entity_id":"i","op":"x")"),
       "missing field `payload_json`"},
      {op("cursor_get", R"("namespace":"n","consumer":"c","last_seq":1)"),
       "unknown field `last_seq`, expected `namespace` or `consumer`"},
      {op("legacy_cursor_set", R"("namespace":"n","consumer":"c","last_seq":5.0)"),
       "invalid type: floating point `5.0`, expected i64"},
      {op("strict_cursor_advance", R"("namespace":"n","consumer":"c")"), "missing field `last_seq`"},
      {op("strict_cursor_advance", R"("namespace":"n","consumer":"c","last_seq":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {op("recover_entity_projection", R"("namespace":"n","consumer":"c","projection_namespace":"p","projection_key":"k")"),
       "missing field `batch_limit`"},
      {op("recover_entity_projection",
          R"("namespace":"n","consumer":"c","projection_namespace":"p","projection_key":"k","batch_limit":1,)"
          R"("abort_after_projection":null)"),
       "invalid type: null, expected a boolean"},
      {op("recover_entity_projection", R"("batch_limit":-1)"), "invalid value: integer `-1`, expected usize"},
      {op("recover_entity_projection", R"("batch_limit":10.0)"), "invalid type: floating point `10.0`, expected usize"},
      {op("recover_entity_projection", ""), "missing field `namespace`"},
      {op("rebuild_entity_projection", R"("batch_limit":1)"),
       "unknown field `batch_limit`, expected one of `namespace`, `consumer`, `projection_namespace`, "
       "`projection_key`, `abort_after_projection`"},
  });
  // These kinds exist in the SQLite protocol only, so the table must be limited to it; run for
  // both, the PostgreSQL half would fail with an unknown variant. The scoped sequence takes
  // `scope_id` where set_user_seq takes `user_id`, and each refuses the other's name.
  expect_rows(
      {
          {op("raw_restore", R"("namespace":"n","seq":1,"event_id":"e","entity_kind":"k","entity_id":"i","op":"x",)"
                             R"("payload_json":"{}")"),
           "missing field `created_at`"},
          {op("raw_restore", R"("created_at":1.5)"), "invalid type: floating point `1.5`, expected i64"},
          {op("set_scoped_seq", R"("user_id":"u")"), "unknown field `user_id`, expected `scope_id` or `value`"},
      },
      Protocols::kSqlite);
  // The other side of the table above: PostgreSQL must refuse the kinds by name. The loop variable
  // is a std::string so that it can be joined to the literal below; two character pointers cannot
  // be added.
  for (std::string kind : {"current_scoped_seq", "next_scoped_seq", "set_scoped_seq", "raw_restore"}) {
    // The object carries no fields, so this also shows that the kind is looked up before any
    // missing field is reported. Only the beginning of the message is compared, so the text after
    // the kind's name is left unchecked.
    EXPECT_TRUE(store_operation_outcome<PostgresStoreOperation>(op(kind)).starts_with("unknown variant `" + kind))
        << kind;
  }
}

// ---- named and stage-1 projections -------------------------------------------------

TEST(StoreRequestKinds, NamedProjections) {
  // A valid element that leaves out both expected_* fields, so that the rows using it also show
  // those two being read as null. It serves as the good first element in rows where the second one
  // fails as well.
  const std::string cas_item = R"({"namespace":"n","key":"k","payload":{},"last_authoritative_seq":4,)"
                               R"("last_materialized_seq":4,"projection_schema_version":1,"materialization_status":"ready"})";
  // The written form of cas_item, with all nine fields in order. The nine-value array row must
  // lead to this text too, so a new or moved field has to be changed here, in cas_item where it is
  // required, in cas_fields, and in the rows that count 8, 9 and 10 elements.
  const std::string cas_written =
      R"({"namespace":"n","key":"k","payload":{},"expected_last_authoritative_seq":null,)"
      R"("expected_last_materialized_seq":null,"last_authoritative_seq":4,"last_materialized_seq":4,)"
      R"("projection_schema_version":1,"materialization_status":"ready"})";
  // The tail of the unknown-field message for an element of `updates`, without the word
  // "expected", which the rows add themselves. It lists the element's own fields; `kind` is not
  // among them, so an element cannot be written like a whole operation.
  const std::string cas_fields =
      "one of `namespace`, `key`, `payload`, `expected_last_authoritative_seq`, `expected_last_materialized_seq`, "
      "`last_authoritative_seq`, `last_materialized_seq`, `projection_schema_version`, `materialization_status`";
  // An element of `updates` in array form needs all nine values, even for the two fields an object
  // may leave out. Too few and too many give different texts: 8 values name the struct "with 9
  // elements", 10 values say "expected 9 elements in sequence". One bad element fails the whole
  // operation, even after a good one, and the message does not say which element it was. The two
  // expected_* values are independent: null with 3 is accepted as given.
  expect_rows({
      {op("get_named_projection", R"("namespace":"n")"), "missing field `key`"},
      {op("list_named_projections", R"("namespace":"n","key":"k")"), "unknown field `key`, expected `namespace`"},
      {op("replace_named_projection", R"("namespace":"n","payload":{})"), "missing field `key`"},
      {op("replace_named_projection",
          R"("namespace":"n","key":"k","payload":{},"last_authoritative_seq":1,"last_materialized_seq":1,)"
          R"("materialization_status":"s")"),
       "missing field `projection_schema_version`"},
      {op("replace_named_projection", R"("payload":[])"), "invalid type: sequence, expected a map"},
      {op("replace_named_projection", R"("payload":null)"), "invalid type: null, expected a map"},
      {op("replace_named_projection", R"("payload":"{}")"), R"(invalid type: string "{}", expected a map)"},
      {op("replace_named_projection", R"("last_authoritative_seq":3.0)"),
       "invalid type: floating point `3.0`, expected i64"},
      {op("replace_named_projection", R"("last_authoritative_seq":"3")"), R"(invalid type: string "3", expected i64)"},
      {op("compare_and_swap_named_projection",
          R"("namespace":"n","key":"k","payload":{},"expected_last_authoritative_seq":null,)"
          R"("expected_last_materialized_seq":3,"last_authoritative_seq":4,"last_materialized_seq":4,)"
          R"("projection_schema_version":1,"materialization_status":"ready")"),
       ok("compare_and_swap_named_projection",
          R"("namespace":"n","key":"k","payload":{},"expected_last_authoritative_seq":null,)"
          R"("expected_last_materialized_seq":3,"last_authoritative_seq":4,"last_materialized_seq":4,)"
          R"("projection_schema_version":1,"materialization_status":"ready")")},
      {op("compare_and_swap_named_projections", R"("updates":[)" + cas_item + "]"),
       ok("compare_and_swap_named_projections", R"("updates":[)" + cas_written + "]")},
      {op("compare_and_swap_named_projections", R"("updates":[["n","k",{},null,null,4,4,1,"ready"]])"),
       ok("compare_and_swap_named_projections", R"("updates":[)" + cas_written + "]")},
      {op("compare_and_swap_named_projections", R"("updates":[["n","k",{},null,null,4,4,1]])"),
       "invalid length 8, expected struct NamedProjectionCasOperation with 9 elements"},
      {op("compare_and_swap_named_projections", R"("updates":[["n","k",{}]])"),
       "invalid length 3, expected struct NamedProjectionCasOperation with 9 elements"},
      {op("compare_and_swap_named_projections", R"("updates":[["n","k",{},null,null,4,4,1,"ready",0]])"),
       "invalid length 10, expected 9 elements in sequence"},
      {op("compare_and_swap_named_projections", R"("updates":[5])"),
       "invalid type: integer `5`, expected struct NamedProjectionCasOperation"},
      {op("compare_and_swap_named_projections", R"("updates":[null])"),
       "invalid type: null, expected struct NamedProjectionCasOperation"},
      {op("compare_and_swap_named_projections", R"("updates":{})"), "invalid type: map, expected a sequence"},
      {op("compare_and_swap_named_projections", R"("updates":[)" + cas_item + R"(,{"kind":"x"}])"),
       "unknown field `kind`, expected " + cas_fields},
      {op("compare_and_swap_named_projections",
          R"("updates":[)" + cas_item + R"(,{"namespace":"n","key":"k","last_authoritative_seq":1}])"),
       "missing field `payload`"},
      {op("compare_and_swap_named_projections", R"("updates":[{"Namespace":"n"}])"),
       "unknown field `Namespace`, expected " + cas_fields},
  });
  // The length in these messages leaves out the kind: ["get_named_projection","n"] holds two
  // values but counts as length 1 of 2. The variant is named together with the protocol's
  // operation type, so the expected texts need the "{P}" marker to serve both protocols.
  expect_rows({
      {op("get_named_projection"), "missing field `namespace`"},
      {R"(["get_named_projection","n"])",
       "invalid length 1, expected struct variant {P}::GetNamedProjection with 2 elements"},
      {R"(["replace_named_projection","n","k",{}])",
       "invalid length 3, expected struct variant {P}::ReplaceNamedProjection with 7 elements"},
  });
}

// ---- graph kinds (PostgreSQL) --------------------------------------------------------

TEST(StoreRequestKinds, Graph) {
  // Shared by the upsert and mutation rows, since both kinds carry the same record type and must
  // list the same names when a field is unknown.
  const std::string record_fields = "one of `id`, `document`, `metadata`, `embedding`";
  // Wraps a record in an otherwise valid operation, so that any error in the outcome comes from
  // the record. The record is pasted as raw text and may be an object, an array, null or a plain
  // string.
  auto upsert = [](const std::string& record) {
    return op("upsert_graph_projection", R"("namespace":"n","table":"t","embedding_dim":2,"record":)" + record);
  };
  // The counterpart of upsert for records that are accepted. The record comes last in the input
  // but before `embedding_dim` here, because writing follows the field order and not the input.
  // The dimension stays 2 while the rows use embeddings of three and of zero elements, which shows
  // that reading does not compare the length with the dimension.
  auto upserted = [](const std::string& record) {
    return ok("upsert_graph_projection",
              R"("namespace":"n","workspace_id":null,"graph_space":null,"table":"t","record":)" + record +
                  R"(,"embedding_dim":2)");
  };
  // The fields passed in follow a complete set of required ones, so a row can concentrate on the
  // metric. The embedding value 0.5 is exact in single precision and is written back unchanged;
  // 0.1 would come back as 0.10000000149011612.
  auto query = [](const std::string& fields) {
    return op("graph_projection_vector_query",
              R"("namespace":"n","table":"t","embedding":[0.5],"embedding_dim":1,)" + fields);
  };
  // A record array may stop early: ["a1"] gets defaults for the other three values, but [] lacks
  // the required id. Null passes for a record's document, while its metadata may be left out but
  // not be null. An empty embedding stays [] and does not become null. Embedding integers turn
  // into floats (1 to 1.0), metadata numbers stay as they are. Record metadata keeps its key order
  // (z before a), whereas the filter of graph_projection_records is written sorted (a before b). A
  // metric is either a name or a map with one key, so {"ip":{}} reads as "ip".
  expect_rows(
      {
          {upsert(R"({"id":"a1"})"), upserted(R"({"id":"a1","document":null,"metadata":{},"embedding":null})")},
          {upsert(R"(["a1"])"), upserted(R"({"id":"a1","document":null,"metadata":{},"embedding":null})")},
          {upsert(R"(["a1",null,{"z":1,"a":[null]},[1,0.1,-2]])"),
           upserted(R"({"id":"a1","document":null,"metadata":{"z":1,"a":[null]},"embedding":[1.0,0.10000000149011612,-2.0]})")},
          {upsert(R"(["a1",null,{},[0.5],1])"), "invalid length 5, expected 4 elements in sequence"},
          {upsert(R"([])"), "invalid length 0, expected struct GraphMutationRecord with 4 elements"},
          {upsert("null"), "invalid type: null, expected struct GraphMutationRecord"},
          {upsert(R"("a1")"), R"(invalid type: string "a1", expected struct GraphMutationRecord)"},
          {upsert(R"({"id":"a","kind":"x"})"), "unknown field `kind`, expected " + record_fields},
          {upsert(R"({"Id":"a"})"), "unknown field `Id`, expected " + record_fields},
          {upsert(R"({"document":"d"})"), "missing field `id`"},
          {upsert(R"({"id":"a","metadata":null})"), "invalid type: null, expected a map"},
          {upsert(R"(["a",null,null])"), "invalid type: null, expected a map"},
          {upsert(R"({"id":"a","document":null,"embedding":[]})"),
           upserted(R"({"id":"a","document":null,"metadata":{},"embedding":[]})")},
          {upsert(R"({"id":"a","embedding":["1"]})"), R"(invalid type: string "1", expected f32)"},
          {upsert(R"({"id":"a","embedding":{}})"), "invalid type: map, expected a sequence"},
          {op("upsert_graph_projection", R"("namespace":"n","table":"t","embedding_dim":1)"), "missing field `record`"},
          {op("upsert_graph_projection", R"("namespace":"n")"), "missing field `table`"},
          {op("upsert_graph_projection", R"("embedding_dim":-1)"), "invalid value: integer `-1`, expected usize"},
          {op("patch_graph_projection_metadata", R"("patch_document_metadata":null)"),
           "invalid type: null, expected a boolean"},
          {op("patch_graph_projection_metadata", R"("patch_document_metadata":"true")"),
           R"(invalid type: string "true", expected a boolean)"},
          {op("patch_graph_projection_metadata", R"("metadata_patch":null)"), "invalid type: null, expected a map"},
          {op("graph_projection_records", R"("namespace":"n","table":"t","ids":[],"metadata":{"b":1,"a":null},"limit":0)"),
           ok("graph_projection_records",
              R"("namespace":"n","workspace_id":null,"graph_space":null,"table":"t","ids":[],)"
              R"("metadata":{"a":null,"b":1},"limit":0)")},
          {op("graph_projection_records", R"("ids":["a",1])"), "invalid type: integer `1`, expected a string"},
          {op("graph_projection_records", R"("ids":"a")"), R"(invalid type: string "a", expected a sequence)"},
          {op("graph_projection_records", R"("limit":null)"), "invalid type: null, expected usize"},
          {op("graph_projection_records", R"("limit":"10")"), R"(invalid type: string "10", expected usize)"},
          {op("graph_projection_records", R"("metadata":null)"), "invalid type: null, expected a map"},
          {op("graph_projection_records", R"("Table":"t")"),
           "unknown field `Table`, expected one of `namespace`, `workspace_id`, `graph_space`, `table`, `ids`, "
           "`metadata`, `limit`"},
          {query(R"("metric":{"ip":{}})"), "=" + op("graph_projection_vector_query",
                                                    R"("namespace":"n","workspace_id":null,"graph_space":null,)"
                                                    R"("table":"t","embedding":[0.5],"limit":1000,"metadata":{},)"
                                                    R"("metric":"ip","embedding_dim":1)")},
          {query(R"("metric":"L2")"), "unknown variant `L2`, expected one of `cosine`, `l2`, `ip`"},
          {query(R"("metric":null)"), "invalid type: null, expected string or map"},
          {query(R"("metric":{})"), "invalid value: map, expected map with a single key"},
          {query(R"("metric":{"l2":1})"), "invalid type: integer `1`, expected unit"},
          {op("graph_projection_vector_query", R"("namespace":"n","table":"t")"), "missing field `embedding`"},
          {op("graph_projection_vector_query", R"("embedding":null)"), "invalid type: null, expected a sequence"},
          {op("graph_mutation", R"("namespace":"n","entity_kind":"k")"), "missing field `table`"},
          {op("graph_mutation", R"("record":{"id":"r","x":1})"), "unknown field `x`, expected " + record_fields},
          {op("graph_delete_mutation", R"("op":"DELETE")"),
           "unknown field `op`, expected one of `namespace`, `workspace_id`, `graph_space`, `table`, `entity_kind`, "
           "`event_id`, `entity_id`, `payload`"},
          {op("create_graph_schema", R"("embedding_dim":-1)"), "invalid value: integer `-1`, expected usize"},
          {op("create_graph_schema", R"("nodes_table":null,"edges_table":"","embedding_dim":3)"),
           ok("create_graph_schema",
              R"("embedding_dim":3,"nodes_table":null,"edges_table":"","documents_table":null,"domains_table":null)")},
          {op("create_graph_schema", ""), "missing field `embedding_dim`"},
      },
      Protocols::kPostgres);
  // SQLite must refuse each of these kinds by name. With no fields given, a kind that SQLite did
  // accept would show up here as a missing field or a written operation instead. ensure_schema has
  // no row in the table above, so this test covers it only from the SQLite side.
  for (std::string kind : {"create_graph_schema", "graph_mutation", "graph_metadata_patch_mutation",
                           "graph_delete_mutation", "upsert_graph_projection", "patch_graph_projection_metadata",
                           "graph_projection_records", "graph_projection_vector_query", "ensure_schema"}) {
    EXPECT_TRUE(store_operation_outcome<SqliteStoreOperation>(op(kind)).starts_with("unknown variant `" + kind))
        << kind;
  }
}

// Looks at the stored floats instead of the written text, because rounding and infinity have to be
// checked on the values themselves. The five inputs cover overflow on both sides, two integers
// that a float cannot hold, and a decimal fraction; the dimension in the input matches their
// number.
TEST(StoreRequestKinds, EmbeddingElementsAreSinglePrecision) {
  // An integer converts in one rounding step; a magnitude past the float
  // range becomes infinite (the store refuses it when the query runs).
  auto parsed = parse_json(
      R"({"kind":"graph_projection_vector_query","namespace":"n","table":"t","embedding_dim":5,)"
      R"("embedding":[1e39,-1e39,16777217,9007199254740993,0.1],"metric":"l2"})");
  // Has to stop the test on failure, since the next line dereferences the parsed value.
  ASSERT_TRUE(parsed.has_value());
  // The parsed value is moved into the reader and must not be used after this line. Calling the
  // PostgreSQL reader directly returns the typed operation, which the text outcome used by the
  // other tests does not give.
  auto operation = read_postgres_store_operation(std::move(*parsed));
  // The streamed part runs only when the assertion fails, so error() is not called on a successful
  // result.
  ASSERT_TRUE(operation.has_value()) << operation.error().display();
  // std::get throws if the operation holds another kind, which would fail the test. The result is
  // a reference into `operation`, which therefore has to stay alive and unchanged for the checks
  // below.
  const auto& query = std::get<store_op::GraphProjectionVectorQuery>(*operation).query;
  // An ASSERT, because the lines below index the vector up to 4 and would read past its end if it
  // were shorter.
  ASSERT_EQ(query.embedding.size(), 5u);
  // The largest finite float is about 3.4e38, so 1e39 does not fit. The read still succeeds, with
  // the overflow kept as infinity and its sign preserved in the next element.
  EXPECT_EQ(query.embedding[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(query.embedding[1], -std::numeric_limits<float>::infinity());
  // 16777217 is 2^24 + 1. Floats from 2^24 on are 2 apart, so it lies halfway between 16777216 and
  // 16777218, and the tie goes to the even neighbour, 16777216.
  EXPECT_EQ(query.embedding[2], 16777216.0f);
  // 9007199254740993 is 2^53 + 1. Floats just above 2^53 are 2^30 apart, so the nearest one is
  // 2^53 itself, 9007199254740992.
  EXPECT_EQ(query.embedding[3], 9007199254740992.0f);
  EXPECT_EQ(query.embedding[4], 0.1f);
  EXPECT_EQ(query.metric, DistanceMetric::L2);
}

// ---- server runs and recorded runtime transitions -----------------------------------

TEST(StoreRequestKinds, RunsAndRecordedRuntime) {
  // Null is judged field by field: `cancel_requested` in update_server_run may be null and is
  // written as null, distinct from false, while `abort_after_writes` may be left out, giving
  // false, but not be null. Fields ending in _json take a string and refuse a map; `transition` is
  // the reverse and refuses the string "{}". A transition array may stop after its tenth value,
  // `step_seq`, the last required field, and the remaining twelve take defaults. Values are not
  // judged for sense: a limit of 0, a finish time of -1 and an empty `claimed_by` all pass.
  expect_rows({
      {op("create_server_run", R"("status":null)"), "invalid type: null, expected a string"},
      {op("create_server_run", R"("user_id":null,"status":"")"), "missing field `run_id`"},
      {op("create_server_run", R"("run_id":"r","conversation_id":"c","workflow_id":"w")"),
       "missing field `user_turn_node_id`"},
      {op("list_server_runs", R"("limit":0,"status":null)"),
       ok("list_server_runs", R"("status":null,"workflow_id":null,"conversation_id":null,"limit":0)")},
      {op("list_server_runs", R"("limit":-1)"), "invalid value: integer `-1`, expected usize"},
      {op("list_server_runs", R"("limit":100.0)"), "invalid type: floating point `100.0`, expected usize"},
      {op("list_server_runs", R"("limit":null)"), "invalid type: null, expected usize"},
      {op("list_server_run_events", R"("run_id":"r","after_seq":null)"), "invalid type: null, expected i64"},
      {op("list_server_run_events", R"("run_id":"r","after_seq":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {op("list_server_run_events", R"("run_id":"r","limit":500.0)"),
       "invalid type: floating point `500.0`, expected usize"},
      {op("append_server_run_event", R"("payload_json":{})"), "invalid type: map, expected a string"},
      {op("update_server_run", R"("run_id":"r")"), "missing field `status`"},
      {op("update_server_run", ""), "missing field `run_id`"},
      {op("update_server_run", R"("cancel_requested":1)"), "invalid type: integer `1`, expected a boolean"},
      {op("update_server_run", R"("cancel_requested":"true")"), R"(invalid type: string "true", expected a boolean)"},
      {op("update_server_run", R"("started_at_ms":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {op("update_server_run", R"("run_id":"r","status":"s","cancel_requested":null,"finished_at_ms":-1)"),
       ok("update_server_run",
          R"("run_id":"r","status":"s","assistant_turn_node_id":null,"result_json":null,"error_json":null,)"
          R"("started_at_ms":null,"finished_at_ms":-1,"cancel_requested":null)")},
      {op("request_server_run_cancel", R"("run_id":"r","limit":1)"), "unknown field `limit`, expected `run_id`"},
      {op("apply_recorded_runtime_transition", R"("transition":null)"),
       "invalid type: null, expected struct RecordedRuntimeTransition"},
      {op("apply_recorded_runtime_transition", R"("transition":")" + std::string("{}") + "\""),
       R"(invalid type: string "{}", expected struct RecordedRuntimeTransition)"},
      {op("apply_recorded_runtime_transition", R"("abort_after_writes":"true")"),
       R"(invalid type: string "true", expected a boolean)"},
      {op("apply_recorded_runtime_transition", R"("abort_after_writes":null)"), "invalid type: null, expected a boolean"},
      {op("apply_recorded_runtime_transition",
          R"("transition":{"contract_version":1,"transition_id":"t","expected_event_seq":0,"kind":"start",)"
          R"("run_id":"r","workflow_id":"w","conversation_id":"c"})"),
       "missing field `step_seq`"},
      {op("apply_recorded_runtime_transition", R"("transition":{"bogus":1})"),
       "unknown field `bogus`, expected one of `contract_version`, `transition_id`, `expected_event_seq`, `kind`, "
       "`run_id`, `workflow_id`, `conversation_id`, `user_id`, `user_turn_node_id`, `step_seq`, `node_id`, "
       "`token_id`, `parent_token_id`, `initial_state`, `state_update`, `update`, `state_schema`, `frontier`, "
       "`result`, `wait_reason`, `resume_payload`, `errors`"},
      {op("apply_recorded_runtime_transition", R"("transition":[1,"t",0,"start","r","w","c",null,null,0])"),
       ok("apply_recorded_runtime_transition", R"("transition":)" + kTransitionWritten + R"(,"abort_after_writes":false)")},
      {op("apply_claimed_recorded_runtime_transition", ""), "missing field `handoff`"},
      {op("apply_claimed_recorded_runtime_transition", R"("handoff":null)"),
       "invalid type: null, expected struct RecordedWorkerHandoff"},
      {op("apply_claimed_recorded_runtime_transition", R"("handoff":["m","","r","s","c"],"transition":)" + kTransition),
       ok("apply_claimed_recorded_runtime_transition",
          R"("handoff":{"message_id":"m","claimed_by":"","run_id":"r","step_id":"s","correlation_id":"c"},)"
          R"("transition":)" + kTransitionWritten + R"(,"abort_after_writes":false)")},
      {op("apply_claimed_recorded_runtime_transition",
          R"("handoff":{"message_id":"m","claimed_by":"w","run_id":"r","step_id":"s","correlation_id":"c","x":1})"),
       "unknown field `x`, expected one of `message_id`, `claimed_by`, `run_id`, `step_id`, `correlation_id`"},
      {op("apply_claimed_recorded_runtime_transition", R"("x":1)"),
       "unknown field `x`, expected one of `handoff`, `transition`, `abort_after_writes`"},
      {op("apply_recorded_runtime_transition", R"("x":1)"),
       "unknown field `x`, expected `transition` or `abort_after_writes`"},
      {op("read_recorded_runtime_state", R"("run_id":"r","conversation_id":"c")"), "missing field `workflow_id`"},
      {op("read_recorded_runtime_state", ""), "missing field `run_id`"},
  });
}

// ---- index jobs and applied fingerprints --------------------------------------------

TEST(StoreRequestKinds, IndexJobsAndFingerprints) {
  // The same field name follows different rules in different kinds, so a rule cannot be carried
  // over. `namespace` may be null when claiming or listing jobs, but not when enqueueing or
  // getting a fingerprint; left out of set_index_applied_fingerprint, it becomes "default".
  // `claim_token` may be null in mark_index_job_done but not in renew_index_job_lease. The default
  // limit is 50 for claiming and 1000 for listing. `final` belongs to mark_index_job_failed, and
  // bump_retry_and_requeue refuses it as unknown.
  expect_rows({
      {op("claim_index_jobs", R"("namespace":null)"),
       ok("claim_index_jobs", R"("limit":50,"lease_seconds":60,"namespace":null)")},
      {op("claim_index_jobs", R"("limit":-1)"), "invalid value: integer `-1`, expected usize"},
      {op("claim_index_jobs", R"("lease_seconds":null)"), "invalid type: null, expected i64"},
      {op("list_index_jobs", R"("namespace":null,"status":null)"),
       ok("list_index_jobs",
          R"("namespace":null,"status":null,"entity_kind":null,"entity_id":null,"index_kind":null,"limit":1000)")},
      {op("list_index_jobs", R"("status":[])"), "invalid type: sequence, expected a string"},
      {op("list_index_jobs", R"("limit":2.5)"), "invalid type: floating point `2.5`, expected usize"},
      {op("enqueue_index_job", R"("namespace":null)"), "invalid type: null, expected a string"},
      {op("enqueue_index_job", R"("max_retries":null)"), "invalid type: null, expected i64"},
      {op("enqueue_index_job", R"("max_retries":10.0)"), "invalid type: floating point `10.0`, expected i64"},
      {op("enqueue_index_job", R"("max_retries":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {op("enqueue_index_job", R"("entity_kind":"k","entity_id":"i","index_kind":"x")"), "missing field `job_id`"},
      {op("enqueue_index_job", R"("payload_json":{})"), "invalid type: map, expected a string"},
      {op("mark_index_job_failed", R"("final":null)"), "invalid type: null, expected a boolean"},
      {op("mark_index_job_failed", R"("final":0)"), "invalid type: integer `0`, expected a boolean"},
      {op("mark_index_job_done", R"("job_id":"j","claim_token":null)"),
       ok("mark_index_job_done", R"("job_id":"j","claim_token":null)")},
      {op("mark_index_job_done", R"("x":1)"), "unknown field `x`, expected `job_id` or `claim_token`"},
      {op("renew_index_job_lease", R"("job_id":"j","claim_token":"t")"), "missing field `lease_seconds`"},
      {op("renew_index_job_lease", R"("claim_token":null)"), "invalid type: null, expected a string"},
      {op("requeue_index_job_at_tail", R"("job_id":"j")"), "missing field `payload_json`"},
      {op("bump_retry_and_requeue", R"("job_id":"j","error":"e")"), "missing field `next_run_at_seconds`"},
      {op("bump_retry_and_requeue", R"("final":true)"),
       "unknown field `final`, expected one of `job_id`, `error`, `next_run_at_seconds`, `claim_token`"},
      {op("accept_index_job_result", ""), "missing field `job_id`"},
      {op("accept_index_job_result", R"("job_id":"j","claim_token":"t","result_json":"r")"),
       "missing field `result_sha256`"},
      {op("accept_index_job_result", R"("result_json":{})"), "invalid type: map, expected a string"},
      {op("accept_index_job_result", R"("x":1)"),
       "unknown field `x`, expected one of `job_id`, `claim_token`, `result_json`, `result_sha256`"},
      {op("get_index_job_result", R"("job_id":7)"), "invalid type: integer `7`, expected a string"},
      {op("get_index_job_result", R"("jobId":"j")"), "unknown field `jobId`, expected `job_id`"},
      {op("get_index_applied_fingerprint", R"("namespace":null)"), "invalid type: null, expected a string"},
      {op("get_index_applied_fingerprint", R"("Namespace":"n")"),
       "unknown field `Namespace`, expected `namespace` or `coalesce_key`"},
      {op("get_index_applied_fingerprint", R"("applied_fingerprint":"f")"),
       "unknown field `applied_fingerprint`, expected `namespace` or `coalesce_key`"},
      {op("set_index_applied_fingerprint", R"("namespace":"n")"), "missing field `coalesce_key`"},
      {op("set_index_applied_fingerprint", R"("applied_fingerprint":1)"), "invalid type: integer `1`, expected a string"},
      {op("set_index_applied_fingerprint", R"("coalesce_key":"k","applied_fingerprint":null,"last_job_id":"j")"),
       ok("set_index_applied_fingerprint",
          R"("namespace":"default","coalesce_key":"k","applied_fingerprint":null,"last_job_id":"j")")},
  });
}

// ---- lane messages ------------------------------------------------------------------------

TEST(StoreRequestKinds, LaneMessages) {
  // A repeated key is no error and the last value wins: `limit` given as 18446744073709551615, the
  // largest 64-bit usize, and then as 0 is written as 0. The first value is still read, so it has
  // to be valid too. An exponent makes a number floating point, so 1e2 is refused and shown as
  // `100.0`. An empty `message_ids` stays [] instead of turning into null, and a lease of -5
  // seconds is accepted, as the sign is not checked on reading.
  expect_rows({
      {op("project_lane_message", R"("namespace":null)"), "invalid type: null, expected a string"},
      {op("project_lane_message", R"("purpose":null)"), "invalid type: null, expected a string"},
      {op("project_lane_message", R"("created_at":3.0)"), "invalid type: floating point `3.0`, expected i64"},
      {op("project_lane_message", R"("created_at":"1")"), R"(invalid type: string "1", expected i64)"},
      {op("project_lane_message", R"("created_at":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {op("project_lane_message", R"("message_id":"m","conversation_id":"c")"), "missing field `inbox_id`"},
      {op("project_lane_message", R"("payload_json":{})"), "invalid type: map, expected a string"},
      {op("update_projected_lane_message_status", R"("message_id":"m")"), "missing field `status`"},
      {op("update_projected_lane_message_status", ""), "missing field `message_id`"},
      {op("update_projected_lane_message_links", R"("message_id":"m","next_message_id":"n")"),
       ok("update_projected_lane_message_links",
          R"("message_id":"m","prev_message_id":null,"next_message_id":"n","inbox_tail_message_id":null,)"
          R"("conversation_tail_message_id":null)")},
      {op("list_projected_lane_messages", R"("namespace":null,"limit":18446744073709551615,"limit":0)"),
       ok("list_projected_lane_messages",
          R"("namespace":null,"purpose":null,"inbox_id":null,"conversation_id":null,"run_id":null,"status":null,)"
          R"("msg_type":null,"sender_id":null,"recipient_id":null,"correlation_id":null,"reply_to_message_id":null,)"
          R"("created_at_gte":null,"created_at_lte":null,"available_at_gte":null,"available_at_lte":null,)"
          R"("limit":0,"newest_first":false)")},
      {op("list_projected_lane_messages", R"("limit":-1)"), "invalid value: integer `-1`, expected usize"},
      {op("list_projected_lane_messages", R"("limit":null)"), "invalid type: null, expected usize"},
      {op("list_projected_lane_messages", R"("newest_first":null)"), "invalid type: null, expected a boolean"},
      {op("list_projected_lane_messages", R"("newest_first":1)"), "invalid type: integer `1`, expected a boolean"},
      {op("list_projected_lane_messages", R"("reply_to_message_id":5)"), "invalid type: integer `5`, expected a string"},
      {op("list_projected_lane_messages", R"("created_at_gte":1.0)"), "invalid type: floating point `1.0`, expected i64"},
      {op("clear_projected_lane_messages", ""), "missing field `namespace`"},
      {op("clear_projected_lane_messages", R"("namespace":null)"), "invalid type: null, expected a string"},
      {op("get_projected_lane_message", R"("message_id":"m","namespace":"n")"),
       "unknown field `namespace`, expected `message_id`"},
      {op("claim_projected_lane_messages", ""), "missing field `inbox_id`"},
      {op("claim_projected_lane_messages", R"("namespace":null)"), "invalid type: null, expected a string"},
      {op("claim_projected_lane_messages", R"("limit":2.5)"), "invalid type: floating point `2.5`, expected usize"},
      {op("claim_projected_lane_messages", R"("limit":1e2)"), "invalid type: floating point `100.0`, expected usize"},
      {op("claim_projected_lane_messages", R"("lease_seconds":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {op("claim_projected_lane_messages", R"("message_ids":["a",1])"), "invalid type: integer `1`, expected a string"},
      {op("claim_projected_lane_messages", R"("message_ids":"a")"), R"(invalid type: string "a", expected a sequence)"},
      {op("claim_projected_lane_messages", R"("inbox_id":"i","claimed_by":"w","message_ids":[],"lease_seconds":-5,"run_id":null)"),
       ok("claim_projected_lane_messages",
          R"("namespace":"default","inbox_id":"i","claimed_by":"w","limit":50,"lease_seconds":-5,"message_ids":[],)"
          R"("run_id":null,"msg_type":null,"recipient_id":null)")},
      {op("claim_projected_lane_messages", R"("delay_seconds":0)"),
       "unknown field `delay_seconds`, expected one of `namespace`, `inbox_id`, `claimed_by`, `limit`, "
       "`lease_seconds`, `message_ids`, `run_id`, `msg_type`, `recipient_id`"},
      {op("ack_projected_lane_message", R"("message_id":"m")"), "missing field `claimed_by`"},
      {op("ack_projected_lane_message", ""), "missing field `message_id`"},
      {op("ack_projected_lane_message", R"("x":1)"), "unknown field `x`, expected `message_id` or `claimed_by`"},
      {op("requeue_projected_lane_message", R"("delay_seconds":null)"), "invalid type: null, expected i64"},
      {op("requeue_projected_lane_message", R"("error_json":{})"), "invalid type: map, expected a string"},
      {op("dead_letter_projected_lane_message", R"("x":1)"),
       "unknown field `x`, expected one of `message_id`, `claimed_by`, `error_json`"},
  });
}

// ---- workflow design versions -----------------------------------------------------------

TEST(StoreRequestKinds, WorkflowDesigns) {
  // The snapshot is asked for by `max_version` and the delta by `version`, and the names do not
  // stand in for each other: `version` on a snapshot read is an unknown field, although its value,
  // the lowest i64, would be in range. The version fields have no default here, and a null
  // `max_version` is refused, so a caller has to pass a number. Missing fields are reported in
  // field order, which is why a delta with just a workflow id names `version` first.
  expect_rows({
      {op("put_workflow_design_delta", R"("workflow_id":"w")"), "missing field `version`"},
      {op("put_workflow_design_snapshot", R"("payload_json":{})"), "invalid type: map, expected a string"},
      {op("put_workflow_design_delta", R"("forward_json":[])"), "invalid type: sequence, expected a string"},
      {op("get_workflow_design_snapshot", R"("version":-9223372036854775808)"),
       "unknown field `version`, expected one of `workflow_id`, `max_version`, `schema_version`"},
      {op("get_workflow_design_snapshot", R"("workflow_id":"w","schema_version":1)"), "missing field `max_version`"},
      {op("get_workflow_design_delta", R"("workflow_id":"w","version":1)"), "missing field `schema_version`"},
      {op("get_workflow_design_snapshot", R"("max_version":3.0)"), "invalid type: floating point `3.0`, expected i64"},
      {op("get_workflow_design_snapshot", R"("max_version":true)"), "invalid type: boolean `true`, expected i64"},
      {op("get_workflow_design_snapshot", R"("max_version":null)"), "invalid type: null, expected i64"},
      {op("put_workflow_design_snapshot", R"("version":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {op("clear_workflow_design_deltas", R"("version":1)"), "unknown field `version`, expected `workflow_id`"},
      {op("clear_workflow_design_snapshots", ""), "missing field `workflow_id`"},
  });
}

}  // namespace store_request_kinds_test
}  // namespace marnivole
