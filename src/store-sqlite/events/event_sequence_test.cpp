/*
 * Checks that allocation starts at 1 for a new namespace, counts separately in each one, and
 * treats the empty text as a namespace of its own rather than an error.
 */
#include "store-sqlite/events/event_sequence.h"

#include <gtest/gtest.h>

#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace sqlite_event_sequence_test {

using SequenceTest = testing::StoreFixture;

TEST_F(SequenceTest, AllocEventSeqPerNamespace) {
  EXPECT_EQ(store.run(store_op::AllocEventSeq{.namespace_name = "default"}).value(), 1);
  EXPECT_EQ(store.run(store_op::AllocEventSeq{.namespace_name = "n"}).value(), 1);
  EXPECT_EQ(store.run(store_op::AllocEventSeq{.namespace_name = "n"}).value(), 2);
  EXPECT_EQ(store.run(store_op::AllocEventSeq{.namespace_name = ""}).value(), 1);
}

}  // namespace sqlite_event_sequence_test
}  // namespace marnivole
