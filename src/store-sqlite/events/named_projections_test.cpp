#include "store-sqlite/events/named_projections.h"

#include <gtest/gtest.h>

#include "json/json_reader.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace sqlite_projections_test {

JsonObject object_of(std::string_view text) { return parse_json(text).value().as_object(); }

NamedProjectionWrite write_of(std::string_view payload, std::int64_t a = 1, std::int64_t m = 1) {
  return NamedProjectionWrite{object_of(payload), a, m, 1, "ready"};
}

NamedProjectionCas cas(std::string ns, std::string key, std::optional<std::int64_t> a, std::optional<std::int64_t> m,
                       std::int64_t new_seq = 2) {
  return NamedProjectionCas{std::move(ns), std::move(key), a, m, write_of(R"({"v":2})", new_seq, new_seq)};
}

struct ProjectionTest : testing::StoreFixture {
  std::string stored_payload(const char* table, std::string_view ns, std::string_view key) {
    auto conn = raw();
    auto stmt = conn->prepare(std::string("SELECT payload_json FROM ") + table + " WHERE namespace = ?1 AND key = ?2")
                    .value();
    EXPECT_TRUE(stmt.bind(ns, key));
    EXPECT_TRUE(stmt.step().value());
    return stmt.text(0).value();
  }
  std::optional<NamedProjection> get(std::string ns, std::string key) {
    return store.run(store_op::GetNamedProjection{ns, key}).value();
  }
};

TEST_F(ProjectionTest, ReplaceGetListClear) {
  manual.set_ms(1000);
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "k", write_of(R"({"b":1,"a":{"z":1,"y":2},"é":3})")}));
  EXPECT_EQ(stored_payload("named_projections", "n", "k"), R"({"a":{"z":1,"y":2},"b":1,"\u00e9":3})");
  manual.set_ms(2000);
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "k", write_of(R"({"x":true})", 7, 6)}));
  auto got = get("n", "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (NamedProjection{"n", "k", object_of(R"({"x":true})"), 7, 6, 1, "ready", 2000}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM named_projections"), 1);

  EXPECT_FALSE(get("n", "missing"));
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "B", write_of("{}")}));
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "a", write_of("{}")}));
  std::vector<std::string> keys;
  const auto listed = store.run(store_op::ListNamedProjections{"n"}).value();
  for (const auto& p : listed) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "k"}));
  EXPECT_TRUE(store.run(store_op::ListNamedProjections{"other"}).value().empty());

  ASSERT_TRUE(store.run(store_op::ClearNamedProjection{"n", "missing"}));
  ASSERT_TRUE(store.run(store_op::ClearNamedProjection{"n", "k"}));
  EXPECT_FALSE(get("n", "k"));
  ASSERT_TRUE(store.run(store_op::ClearProjectionNamespace{"n"}));
  ASSERT_TRUE(store.run(store_op::ClearProjectionNamespace{"empty"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM named_projections"), 0);
}

TEST_F(ProjectionTest, StoredPayloadThatIsNotAnObjectFailsReads) {
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "k", write_of("{}")}));
  for (const char* text : {"[1]", "not json"}) {
    auto conn = raw();
    ASSERT_TRUE(conn->execute("UPDATE named_projections SET payload_json = ?1", text));
    auto got = store.run(store_op::GetNamedProjection{"n", "k"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "SQLite operation failed: Query is not read-only");
    EXPECT_FALSE(store.run(store_op::ListNamedProjections{"n"}));
  }
}

