// The graph tables against the live server (pgvector): schema creation,
// scoped upserts, reads and the vector query.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace graph_store_test {

using pg_testing::must;
using pg_testing::scalar;
using Floats = std::vector<float>;

// NaN and infinity stand for the components that upserts and vector queries refuse.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The text must be a JSON object, because the parse result is used unchecked.
JsonObject object_of(std::string_view text) { return parse_json(text)->as_object(); }
MetadataFilter filter_of(std::string_view text) { return metadata_filter_from_object(object_of(text)); }

// An absent workspace is not an empty one: the scope "team" without a workspace reads the rows of
// both w1 and w2.
GraphScope scope(std::string ns, std::optional<std::string> workspace = {}, std::optional<std::string> space = {}) {
  return GraphScope{std::move(ns), std::move(workspace), std::move(space)};
}

// By default a record has neither embedding nor document; both are then stored as NULL.
GraphRecord record(std::string id, std::string_view metadata = "{}", std::optional<Floats> embedding = {},
                   std::optional<std::string> document = {}) {
  return GraphRecord{std::move(id), std::move(document), object_of(metadata), std::move(embedding)};
}

// Keeps the order of the result, so a comparison checks the sorting as well as the set of rows.
std::vector<std::string> ids_of(const std::vector<GraphRecord>& records) {
  std::vector<std::string> ids;
  for (const GraphRecord& r : records) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> ids_of(const std::vector<VectorMatch>& matches) {
  std::vector<std::string> ids;
  for (const VectorMatch& m : matches) ids.push_back(m.record.id);
  return ids;
}

// Wraps the store operations so that a test states only the arguments it is about. Upserts, reads
// and vector queries go through the store, while metadata_text and rows_in ask the server through
// admin(), so what was stored can be checked without relying on the reads under test.
class GraphStoreTest : public pg_testing::PgGraphStoreTest {
 protected:
  // The default dimension 3 is that of the embedding column in vtm_nodes. Another value passes our
  // length check with a matching vector, but the column still decides.
  DatabaseResult<void> upsert(const GraphScope& s, GraphRecord r, std::uint64_t dim = 3,
                              std::string table = "vtm_nodes") {
    return upsert_on(store(), s, std::move(r), dim, std::move(table));
  }
  // Takes the store as an argument so that a test can write through a second one whose session has
  // other settings.
  static DatabaseResult<void> upsert_on(PostgresStore& on, const GraphScope& s, GraphRecord r, std::uint64_t dim = 3,
                                        std::string table = "vtm_nodes") {
    return on.run(store_op::UpsertGraphProjection{GraphProjectionUpsert{s, std::move(table), std::move(r), dim}});
  }
  DatabaseResult<std::vector<GraphRecord>> read(const GraphScope& s, MetadataFilter filter = {},
                                                std::optional<std::vector<std::string>> ids = {},
                                                std::uint64_t limit = 100, std::string table = "vtm_nodes") {
    return read_on(store(), s, std::move(filter), std::move(ids), limit, std::move(table));
  }
  static DatabaseResult<std::vector<GraphRecord>> read_on(PostgresStore& on, const GraphScope& s,
                                                          MetadataFilter filter = {},
                                                          std::optional<std::vector<std::string>> ids = {},
                                                          std::uint64_t limit = 100, std::string table = "vtm_nodes") {
    return on.run(store_op::GraphProjectionRecords{
        GraphProjectionRead{s, std::move(table), std::move(ids), std::move(filter), limit}});
  }
  DatabaseResult<std::vector<VectorMatch>> nearest(const GraphScope& s, Floats query, DistanceMetric metric,
                                                   std::uint64_t limit = 100, MetadataFilter filter = {},
                                                   std::optional<std::uint64_t> dim = {},
                                                   std::string table = "vtm_nodes") {
    // The stated dimension follows the query's length unless a test gives one. A query of two
    // components therefore passes our own check and reaches the server.
    const std::uint64_t stated = dim.value_or(query.size());
    return store().run(store_op::GraphProjectionVectorQuery{
        GraphProjectionVectorQuery{s, std::move(table), std::move(query), limit, std::move(filter), metric, stated}});
  }
  std::string metadata_text(const std::string& id, const std::string& table = "vtm_nodes") {
    auto rows = admin().query_opt("SELECT metadata::TEXT FROM " + this->table(table) + " WHERE id = $1",
                                  {PgParam::text(id)});
    if (!rows || rows->empty()) return "<none>";
    return std::string(*rows->row(0).text(0));
  }
  // Counts the rows of all scopes, so a row written under a wrong scope is counted too.
  std::int64_t rows_in(const std::string& table = "vtm_nodes") {
    return scalar(admin(), "SELECT count(*) FROM " + this->table(table));
  }
};

// ---- schema ----

TEST_F(GraphStoreTest, SchemaCreationChecksAndIsIdempotent) {
  // The refusals quote the rejected name after this text, so each case adds only its own name.
  const std::string bad = "invalid PostgreSQL schema identifier ";
  struct Case {
    store_op::CreateGraphSchema op;
    std::string error;
  };
  // The fields are the dimension and four table names, where an absent name means the default.
  // 2147483648 is one more than the largest INTEGER. A name that is present but empty is refused
  // and does not fall back to the default. The last case has two bad names and shows that the
  // earlier one is reported.
  const std::vector<Case> cases = {
      {{0, {}, {}, {}, {}}, "PostgreSQL operation failed: graph embedding dimension must be positive"},
      {{2147483648ULL, {}, {}, {}, {}}, "PostgreSQL operation failed: graph embedding dimension exceeds INTEGER"},
      {{3, "a-b", {}, {}, {}}, bad + "\"a-b\""},
      {{3, {}, "1a", {}, {}}, bad + "\"1a\""},
      {{3, {}, {}, {}, ""}, bad + "\"\""},
      {{3, {}, {}, "x y", "also-bad"}, bad + "\"x y\""},  // the first in order
  };
  for (const Case& c : cases) {
    auto refused = store().run(c.op);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_EQ(refused.error().display(), c.error);
  }
  // The largest dimension passes our check; the server has a smaller limit.
  auto huge = store().run(store_op::CreateGraphSchema{2147483647, "huge", "huge", "huge", "huge"});
  ASSERT_FALSE(huge.has_value());
  // The refusal has to be the server's, so our own wording must not appear in it.
  EXPECT_EQ(huge.error().display().find("exceeds INTEGER"), std::string::npos) << huge.error().display();

  // Again, and again with another dimension and one name twice: nothing
  // changes; the first dimension stays.
  ASSERT_TRUE(store().run(store_op::CreateGraphSchema{3, {}, {}, {}, {}}).has_value());
  ASSERT_TRUE(store().run(store_op::CreateGraphSchema{5, {}, "vtm_nodes", {}, {}}).has_value());
  // pgvector keeps a column's dimension in atttypmod, so 3 here means that the request for 5 did
  // not alter the column.
  EXPECT_EQ(scalar(admin(), "SELECT atttypmod::int8 FROM pg_attribute WHERE attrelid = '" + table("vtm_nodes") +
                                "'::regclass AND attname = 'embedding'"),
            3);
  // Five components with a stated dimension of 5 pass our check; the refusal comes from the
  // column, which still has 3.
  auto longer = upsert(scope("n"), record("a", "{}", Floats{1, 2, 3, 4, 5}), 5);
  ASSERT_FALSE(longer.has_value());
  EXPECT_TRUE(longer.error().display().starts_with("PostgreSQL operation failed: graph projection upsert failed: "))
      << longer.error().display();
  // The store tables came with it.
  EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM " + table("named_projections")), 0);
  // A table that was never created fails at its statement.
  auto missing = read(scope("n"), {}, {}, 10, "never_created");
  // The name is a valid identifier, so it passes our check and the server answers with 42P01, its
  // code for an undefined table.
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("42P01"), std::string::npos) << missing.error().display();
}

