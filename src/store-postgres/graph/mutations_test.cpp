// Graph writes with entity events, and the metadata patch, against the live
// server.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_testing.h"
#include "json/json_writer.h"
#include "store-postgres/core/test_support.h"
#include "store-postgres/graph/metadata_patch.h"

namespace marnivole {
namespace graph_mutations_test {

using pg_testing::must;
using pg_testing::scalar;
using Floats = std::vector<float>;

// The text must be a valid JSON object: the parse result is dereferenced and taken as an object
// without a check.
JsonObject object_of(std::string_view text) { return parse_json(text)->as_object(); }
using testing::json;

// With the workspace left unset, only the namespace is stamped into a row's metadata, which is why
// the expected metadata below gains a "namespace" member and nothing else.
GraphScope scope(std::string ns, std::optional<std::string> workspace = {}) {
  return GraphScope{std::move(ns), std::move(workspace), {}};
}

// Defaults describe a request that succeeds, so a test states only what it varies. The default
// payload puts "b" before "a" so that a sorted rendering of the stored event would be noticed.
GraphMutation mutation(std::string event_id, std::string id, std::string op = "ADD", std::string_view metadata = "{}",
                       std::string_view payload = R"({"b":1,"a":2})", GraphScope s = scope("n")) {
  GraphMutation m;
  m.scope = std::move(s);
  m.table = "vtm_nodes";
  m.entity_kind = "node";
  m.event_id = std::move(event_id);
  m.op = std::move(op);
  // The record carries no embedding; tests of the vector checks set record.embedding afterwards,
  // against the embedding_dim of 3 set below.
  m.record = GraphRecord{std::move(id), std::nullopt, object_of(metadata), std::nullopt};
  m.payload = json(payload);
  m.embedding_dim = 3;
  return m;
}

// The payload is JSON null, so the delete test also shows that a null payload survives the trip
// through the event table.
GraphDeleteMutation deletion(std::string event_id, std::string id, GraphScope s = scope("n")) {
  return GraphDeleteMutation{std::move(s), "vtm_nodes", "node", std::move(event_id), std::move(id), json("null")};
}

// The document stays unset, so an applied patch goes into the "metadata" member of the stored
// document as well as into the row's metadata.
GraphMetadataPatchMutation patch_mutation(std::string event_id, std::string id, std::string_view patch,
                                          std::string op = "REPLACE", GraphScope s = scope("n")) {
  GraphMetadataPatchMutation m;
  m.scope = std::move(s);
  m.table = "vtm_nodes";
  m.entity_kind = "node";
  m.event_id = std::move(event_id);
  m.op = std::move(op);
  m.entity_id = std::move(id);
  m.metadata_patch = object_of(patch);
  m.payload = json(R"({"patched":true})");
  return m;
}

// A given document wins over patch_document: it is stored unchanged even when the flag is true,
// and the flag matters only when no document is given.
GraphProjectionMetadataPatch plain_patch(std::string id, std::string_view patch, bool patch_document = true,
                                         std::optional<std::string> document = {}, GraphScope s = scope("n")) {
  return GraphProjectionMetadataPatch{std::move(s), "vtm_nodes", std::move(id), std::move(document),
                                      object_of(patch), patch_document};
}

// Operations run through store(), whose forms roll back on failure, and their effects are read
// back with plain SQL through admin(). The counting helpers have no filter on the test, so the
// expected numbers rely on each test starting with empty tables.
class GraphMutationsTest : public pg_testing::PgGraphStoreTest {
 protected:

