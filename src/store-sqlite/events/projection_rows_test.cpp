/*
 * Checks that a stored payload which is not a JSON object makes both the single read and the
 * listing fail.
 */
#include "store-sqlite/events/projection_rows.h"

#include <gtest/gtest.h>

#include "store-sqlite/events/test_support.h"

namespace marnivole {
namespace sqlite_projection_rows_test {

using sqlite_projection_testing::ProjectionTest;
using sqlite_projection_testing::write_of;

TEST_F(ProjectionTest, StoredPayloadThatIsNotAnObjectFailsReads) {
  ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"n", "k", write_of("{}")}));
  for (const char* text : {"[1]", "not json"}) {
    auto conn = raw();
    // The text is planted with plain SQL because a projection write takes a JsonObject and could
    // not store it. Without a WHERE clause the update reaches the one row there is.
    ASSERT_TRUE(conn->execute("UPDATE named_projections SET payload_json = ?1", text));
    auto got = store.run(store_op::GetNamedProjection{"n", "k"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "SQLite operation failed: Query is not read-only");
    // One unreadable row fails the whole listing; it is not skipped.
    EXPECT_FALSE(store.run(store_op::ListNamedProjections{"n"}));
  }
}

}  // namespace sqlite_projection_rows_test
}  // namespace marnivole