// Needs no server: the test expects nothing to listen on port 1, so connecting fails. Creating the
// store still succeeds, because the connection is made only when an operation runs.
TEST(GraphStoreOpen, TheConnectionIsTakenFirst) {
  auto store = PostgresStore::from_dsn("host=127.0.0.1 port=1 connect_timeout=5", "s");
  ASSERT_TRUE(store.has_value());
  // Each request also breaks a check of its own: dimension 0, a bad table name, a NaN in a vector
  // of the wrong length, an empty namespace. The error must still be the failed connection.
  const std::vector<std::string> errors = {
      store->run(store_op::CreateGraphSchema{0, {}, {}, {}, {}}).error().display(),
      store->run(store_op::GraphProjectionRecords{GraphProjectionRead{GraphScope{}, "bad-table", std::vector<std::string>{}, {}, 1}})
          .error()
          .display(),
      store->run(store_op::GraphProjectionVectorQuery{
                     GraphProjectionVectorQuery{GraphScope{}, "bad-table", Floats{kNaN}, 1, {}, DistanceMetric::L2, 2}})
          .error()
          .display(),
      store->run(store_op::UpsertGraphProjection{GraphProjectionUpsert{GraphScope{}, "t", GraphRecord{}, 0}})
          .error()
          .display(),
  };
  // The refusals for a bad table name, a wrong vector length and an empty namespace do not start
  // with this prefix, so it tells them apart from a failed connection.
  for (const std::string& error : errors) {
    EXPECT_TRUE(error.starts_with("PostgreSQL operation failed: ")) << error;
    EXPECT_EQ(error.find("namespace"), std::string::npos) << error;
  }
}

