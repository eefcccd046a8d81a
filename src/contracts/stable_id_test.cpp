/*
 * Pins stable ids to fixed UUIDs and checks that string parts, JSON values, JSON text and a direct
 * hash of the canonical list all lead to the same id.
 */
#include "contracts/stable_id.h"

#include <gtest/gtest.h>

namespace marnivole {
namespace stable_id_test {

TEST(StableIdTest, NamespaceIsDerivedFromItsName) {
  EXPECT_EQ(uuid_v5(kUrlNamespace, "vantelmoor"), kStableIdNamespace);
  EXPECT_EQ(uuid_hyphenated(kStableIdNamespace), "35d1c584-1c07-54a2-83d7-057b617123ac");
  EXPECT_EQ(uuid_simple(kStableIdNamespace), "35d1c5841c0754a283d7057b617123ac");
}

TEST(StableIdTest, KindAndPartsHashTheirCanonicalList) {
  const std::string_view parts[] = {"run-1", "step-a"};
  const Uuid id = stable_id("token", parts);
  EXPECT_EQ(uuid_hyphenated(id), "69bb26b3-7362-585d-9a66-a044a0c248c5");
  EXPECT_EQ(id, uuid_v5(kStableIdNamespace, R"(["token","run-1","step-a"])"));
  // Parsing drops the extra spaces, so the hashed text is the compact list again.
  EXPECT_EQ(stable_id_from_json(R"( [ "token", "run-1" , "step-a" ] )").value(), id);
  const JsonValue values[] = {JsonValue("token"), JsonValue("run-1"), JsonValue("step-a")};
  EXPECT_EQ(stable_id_values(values), id);
  // With no parts the hashed text is ["run"], without a trailing comma.
  EXPECT_EQ(uuid_hyphenated(stable_id("run", {})), "bdb5cb84-0f23-53c0-a89d-a16562663aec");
}

}  // namespace stable_id_test
}  // namespace marnivole