TEST_F(ProjectionTest, SingleCompareAndSwap) {
  auto run = [&](NamedProjectionCas item) { return store.run(store_op::CompareAndSwapNamedProjection{item}).value(); };
  EXPECT_TRUE(run(cas("n", "k", std::nullopt, std::nullopt, 1)));   // missing row, no expectations: insert
  EXPECT_FALSE(run(cas("n", "k", std::nullopt, std::nullopt, 5)));  // existing row, no expectations
  EXPECT_EQ(get("n", "k")->last_authoritative_seq, 1);
  EXPECT_FALSE(run(cas("n", "k", 1, 9)));            // one matches, one not
  EXPECT_FALSE(run(cas("n", "k", 1, std::nullopt)));  // one given, even though it matches
  EXPECT_FALSE(run(cas("n", "k", std::nullopt, 1)));
  EXPECT_TRUE(run(cas("n", "k", 1, 1, 2)));
  EXPECT_EQ(get("n", "k")->last_materialized_seq, 2);
  EXPECT_FALSE(run(cas("n", "missing", 1, 1)));
  // The clock is read even for a one-sided item: a clock before 1970 fails.
  manual.set_ms(-5);
  EXPECT_FALSE(store.run(store_op::CompareAndSwapNamedProjection{cas("n", "k", 2, std::nullopt)}));
}

TEST_F(ProjectionTest, MultiKeyCompareAndSwap) {
  auto run = [&](std::vector<NamedProjectionCas> items) {
    return store.run(store_op::CompareAndSwapNamedProjections{std::move(items)});
  };
  EXPECT_TRUE(run({}).value());
  // Sorted: (a, y) is written before (b, x); both inserted.
  manual.set_ms(10);
  ASSERT_TRUE(run({cas("b", "x", std::nullopt, std::nullopt, 1), cas("a", "y", std::nullopt, std::nullopt, 1)}).value());
  EXPECT_TRUE(get("a", "y") && get("b", "x"));

  // An unmet first item answers false before a later duplicate is seen.
  EXPECT_FALSE(run({cas("a", "y", 9, 9), cas("b", "x", 1, 1), cas("b", "x", 1, 1)}).value());
  // All earlier items hold and a pair repeats: the duplicate error, nothing written.
  auto duplicate = run({cas("a", "y", 1, 1), cas("b", "x", 1, 1), cas("b", "x", 1, 1)});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().display(), "transaction aborted: duplicate named projection key");
  EXPECT_EQ(get("a", "y")->last_authoritative_seq, 1);
  // A one-sided item answers false.
  EXPECT_FALSE(run({cas("a", "y", 1, 1), cas("b", "x", 1, std::nullopt)}).value());
  EXPECT_EQ(get("a", "y")->last_authoritative_seq, 1);
  // All hold.
  EXPECT_TRUE(run({cas("b", "x", 1, 1, 3), cas("a", "y", 1, 1, 3)}).value());
  EXPECT_EQ(get("a", "y")->last_authoritative_seq, 3);
  EXPECT_EQ(get("b", "x")->last_authoritative_seq, 3);
}

TEST_F(ProjectionTest, Stage1NodeProjectionsAreIndependent) {
  ASSERT_TRUE(store.run_sqlite(store_op::ReplaceStage1NodeProjection{"n", "k", write_of(R"({"b":1,"a":2})")}));
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "k", write_of(R"({"b":1,"a":2})", 5, 5)}));
  EXPECT_EQ(stored_payload("stage1_node_projections", "n", "k"), stored_payload("named_projections", "n", "k"));
  EXPECT_EQ(store.run_sqlite(store_op::GetStage1NodeProjection{"n", "k"}).value()->last_authoritative_seq, 1);
  EXPECT_EQ(get("n", "k")->last_authoritative_seq, 5);
  ASSERT_TRUE(store.run_sqlite(store_op::ReplaceStage1NodeProjection{"n", "k", write_of("{}", 2, 2)}));
  ASSERT_TRUE(store.run_sqlite(store_op::ReplaceStage1NodeProjection{"n", "B", write_of("{}")}));
  std::vector<std::string> keys;
  const auto listed = store.run_sqlite(store_op::ListStage1NodeProjections{"n"}).value();
  for (const auto& p : listed) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "k"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM stage1_node_projections"), 2);
  ASSERT_TRUE(store.run_sqlite(store_op::ClearStage1NodeProjection{"n", "missing"}));
  ASSERT_TRUE(store.run_sqlite(store_op::ClearStage1NodeProjection{"n", "k"}));
  EXPECT_FALSE(store.run_sqlite(store_op::GetStage1NodeProjection{"n", "k"}).value());
  EXPECT_TRUE(get("n", "k"));
}

}  // namespace sqlite_projections_test
}  // namespace marnivole