// ---- upsert ----

TEST_F(GraphStoreTest, UpsertChecksInOrderBeforeAnyStatement) {
  const std::string other_scope = "PostgreSQL operation failed: graph metadata scope \"namespace\" conflicts with "
                                  "request scope";
  struct Case {
    GraphScope scope;
    GraphRecord record;
    std::uint64_t dim;
    std::string table;
    std::string error;
  };
  // Each case but the last also breaks a later check, so a changed order would give another
  // message. The third has a conflicting namespace, a NaN and one component in place of three, and
  // the conflict is reported. The fourth shows that an upsert looks for non-finite components
  // before it compares lengths; the vector query does these two the other way round.
  const std::vector<Case> cases = {
      {scope(""), record(""), 3, "bad-name", "namespace must not be empty"},
      {scope("n"), record("", R"({"namespace":"x"})"), 3, "bad-name", "graph record id must not be empty"},
      {scope("n"), record("a", R"({"namespace":"x"})", Floats{kNaN}), 3, "bad-name", other_scope},
      {scope("n"), record("a", "{}", Floats{kNaN, 1}), 3, "bad-name", "vector contains a non-finite value"},
      {scope("n"), record("a", "{}", Floats{1, 2}), 3, "bad-name", "vector dimension mismatch: expected 3, got 2"},
      {scope("n"), record("a"), 3, "bad-name", "invalid PostgreSQL schema identifier \"bad-name\""},
  };
  for (const Case& c : cases) {
    auto refused = upsert(c.scope, c.record, c.dim, c.table);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_EQ(refused.error().display(), c.error);
  }
  EXPECT_EQ(rows_in(), 0);
}

