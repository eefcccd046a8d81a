/*
 * Draws 64 UUIDs and checks their fixed bits, in the bytes and in the hyphenated text, and that
 * none repeats.
 */
#include "contracts/random_uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace marnivole {
namespace random_uuid_test {

TEST(RandomUuidTest, VersionAndVariantBitsAndNoRepeats) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = uuid_v4();
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] >> 6, 2);
    const std::string text = uuid_hyphenated(id);
    // In the 8-4-4-4-12 form, index 14 opens the third group (byte 6) and index 19 the fourth
    // (byte 8).
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace random_uuid_test
}  // namespace marnivole