  DatabaseResult<AppliedGraphMutation> apply(GraphMutation m) { return store().run(store_op::GraphMutation{std::move(m)}); }
  DatabaseResult<std::optional<AppliedGraphMutation>> remove(GraphDeleteMutation m) {
    return store().run(store_op::GraphDeleteMutation{std::move(m)});
  }
  DatabaseResult<std::optional<AppliedGraphMutation>> patch_with_event(GraphMetadataPatchMutation m) {
    return store().run(store_op::GraphMetadataPatchMutation{std::move(m)});
  }
  DatabaseResult<bool> patch(GraphProjectionMetadataPatch p) {
    return store().run(store_op::PatchGraphProjectionMetadata{std::move(p)});
  }
  // Writes the row directly, so no event is recorded, no sequence number is used and the metadata
  // is not stamped with a scope. This is how the tests get rows without a namespace and rows with
  // a chosen document; a null pointer stores SQL NULL.
  void insert_raw(const std::string& id, const std::string& metadata, const char* document = nullptr) {
    must(admin(), "INSERT INTO " + table("vtm_nodes") + " (id, metadata, document) VALUES ($1, $2::jsonb, $3)",
         {PgParam::text(id), PgParam::text(metadata),
          document ? PgParam::text(document) : PgParam::null()});
  }
  // Counts the events of all namespaces, unlike next_seq, which looks at 'n' only.
  std::int64_t events() { return scalar(admin(), "SELECT count(*) FROM " + table("entity_events")); }
  std::int64_t rows() { return scalar(admin(), "SELECT count(*) FROM " + table("vtm_nodes")); }
  // A namespace without a sequence row reads as 1, the number its first event would get. So 1
  // means nothing was appended in 'n', and after one event the answer is 2.
  std::int64_t next_seq() {
    return scalar(admin(), "SELECT COALESCE((SELECT next_seq FROM " + table("namespace_seq") +
                               " WHERE namespace = 'n'), 1)");
  }
  // A missing row gives an empty object, the same as a row whose metadata is {}, so this cannot
  // prove that a row exists.
  JsonObject metadata_of(const std::string& id) {
    auto row = admin().query_one("SELECT metadata::TEXT FROM " + table("vtm_nodes") + " WHERE id = $1",
                                 {PgParam::text(id)});
    return row ? object_of(*row->row(0).text(0)) : JsonObject();
  }
  // Keeps three outcomes apart: the marker "<no row>" for a missing row (or a failed query),
  // nullopt for a NULL document, and the text otherwise, which may be empty.
  std::optional<std::string> document_of(const std::string& id) {
    auto row = admin().query_one("SELECT document FROM " + table("vtm_nodes") + " WHERE id = $1", {PgParam::text(id)});
    if (!row) return std::string("<no row>");
    auto text = row->row(0).optional_text(0);
    return *text ? std::optional<std::string>(std::string(**text)) : std::nullopt;
  }
  // Returns the stored text unparsed, because comparing parsed values might not show the order of
  // the members or the spacing.
  std::string stored_payload(const std::string& event_id) {
    auto row = admin().query_one("SELECT payload_json FROM " + table("entity_events") + " WHERE event_id = $1",
                                 {PgParam::text(event_id)});
    return row ? std::string(*row->row(0).text(0)) : "<none>";
  }
};

// ---- mutation ----

TEST_F(GraphMutationsTest, MutationChecksBeforeAnyStatement) {
  // Takes the mutation by value and returns the changed copy, so a case can be altered inside the
  // initializer list.
  auto with = [](GraphMutation m, auto change) {
    change(m);
    return m;
  };
  const std::string op_text = "PostgreSQL operation failed: graph mutation op must be ADD, REPLACE, or TOMBSTONE";
  struct Case {
    GraphMutation m;
    std::string error;
  };
  // The first cases break several rules at once, and the one error reported pins the order of the
  // checks: namespace, record id, event id, op. Likewise the four-value embedding with a NaN is
  // both non-finite and of the wrong length for dimension 3, and the non-finite value is reported
  // first.
  const std::vector<Case> cases = {
      {mutation("", "", "x", "{}", "{}", scope("")), "namespace must not be empty"},
      {mutation("", "", "x"), "graph record id must not be empty"},
      {mutation("", "a", "x"), "PostgreSQL operation failed: graph mutation event id must not be empty"},
      {mutation("e", "a", "add"), op_text},
      {mutation("e", "a", "Add"), op_text},
      {mutation("e", "a", " ADD"), op_text},
      {mutation("e", "a", "DELETE"), op_text},
      {mutation("e", "a", "ADD", R"({"namespace":"x"})"),
       "PostgreSQL operation failed: graph metadata scope \"namespace\" conflicts with request scope"},
      {with(mutation("e", "a"), [](GraphMutation& m) { m.record.embedding = Floats{1, std::nanf(""), 2, 3}; }),
       "vector contains a non-finite value"},
      {with(mutation("e", "a"), [](GraphMutation& m) { m.record.embedding = Floats{1, 2}; }),
       "vector dimension mismatch: expected 3, got 2"},
      {with(mutation("e", "a"), [](GraphMutation& m) { m.table = "bad-name"; }),
       "invalid PostgreSQL schema identifier \"bad-name\""},
  };
  for (const Case& c : cases) {
    auto refused = apply(c.m);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_EQ(refused.error().display(), c.error);
  }
  EXPECT_EQ(events(), 0);
  // Still 1: a refused request must not use up a sequence number either.
  EXPECT_EQ(next_seq(), 1);
}

TEST_F(GraphMutationsTest, MutationAppendsThenWritesAndIsIdempotent) {
  auto first = apply(mutation("e1", "a", "ADD", R"({"k":1})"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(first->inserted);
  EXPECT_TRUE(first->mutated);
  EXPECT_EQ(first->event.seq, 1);
  EXPECT_EQ(first->event.op, "ADD");
  EXPECT_EQ(first->event.entity_id, "a");
  EXPECT_EQ(first->event.entity_kind, "node");
  EXPECT_EQ(stored_payload("e1"), R"({"b":1,"a":2})");  // received order, not sorted
  EXPECT_EQ(metadata_of("a"), object_of(R"({"k":1,"namespace":"n"})"));

  // Again, even with another record and payload: the first event, nothing
  // written, no sequence used.
  auto again = apply(mutation("e1", "b", "REPLACE", "{}", R"("other")"));
  ASSERT_TRUE(again.has_value());
  // The lookup goes by namespace and event id alone, so the different record id, op and payload of
  // this request are ignored and "b" is never written.
  EXPECT_FALSE(again->inserted);
  EXPECT_FALSE(again->mutated);
  EXPECT_EQ(again->event, first->event);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(next_seq(), 2);

  // A tombstone upserts like the others; payloads of any kind.
  for (const char* payload : {R"("text")", "3", "[1,2]", "null"}) {
    // The payload text is part of the event id, for example "t3", so each round is a new event and
    // not a repeat of the one before.
    auto tomb = apply(mutation(std::string("t") + payload, "a", "TOMBSTONE", R"({"gone":true})", payload));
    ASSERT_TRUE(tomb.has_value()) << payload;
    EXPECT_EQ(tomb->event.payload, json(payload));
    // The payloads are already written compactly, so the stored text must equal the input exactly.
    EXPECT_EQ(stored_payload(std::string("t") + payload), payload);
  }
  // The upsert replaces the metadata as a whole: "k" from the first write is gone. A metadata
  // patch would have kept it.
  EXPECT_EQ(metadata_of("a"), object_of(R"({"gone":true,"namespace":"n"})"));

  // A recorded id is only answered within its own namespace; from "m" the same id is an error, not
  // a repeat.
  auto elsewhere = apply(mutation("e1", "a", "ADD", "{}", "{}", scope("m")));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().display(), "event_id \"e1\" already belongs to namespace \"n\", not \"m\"");
}

TEST_F(GraphMutationsTest, AFailureAfterTheAppendRollsBothBack) {
  // Row "a" now belongs to "other". The next mutation passes every check made before the append,
  // since none of them reads the row; only the scoped write after the append refuses it, so the
  // store has an event to roll back.
  ASSERT_TRUE(apply(mutation("e1", "a", "ADD", "{}", "{}", scope("other"))).has_value());
  auto refused = apply(mutation("e2", "a"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "PostgreSQL operation failed: graph record id belongs to a different scope");
  // A vector of the right stated length but not the column's.
  GraphMutation wide = mutation("e3", "w");
  wide.record.embedding = Floats{1, 2, 3, 4};
  // Raising the stated dimension along with the vector lets the length check pass, so the error
  // comes from the server when the row is written, again after the append.
  wide.embedding_dim = 4;
  auto failed = apply(wide);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with(
      "PostgreSQL operation failed: graph projection upsert failed: DbError { severity: \"ERROR\""))
      << failed.error().display();
  // Only e1 is left of the three events tried; e2 and e3 went with their failed writes.
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(rows(), 1);
  // Through a unit of work the event stays in the caller's transaction.
  auto kept = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    EXPECT_FALSE(uow.run(store_op::GraphMutation{mutation("e2", "a")}).has_value());
    // The callback has to end in an error here: the refused mutation had already appended e2 and
    // does not undo that itself, so dropping the event is up to the owner of the transaction.
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"owner rolls back"}));
  });
  EXPECT_FALSE(kept.has_value());
  EXPECT_EQ(events(), 1);

  // A bare row is taken over by the legacy default scope.
  insert_raw("bare", "{}");
  ASSERT_TRUE(apply(mutation("e4", "bare", "REPLACE", "{}", "{}", scope("default"))).has_value());
  EXPECT_EQ(metadata_of("bare"), object_of(R"({"namespace":"default"})"));
}