// A second upsert of the same id replaces document, embedding and metadata together and keeps only
// the creation time. Nothing of the first record is merged into the second.
TEST_F(GraphStoreTest, UpsertStampsTheScopeAndReplacesTheRowWhole) {
  ASSERT_TRUE(upsert(scope("n", {}, "g"), record("a", "{}", Floats{1, 2, 3}, "doc")).has_value());
  // Scope parts that are present are stamped into the metadata; the absent workspace leaves no
  // key.
  EXPECT_EQ(JsonValue(object_of(metadata_text("a"))), JsonValue(object_of(R"({"namespace":"n","graph_space":"g"})")));
  // Both times are joined into one text, so that its start can later be compared with created_at
  // and its end with updated_at.
  const std::string created = std::string(*admin().query_one("SELECT created_at::TEXT || '|' || updated_at::TEXT FROM " +
                                                             table("vtm_nodes"))->row(0).text(0));
  // The pause puts the second write at a later timestamp; with equal times the check on updated_at
  // could not tell an update from none.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Without document and embedding: both become NULL; dimension 0 is fine
  // without an embedding.
  ASSERT_TRUE(upsert(scope("n", {}, "g"), record("a", R"({"k":1.0,"q":"it's"})"), 0).has_value());
  auto rows = admin().query_one("SELECT document IS NULL, embedding IS NULL, created_at::TEXT, updated_at::TEXT, "
                                "metadata -> 'k' = '1.0'::jsonb, metadata ->> 'q' FROM " + table("vtm_nodes"));
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(*rows->row(0).boolean(0));
  EXPECT_TRUE(*rows->row(0).boolean(1));
  // The creation time is unchanged, and below it the update time has moved on.
  EXPECT_TRUE(created.starts_with(std::string(*rows->row(0).text(2)) + "|"));
  EXPECT_FALSE(created.ends_with(std::string(*rows->row(0).text(3))));
  // JSONB treats 1 and 1.0 as equal but keeps the digits after the point in its text, so only the
  // text shows that 1.0 was not shortened to 1.
  EXPECT_NE(metadata_text("a").find("\"k\": 1.0"), std::string::npos) << metadata_text("a");
  EXPECT_EQ(*rows->row(0).text(5), "it's");
  // The row was updated in place, not added a second time.
  EXPECT_EQ(rows_in(), 1);
}

// Follows rows through upserts from other scopes: a scope that does not match the stored keys is
// refused, and one that does match stamps the row with its own keys.
TEST_F(GraphStoreTest, AnIdBelongsToOneScope) {
  // Inserted through admin() because an upsert would stamp scope keys, and this row must have
  // none.
  must(admin(), "INSERT INTO " + table("vtm_nodes") + " (id, metadata) VALUES ('bare', '{}')");
  const std::string kOther = "PostgreSQL operation failed: graph record id belongs to a different scope";
  EXPECT_EQ(upsert(scope("n"), record("bare")).error().display(), kOther);
  // With a workspace even the namespace "default" does not count as the legacy scope, so the bare
  // row is refused.
  EXPECT_EQ(upsert(scope("default", "w"), record("bare")).error().display(), kOther);
  // The legacy default scope takes the bare row over and stamps it.
  ASSERT_TRUE(upsert(scope("default"), record("bare", R"({"x":1})")).has_value());
  EXPECT_EQ(JsonValue(object_of(metadata_text("bare"))), JsonValue(object_of(R"({"x":1,"namespace":"default"})")));

  // Stored with a namespace and no workspace; the refusal of workspace w further down depends on
  // that.
  ASSERT_TRUE(upsert(scope("a"), record("r")).has_value());
  EXPECT_EQ(upsert(scope("b"), record("r")).error().display(), kOther);
  // A scope without a workspace accepts a row of any workspace of its
  // namespace, and the row then loses its workspace id.
  ASSERT_TRUE(upsert(scope("a", "w"), record("rw")).has_value());
  // The row carries workspace w, so v does not match it.
  EXPECT_EQ(upsert(scope("a", "v"), record("rw")).error().display(), kOther);
  // The rule is not symmetric: a scope with a workspace does not accept a row that has none, while
  // a scope without one accepts a row that has one.
  EXPECT_EQ(upsert(scope("a", "w"), record("r")).error().display(), kOther);
  ASSERT_TRUE(upsert(scope("a"), record("rw")).has_value());
  EXPECT_EQ(JsonValue(object_of(metadata_text("rw"))), JsonValue(object_of(R"({"namespace":"a"})")));
}

// Two transactions insert the same new id under different scopes, and the second must not
// overwrite what the first commits. A check made only before the insert would miss this, because
// no committed row exists at that moment.
TEST_F(GraphStoreTest, TwoTransactionsWritingOneNewIdUnderTwoScopes) {
  // Atomic because one thread sets it while the other polls it.
  std::atomic<bool> first_wrote{false};
  std::thread first([&] {
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      auto written = uow.run(store_op::UpsertGraphProjection{GraphProjectionUpsert{scope("a"), "vtm_nodes", record("x"), 3}});
      // Set after the write but before the commit, so the second upsert starts while the row is
      // still invisible to it. It is set even when the write failed, so the polling loop ends in
      // either case.
      first_wrote = true;
      // Keeps the transaction open long enough for the second upsert to reach the key and wait
      // there.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      return written;
    });
    EXPECT_TRUE(done.has_value());
  });
  while (!first_wrote) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sees no row at its locking read, waits at the key, then meets the
  // committed row of scope a.
  auto second = upsert(scope("b"), record("x"));
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  first.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "PostgreSQL operation failed: graph record id belongs to a different scope");
  // The row keeps the scope of the transaction that committed first.
  EXPECT_EQ(JsonValue(object_of(metadata_text("x"))), JsonValue(object_of(R"({"namespace":"a"})")));
}

