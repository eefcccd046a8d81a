/*
 * Runs projection writes, reads, listings and clears against a store and compares both the rows it
 * returns and the raw payload text in the tables. Operations go through store.run or
 * store.run_sqlite, except the several-row write, which is called directly on a connection from
 * raw(). The clock is manual, so a test sets it before a write whose updated_at_ms it compares.
 */
#include "store-sqlite/events/named_projections.h"

#include <gtest/gtest.h>

#include <vector>

#include "store-sqlite/events/test_support.h"

namespace marnivole {
namespace sqlite_projections_test {

using sqlite_projection_testing::ProjectionTest;
using sqlite_projection_testing::object_of;
using sqlite_projection_testing::write_of;

TEST_F(ProjectionTest, ReplaceGetListClear) {
  manual.set_ms(1000);
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "k", write_of(R"({"b":1,"a":{"z":1,"y":2},"é":3})")}));
  EXPECT_EQ(stored_payload("named_projections", "n", "k"), R"({"a":{"z":1,"y":2},"b":1,"\u00e9":3})");
  manual.set_ms(2000);
  // The second write to the same pair replaces the whole row: no key of the old payload survives,
  // the sequences become 7 and 6, the time becomes 2000, and the count stays 1.
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "k", write_of(R"({"x":true})", 7, 6)}));
  auto got = get("n", "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (NamedProjection{"n", "k", object_of(R"({"x":true})"), 7, 6, 1, "ready", 2000}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM named_projections"), 1);

  EXPECT_FALSE(get("n", "missing"));
  // The keys go in as k, B, a but are listed as B, a, k, because byte order puts uppercase B
  // (0x42) before lowercase a (0x61).
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "B", write_of("{}")}));
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "a", write_of("{}")}));
  std::vector<std::string> keys;
  const auto listed = store.run(store_op::ListNamedProjections{"n"}).value();
  for (const auto& p : listed) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "k"}));
  EXPECT_TRUE(store.run(store_op::ListNamedProjections{"other"}).value().empty());

  // Clearing a key or a namespace that has no rows succeeds and is not reported as an error.
  ASSERT_TRUE(store.run(store_op::ClearNamedProjection{"n", "missing"}));
  ASSERT_TRUE(store.run(store_op::ClearNamedProjection{"n", "k"}));
  EXPECT_FALSE(get("n", "k"));
  ASSERT_TRUE(store.run(store_op::ClearProjectionNamespace{"n"}));
  ASSERT_TRUE(store.run(store_op::ClearProjectionNamespace{"empty"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM named_projections"), 0);
}

// Several writes in one statement store what each would store on its own:
// a new row or a replaced one, the same payload text, one clock reading.
TEST_F(ProjectionTest, SeveralWritesInOneStatement) {
  manual.set_ms(1000);
  // This row starts with sequences 9 and 9, so the later write of 7 and 6 shows that a replace may
  // lower them.
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "k", write_of(R"({"old":1})", 9, 9)}));
  manual.set_ms(4000);
  // The items cover a replaced row, a new row, and the same key in another namespace with its own
  // schema version and status.
  const std::vector<KeyedProjectionWrite> writes = {
      {"n", "k", write_of(R"({"b":1,"a":{"z":1,"y":2},"é":3})", 7, 6)},
      {"n", "new", write_of("{}", 2, 2)},
      {"m", "k", NamedProjectionWrite{object_of(R"({"z":[1]})"), 3, 1, 5, "building"}},
  };
  auto conn = raw();
  ASSERT_TRUE(replace_named_projections(*conn, manual.clock(), writes));
  // An empty list succeeds and leaves the rows just written as they are.
  ASSERT_TRUE(replace_named_projections(*conn, manual.clock(), {}));
  EXPECT_EQ(stored_payload("named_projections", "n", "k"), R"({"a":{"z":1,"y":2},"b":1,"\u00e9":3})");
  for (const KeyedProjectionWrite& w : writes) {
    EXPECT_EQ(get(w.namespace_name, w.key),
              (NamedProjection{w.namespace_name, w.key, w.write.payload, w.write.last_authoritative_seq,
                               w.write.last_materialized_seq, w.write.projection_schema_version,
                               w.write.materialization_status, 4000}))
        << w.namespace_name << "/" << w.key;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM named_projections"), 3);
}

TEST_F(ProjectionTest, Stage1NodeProjectionsAreIndependent) {
  // Both tables get the same namespace and key; the differing sequences, 1 here and 5 in the named
  // table, tell which table a read came from.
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
  // The named row survives the clear of the stage-1 row with the same pair.
  EXPECT_TRUE(get("n", "k"));
}

}  // namespace sqlite_projections_test
}  // namespace marnivole