// ---- delete ----

TEST_F(GraphMutationsTest, DeleteMutation) {
  // As with the mutation, the cases are wrong in more than one way, and the text shows which check
  // comes first.
  const std::vector<std::pair<GraphDeleteMutation, std::string>> refused = {
      {deletion("", "", scope("")), "namespace must not be empty"},
      {deletion("", ""), "graph record id must not be empty"},
      {deletion("", "a"), "PostgreSQL operation failed: graph delete event id must not be empty"},
  };
  for (const auto& [m, error] : refused) EXPECT_EQ(remove(m).error().display(), error);

  // A missing row: no answer, no event, no sequence.
  auto missing = remove(deletion("d0", "a"));
  ASSERT_TRUE(missing.has_value());
  // The outer result holds a value and the inner optional is empty: a missing row is an ordinary
  // answer, not an error.
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(next_seq(), 1);

  ASSERT_TRUE(apply(mutation("e1", "a")).has_value());
  ASSERT_TRUE(apply(mutation("e2", "x", "ADD", "{}", "{}", scope("other"))).has_value());
  // The scope is checked on the locked row before the append, so d1 is never recorded.
  EXPECT_EQ(remove(deletion("d1", "x")).error().display(),
            "PostgreSQL operation failed: graph record id belongs to a different scope");
  // A bad table name is refused for a new event id ...
  GraphDeleteMutation bad_table = deletion("d2", "a");
  bad_table.table = "bad-name";
  EXPECT_EQ(remove(bad_table).error().display(), "invalid PostgreSQL schema identifier \"bad-name\"");
  // ... but a recorded one answers first: here the mutation's event, and
  // the row stays.
  bad_table.event_id = "e1";
  // The id e1 was recorded by the ADD above. The event lookup comes before graph_table, so neither
  // the bad table name nor the row "a" is looked at, and both "a" and "x" remain.
  auto reused = remove(bad_table);
  ASSERT_TRUE(reused.has_value());
  ASSERT_TRUE(reused->has_value());
  EXPECT_EQ((*reused)->event.op, "ADD");
  EXPECT_FALSE((*reused)->inserted);
  EXPECT_EQ(rows(), 2);

  auto deleted = remove(deletion("d3", "a"));
  ASSERT_TRUE(deleted.has_value() && deleted->has_value());
  EXPECT_TRUE((*deleted)->inserted && (*deleted)->mutated);
  EXPECT_EQ((*deleted)->event.op, "DELETE");
  EXPECT_EQ((*deleted)->event.entity_id, "a");
  EXPECT_EQ((*deleted)->event.entity_kind, "node");
  EXPECT_EQ((*deleted)->event.payload, json("null"));
  EXPECT_EQ(rows(), 1);
  auto twice = remove(deletion("d3", "a"));
  // Row "a" no longer exists, yet the answer is not empty: the recorded event is found before the
  // row is looked for. Looking for the row first would make a repeated delete seem to have found
  // nothing.
  ASSERT_TRUE(twice.has_value() && twice->has_value());
  EXPECT_FALSE((*twice)->inserted);
  EXPECT_EQ((*twice)->event.seq, (*deleted)->event.seq);
  EXPECT_EQ(remove(deletion("d3", "a", scope("m"))).error().display(),
            "event_id \"d3\" already belongs to namespace \"n\", not \"m\"");

  insert_raw("bare", "{}");
  // Metadata without a namespace counts as belonging to "default", so that scope may delete the
  // row.
  auto bare = remove(deletion("d4", "bare", scope("default")));
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_EQ(document_of("bare"), "<no row>");
}