// An upsert inside a unit of work does not commit by itself; the result of the surrounding
// transaction decides whether the row stays.
TEST_F(GraphStoreTest, TheUnitOfWorkFormLeavesItsWriteToTheCaller) {
  auto undone = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    auto written = uow.run(store_op::UpsertGraphProjection{GraphProjectionUpsert{scope("n"), "vtm_nodes", record("a"), 3}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // a result.
    EXPECT_TRUE(written.has_value());
    // Reads see committed rows only.
    EXPECT_TRUE(read(scope("n"))->empty());
    // Returning an error makes run_transaction roll back, although the write itself succeeded.
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"undo"}));
  });
  EXPECT_FALSE(undone.has_value());
  EXPECT_EQ(rows_in(), 0);
}

// ---- reads ----

TEST_F(GraphStoreTest, ReadsByScopeIdsAndLimit) {
  // b is stored before a, so a result in id order cannot be mistaken for one in insertion order.
  // The rows differ in workspace, in kind (3, 3.0, 4) and in the null under z, so that the cases
  // below can select by each of these.
  ASSERT_TRUE(upsert(scope("team", "w1"), record("b", R"({"kind":3,"color":"red"})")).has_value());
  ASSERT_TRUE(upsert(scope("team", "w1"), record("a", R"({"kind":3.0,"color":"red","z":null})")).has_value());
  ASSERT_TRUE(upsert(scope("team", "w2"), record("c", R"({"kind":3,"color":"red"})")).has_value());
  ASSERT_TRUE(upsert(scope("team", "w1"), record("d", R"({"kind":4,"color":"red"})")).has_value());

  // The worked example: filter kind 3 and color red, ids b then a.
  EXPECT_EQ(ids_of(*read(scope("team", "w1"), filter_of(R"({"kind":3,"color":"red"})"),
                         std::vector<std::string>{"b", "a"}, 10)),
            (std::vector<std::string>{"a", "b"}));
  struct Case {
    GraphScope scope;
    std::string filter;
    std::optional<std::vector<std::string>> ids;
    std::uint64_t limit;
    std::vector<std::string> ids_read;
  };
  // The limit 0 gives no rows, and the largest 64-bit value, which BIGINT cannot hold, works as no
  // limit. An id listed twice yields its row once, and the unknown zz is ignored. The filter on
  // namespace "other" is added to the scope's own condition, so it matches nothing and cannot lead
  // out of the scope.
  const std::vector<Case> cases = {
      {scope("team"), "{}", {}, 100, {"a", "b", "c", "d"}},
      {scope("team", "w2"), "{}", {}, 100, {"c"}},
      {scope("team"), "{}", {}, 0, {}},
      {scope("team"), "{}", {}, std::numeric_limits<std::uint64_t>::max(), {"a", "b", "c", "d"}},
      {scope("team"), "{}", std::vector<std::string>{}, 100, {}},
      {scope("team"), "{}", std::vector<std::string>{"d", "a", "d", "zz"}, 100, {"a", "d"}},
      {scope("team"), R"({"z":null})", {}, 100, {"a"}},  // null matches null, not a missing key
      {scope("team"), R"({"kind":3})", {}, 100, {"a", "b", "c"}},  // 3 matches 3.0
      {scope("team"), R"({"namespace":"other"})", {}, 100, {}},
      {scope("nobody"), "{}", {}, 100, {}},
  };
  for (const Case& c : cases) {
    auto records = read(c.scope, filter_of(c.filter), c.ids, c.limit);
    ASSERT_TRUE(records.has_value()) << c.filter << ": " << records.error().display();
    EXPECT_EQ(ids_of(*records), c.ids_read) << c.scope.namespace_name << " " << c.filter << " " << c.limit;
  }
  // Checks after the connection: table, then namespace, even for no ids.
  EXPECT_EQ(read(scope(""), {}, std::vector<std::string>{}, 1, "bad-name").error().display(),
            "invalid PostgreSQL schema identifier \"bad-name\"");
  // The default table name is valid, so the namespace check is reached; the empty id list does not
  // skip it.
  EXPECT_EQ(read(scope(""), {}, std::vector<std::string>{}).error().display(), "namespace must not be empty");
}

// Checks a full round trip: the components return as the same floats, absent parts return as
// absent, and the metadata returns with the stamped namespace.
TEST_F(GraphStoreTest, ReadsGiveTheStoredRecord) {
  // 0.1f has no exact binary form and 3e-9f is very small, so equality later on requires that the
  // text forms carry enough digits in both directions.
  ASSERT_TRUE(upsert(scope("n"), record("a", R"({"zz":1,"b":{"y":1,"x":[1,"two"]}})", Floats{0.1f, -0.0f, 3e-9f},
                                         "a document"))
                  .has_value());
  ASSERT_TRUE(upsert(scope("n"), record("b")).has_value());
  // The filter's b is a metadata key, not the record of that id. Its nested keys are in another
  // order than in the stored object, and it still matches, because JSONB objects compare without
  // regard to key order.
  auto records = read(scope("n"), filter_of(R"({"b":{"x":[1,"two"],"y":1}})"));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  const GraphRecord& a = (*records)[0];
  EXPECT_EQ(a.document, "a document");
  EXPECT_EQ(a.embedding, (Floats{0.1f, -0.0f, 3e-9f}));
  // The server's JSONB order: shorter keys first.
  std::vector<std::string> keys;
  for (const JsonMember& m : a.metadata) keys.push_back(m.key);
  // The record was written with zz before b; the lengths 1, 2 and 9 give this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "zz", "namespace"}));
  // The record stored without embedding and document must come back with both absent, not with an
  // empty vector or text.
  auto b = read(scope("n"), {}, std::vector<std::string>{"b"});
  ASSERT_EQ(b->size(), 1u);
  EXPECT_FALSE((*b)[0].embedding.has_value());
  EXPECT_FALSE((*b)[0].document.has_value());
}

// Rows without scope keys belong to the namespace "default" without a workspace, for reads and
// vector queries alike.
TEST_F(GraphStoreTest, TheLegacyDefaultScopeReadsRowsWithoutScopeKeys) {
  // Only the first of the three rows has neither key: ws has a workspace, other has a namespace.
  // All three have the same vector as the query below, at distance 0, so a row let in wrongly
  // would appear among the first.
  must(admin(), "INSERT INTO " + table("vtm_nodes") +
                    " (id, metadata, embedding) VALUES ('bare', '{}', '[1,0,0]'), ('ws', '{\"workspace_id\":\"w\"}', "
                    "'[1,0,0]'), ('other', '{\"namespace\":\"other\"}', '[1,0,0]')");
  ASSERT_TRUE(upsert(scope("default"), record("own", "{}", Floats{0, 1, 0})).has_value());
  EXPECT_EQ(ids_of(*read(scope("default"))), (std::vector<std::string>{"bare", "own"}));
  // With a workspace the legacy rule does not apply, and the row "own" has no workspace either, so
  // nothing is left.
  EXPECT_TRUE(read(scope("default", "w1"))->empty());
  EXPECT_EQ(ids_of(*nearest(scope("default"), Floats{1, 0, 0}, DistanceMetric::L2)),
            (std::vector<std::string>{"bare", "own"}));
}