// ---- metadata patch ----

TEST_F(GraphMutationsTest, PatchMergesWholeValuesAndKeepsTheScope) {
  insert_raw("a", R"({"namespace":"ns","a":1,"b":{"x":1}})", "plain");
  // The query has no WHERE clause and works because "a" is the only row at this point; the same
  // holds for the second reading below, before "bare" is inserted.
  const std::string before = std::string(*admin().query_one("SELECT updated_at::TEXT FROM " + table("vtm_nodes"))->row(0).text(0));
  ASSERT_EQ(patch(plain_patch("a", R"({"b":{"y":2},"c":null})", false, {}, scope("ns"))), true);
  // Values are replaced whole, not merged in depth: {"x":1} gives way to {"y":2} and does not
  // become {"x":1,"y":2}. The null is stored as a value and does not remove the member.
  EXPECT_EQ(metadata_of("a"), object_of(R"({"namespace":"ns","a":1,"b":{"y":2},"c":null})"));
  EXPECT_EQ(document_of("a"), "plain");
  EXPECT_NE(std::string(*admin().query_one("SELECT updated_at::TEXT FROM " + table("vtm_nodes"))->row(0).text(0)),
            before);

  struct Case {
    GraphProjectionMetadataPatch p;
    std::string error;
  };
  // The last two cases differ in what conflicts. In the third the row's scope matches but the
  // patch names another namespace; in the fourth the row itself belongs to another scope.
  const std::vector<Case> cases = {
      {plain_patch("", "{}", true, {}, scope("")), "namespace must not be empty"},
      {plain_patch("", "{}", true, {}, scope("ns")), "graph record id must not be empty"},
      {plain_patch("a", R"({"namespace":"other"})", true, {}, scope("ns")),
       "PostgreSQL operation failed: graph metadata scope \"namespace\" conflicts with request scope"},
      {plain_patch("a", "{}", true, {}, scope("elsewhere")),
       "PostgreSQL operation failed: graph record id belongs to a different scope"},
  };
  for (const Case& c : cases) EXPECT_EQ(patch(c.p).error().display(), c.error);
  // A missing row is false rather than an error, the counterpart of the empty optional in the
  // forms that record an event.
  EXPECT_EQ(patch(plain_patch("absent", "{}")), false);
  // The scope's own namespace passes; a workspace the scope does not name is
  // an ordinary member.
  ASSERT_EQ(patch(plain_patch("a", R"({"namespace":"ns","workspace_id":"w","q":"it's"})", false, {}, scope("ns"))),
            true);
  EXPECT_EQ(metadata_of("a"),
            object_of(R"({"namespace":"ns","a":1,"b":{"y":2},"c":null,"workspace_id":"w","q":"it's"})"));

  // A bare row: the legacy default scope patches it and stamps it.
  insert_raw("bare", "{}");
  EXPECT_EQ(patch(plain_patch("bare", "{}", false, {}, scope("n"))).error().display(),
            "PostgreSQL operation failed: graph record id belongs to a different scope");
  // Even an empty patch rewrites the row, which is how the namespace gets stamped here.
  ASSERT_EQ(patch(plain_patch("bare", "{}", false, {}, scope("default"))), true);
  EXPECT_EQ(metadata_of("bare"), object_of(R"({"namespace":"default"})"));
  EXPECT_EQ(document_of("bare"), "");  // a NULL document becomes the empty text
}

TEST_F(GraphMutationsTest, DocumentMetadataPatch) {
  struct Case {
    std::optional<std::string> stored;
    std::string patch;
    std::string document;
  };
  // The first case shows the member order. Taking "metadata" out of title, metadata, body moves
  // the last member, body, into the gap, and the patched object is then appended, giving title,
  // body, metadata. A "metadata" that is no object, here "old", is dropped for {}. A stored text
  // that is NULL, unparsable or an array starts again from {}, losing its content. The last case
  // shows the compact rewriting (1.50 becomes 1.5) and that an empty patch still adds an empty
  // "metadata".
  const std::vector<Case> cases = {
      {R"({"title":"t","metadata":{"a":1},"body":"x"})", R"({"b":2})",
       R"({"title":"t","body":"x","metadata":{"a":1,"b":2}})"},
      {R"({"metadata":"old","k":1})", R"({"b":2})", R"({"k":1,"metadata":{"b":2}})"},
      {std::nullopt, R"({"b":2})", R"({"metadata":{"b":2}})"},
      {"hello", R"({"b":2})", R"({"metadata":{"b":2}})"},
      {"[1]", R"({"b":2})", R"({"metadata":{"b":2}})"},
      {" { \"a\" : 1.50 } ", "{}", R"({"a":1.5,"metadata":{}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patch_document_metadata_text(c.stored, object_of(c.patch)), c.document) << c.stored.value_or("NULL");
  }
  // Live: the document's metadata gets the unstamped patch; a given document
  // is stored as it is.
  insert_raw("a", R"({"namespace":"n"})", R"({"title":"t","metadata":{"a":1},"body":"x"})");
  ASSERT_EQ(patch(plain_patch("a", R"({"b":2})")), true);
  // No "namespace" appears in the document's metadata, since the scope is stamped only into the
  // row's metadata column.
  EXPECT_EQ(document_of("a"), R"({"title":"t","body":"x","metadata":{"a":1,"b":2}})");
  ASSERT_EQ(patch(plain_patch("a", R"({"c":3})", true, R"({"metadata":{"keep":1}})")), true);
  // The flag was true, yet "c" is not in the document, because the given text is taken as it is.
  // The metadata column below still receives it.
  EXPECT_EQ(document_of("a"), R"({"metadata":{"keep":1}})");
  EXPECT_EQ(metadata_of("a"), object_of(R"({"namespace":"n","b":2,"c":3})"));
}

TEST_F(GraphMutationsTest, PatchMutation) {
  const std::string op_text = "PostgreSQL operation failed: graph metadata patch op must be REPLACE or TOMBSTONE";
  // ADD is refused here although the plain mutation accepts it, and the op is compared byte for
  // byte, so another case or a leading space fails too.
  const std::vector<std::pair<GraphMetadataPatchMutation, std::string>> refused = {
      {patch_mutation("", "", "{}", "x", scope("")), "namespace must not be empty"},
      {patch_mutation("", "", "{}", "x"), "graph record id must not be empty"},
      {patch_mutation("", "a", "{}", "x"),
       "PostgreSQL operation failed: graph metadata patch event id must not be empty"},
      {patch_mutation("p", "a", "{}", "ADD"), op_text},
      {patch_mutation("p", "a", "{}", "replace"), op_text},
      {patch_mutation("p", "a", "{}", " REPLACE"), op_text},
  };
  for (const auto& [m, error] : refused) EXPECT_EQ(patch_with_event(m).error().display(), error);

  auto absent = patch_with_event(patch_mutation("p1", "a", R"({"b":2})"));
  ASSERT_TRUE(absent.has_value());
  // The row is looked for before the append, so the id p1 stays unused and can be recorded by the
  // call below.
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(next_seq(), 1);

  insert_raw("a", R"({"namespace":"n"})", nullptr);
  auto first = patch_with_event(patch_mutation("p1", "a", R"({"b":2})", "TOMBSTONE"));
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "" : first.error().display());
  EXPECT_TRUE((*first)->inserted);
  // The op only labels the event; a TOMBSTONE merges the patch into the row just as a REPLACE
  // does.
  EXPECT_EQ((*first)->event.op, "TOMBSTONE");
  EXPECT_EQ(metadata_of("a"), object_of(R"({"namespace":"n","b":2})"));
  // The stored document was NULL, so the patch starts from {}. This form always patches the
  // document's metadata; there is no flag to turn it off.
  EXPECT_EQ(document_of("a"), R"({"metadata":{"b":2}})");

  // A repeat answers the first event and leaves the row; even one whose
  // patch would conflict, since no merge runs.
  auto again = patch_with_event(patch_mutation("p1", "a", R"({"namespace":"other"})"));
  // The stored row's scope is still checked first and passes; the append then reports the id as
  // already recorded, and the call returns before the patch is compared with the scope.
  ASSERT_TRUE(again.has_value() && again->has_value()) << (again ? "" : again.error().display());
  EXPECT_FALSE((*again)->inserted);
  EXPECT_EQ((*again)->event.seq, (*first)->event.seq);
  EXPECT_EQ(metadata_of("a"), object_of(R"({"namespace":"n","b":2})"));

  // A conflict found after the append: through the store form neither the
  // event nor the patch stays.
  auto conflict = patch_with_event(patch_mutation("p2", "a", R"({"namespace":"other"})"));
  // This id is new, so the event is appended first and the conflict appears only when the patch is
  // merged.
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().display(),
            "PostgreSQL operation failed: graph metadata scope \"namespace\" conflicts with request scope");
  EXPECT_EQ(events(), 1);

  insert_raw("x", R"({"namespace":"other"})");
  // Here the row's own scope does not match, which is found before the append, unlike the conflict
  // above.
  EXPECT_EQ(patch_with_event(patch_mutation("p3", "x", "{}")).error().display(),
            "PostgreSQL operation failed: graph record id belongs to a different scope");
  insert_raw("m", R"({"namespace":"m"})");
  // The row "m" is needed to reach this error: this form looks at the row before the event id, so
  // without a row in scope "m" the answer would be empty. A delete reports the same conflict with
  // no row present.
  EXPECT_EQ(patch_with_event(patch_mutation("p1", "m", "{}", "REPLACE", scope("m"))).error().display(),
            "event_id \"p1\" already belongs to namespace \"n\", not \"m\"");
  EXPECT_EQ(events(), 1);
}

}  // namespace graph_mutations_test
}  // namespace marnivole