// Metadata that is valid JSONB but not an object cannot become a record. Such a row fails the
// operations that fetch it and does not disturb the others.
TEST_F(GraphStoreTest, StoredRowsThatCannotBeRead) {
  must(admin(), "INSERT INTO " + table("vtm_nodes") + " (id, metadata) VALUES ('arr', '[1]')");
  // An array has none of the scope keys: the legacy default scope reads it,
  // and the row fails the read; so does the upsert's locking read.
  auto refused = read(scope("default"), {}, {}, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("event payload is not valid JSON: ")) << refused.error().display();
  // The scope n asks for its namespace key, which an array lacks, so the row is never fetched and
  // there is no error.
  EXPECT_TRUE(read(scope("n"))->empty());
  // The upsert finds the existing row by its id whatever its scope, so it meets the array even
  // from scope n.
  auto upserted = upsert(scope("n"), record("arr"));
  ASSERT_FALSE(upserted.has_value());
  EXPECT_TRUE(upserted.error().display().starts_with("event payload is not valid JSON: ")) << upserted.error().display();
}

// ---- vector query ----

TEST_F(GraphStoreTest, NearestByThreeMetrics) {
  // Three unit vectors, one longer vector and one record without a vector. The record "far" has
  // the same vector as x but another scope; if it were let in, it would sort before x by id.
  ASSERT_TRUE(upsert(scope("team"), record("x", "{}", Floats{1, 0, 0})).has_value());
  ASSERT_TRUE(upsert(scope("team"), record("b", "{}", Floats{0, 1, 0})).has_value());
  ASSERT_TRUE(upsert(scope("team"), record("a", "{}", Floats{0, 0, 1})).has_value());
  ASSERT_TRUE(upsert(scope("team"), record("big", R"({"k":1})", Floats{2, 2, 0})).has_value());
  ASSERT_TRUE(upsert(scope("team"), record("none")).has_value());
  ASSERT_TRUE(upsert(scope("else"), record("far", "{}", Floats{1, 0, 0})).has_value());

  auto l2 = nearest(scope("team"), Floats{1, 0.5f, 0}, DistanceMetric::L2, 5);
  ASSERT_TRUE(l2.has_value()) << l2.error().display();
  // From (1, 0.5, 0) the distances are 0.5 to x, about 1.118 to b, 1.5 to a and about 1.803 to
  // big.
  EXPECT_EQ(ids_of(*l2), (std::vector<std::string>{"x", "b", "a", "big"}));  // "none" has no embedding
  EXPECT_DOUBLE_EQ((*l2)[0].distance, 0.5);
  EXPECT_DOUBLE_EQ((*l2)[1].distance, std::sqrt(1.25));
  EXPECT_EQ((*l2)[0].record.embedding, (Floats{1, 0, 0}));  // the stored vector, not the query

  // Equal distances come in id order; ip puts the largest product first.
  auto cosine = nearest(scope("team"), Floats{0, 1, 1}, DistanceMetric::Cosine, 2);
  // a and b both lie at about 0.293 from (0, 1, 1), so the id decides. The limit of 2 cuts off big
  // at 0.5 and x at 1.
  EXPECT_EQ(ids_of(*cosine), (std::vector<std::string>{"a", "b"}));
  auto ip = nearest(scope("team"), Floats{1, 1, 0}, DistanceMetric::Ip);
  // The products with (1, 1, 0) are 4 for big, 1 for b and x, and 0 for a. The server returns them
  // negated, hence the -4 below.
  EXPECT_EQ(ids_of(*ip), (std::vector<std::string>{"big", "b", "x", "a"}));
  EXPECT_DOUBLE_EQ((*ip)[0].distance, -4.0);
  EXPECT_TRUE(nearest(scope("team"), Floats{1, 1, 0}, DistanceMetric::Ip, 0)->empty());
  // The metadata filter applies before the ranking, so only the record with k remains although the
  // limit is 10.
  EXPECT_EQ(ids_of(*nearest(scope("team"), Floats{1, 1, 0}, DistanceMetric::Ip, 10, filter_of(R"({"k":1})"))),
            (std::vector<std::string>{"big"}));
  // A zero query vector is not refused; cosine has no distance for it.
  auto zero = nearest(scope("team"), Floats{0, 0, 0}, DistanceMetric::Cosine);
  ASSERT_TRUE(zero.has_value()) << zero.error().display();
  // Cosine divides by the lengths of both vectors, and the zero length of the query leaves 0/0.
  EXPECT_TRUE(std::isnan((*zero)[0].distance));

  // The check on the components does not depend on the metric, so each metric has to give the same
  // refusal.
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::L2, DistanceMetric::Ip}) {
    EXPECT_EQ(nearest(scope("team"), Floats{1, kInf, 0}, metric).error().display(), "vector contains a non-finite value");
    EXPECT_EQ(nearest(scope("team"), Floats{kNaN, 0, 0}, metric).error().display(), "vector contains a non-finite value");
  }
  // This request breaks four checks at once: the length, the NaN, the table name and the empty
  // namespace. The next two mend the earlier ones step by step, so the three together show the
  // order.
  EXPECT_EQ(nearest(scope(""), Floats{1, 0, kNaN}, DistanceMetric::L2, 1, {}, 4, "bad-name").error().display(),
            "vector dimension mismatch: expected 4, got 3");
  EXPECT_EQ(nearest(scope(""), Floats{1, 0, 0}, DistanceMetric::L2, 1, {}, {}, "bad-name").error().display(),
            "invalid PostgreSQL schema identifier \"bad-name\"");
  EXPECT_EQ(nearest(scope(""), Floats{1, 0, 0}, DistanceMetric::L2).error().display(), "namespace must not be empty");
  // A query of another length than the column: the server refuses it.
  auto shorter = nearest(scope("team"), Floats{1, 0}, DistanceMetric::L2);
  ASSERT_FALSE(shorter.has_value());
  // The stated dimension defaults to the query's own length, 2, so our check passes and the server
  // compares it with the column's 3.
  EXPECT_TRUE(shorter.error().display().starts_with("PostgreSQL operation failed: ")) << shorter.error().display();
}

// ---- values travel as parameters ----

TEST_F(GraphStoreTest, TextsAreStoredAndMatchedExactlyWithoutStandardConformingStrings) {
  // With this setting off, a backslash inside an ordinary SQL literal is an escape character. A
  // value pasted into the statement text would arrive changed, while a parameter is not affected.
  // Both stores use the same schema and therefore the same rows.
  auto old_style = PostgresStore::from_dsn(dsn_ + " options='-c standard_conforming_strings=off'", schema_);
  ASSERT_TRUE(old_style.has_value()) << old_style.error().display();
  {
    // The connection is held only within this block, so it is released before the store's own
    // operations run.
    auto conn = old_style->client();
    ASSERT_TRUE(conn.has_value());
    // Confirms that the option reached the session; otherwise the rest would pass without testing
    // anything new.
    auto setting = (*conn)->query_one("SHOW standard_conforming_strings");
    ASSERT_TRUE(setting.has_value());
    EXPECT_EQ(*setting->row(0).text(0), "off");
  }
  const std::string tricky = R"({"q":"O'Brien \\ said \"hi\" \u00e9 \\u0041 ''","n":"a\\'b"})";
  // Quotes and backslashes are also placed in the scope, because its parts are both stored in the
  // metadata and compared in each read.
  const GraphScope odd = scope("it's \\ \"n\"", "w'\\", "\u00e9");
  ASSERT_TRUE(upsert_on(*old_style, odd, record("id'\\", tricky, Floats{1, 0, 0}, "doc ' \\ \"")).has_value());
  // The whole object serves as the filter, so the server must find both odd values equal to the
  // stored ones, not only return them.
  auto found = read_on(*old_style, odd, filter_of(tricky), std::vector<std::string>{"id'\\"});
  ASSERT_TRUE(found.has_value()) << found.error().display();
  ASSERT_EQ(found->size(), 1u);
  const GraphRecord& r = (*found)[0];
  EXPECT_EQ(r.id, "id'\\");
  EXPECT_EQ(r.document, "doc ' \\ \"");
  // The expected bytes c3 a9 are the accented letter in UTF-8, and the text u0041 is still there
  // after its backslash.
  EXPECT_EQ(*r.metadata.find("q"), JsonValue("O'Brien \\ said \"hi\" \xc3\xa9 \\u0041 ''"));
  EXPECT_EQ(*r.metadata.find("n"), JsonValue("a\\'b"));
  EXPECT_EQ(*r.metadata.find("workspace_id"), JsonValue("w'\\"));
  // And through the ordinary session.
  EXPECT_EQ(read(odd, filter_of(tricky))->size(), 1u);
}

}  // namespace graph_store_test
}  // namespace marnivole
