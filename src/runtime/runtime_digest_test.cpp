#include "runtime/runtime_digest.h"

#include <gtest/gtest.h>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "runtime/worker_result.h"

namespace marnivole {
namespace {

// Expected digests were computed independently with Python's hashlib over
// the canonical texts stated beside them.
TEST(RuntimeDigest, DigestValueHashesTheCanonicalText) {
  auto value = parse_json(R"({"b": 1, "a": "é"})");
  ASSERT_TRUE(value);
  // {"a":"é","b":1}: 16 bytes, the é unescaped.
  EXPECT_EQ(canonical_json(*value, false).size(), 16u);
  EXPECT_EQ(digest_value(*value), "aa58fba8483623bed37c1b02edfccbdd9a53123837c20bfa4cb4049993a2872e");
}

TEST(RuntimeDigest, WorkerEffectDigestCoversAllFourteenKeys) {
  auto effect = worker_effect_from_text(
      R"({"contract_version":1,"effect_id":"e1","state_update":[["u",{"k":"é"}]],)"
      R"("successors":[{"node_id":"b","join_mask":0}]})");
  ASSERT_TRUE(effect.has_value()) << effect.error().to_string();
  const std::string canonical =
      R"({"contract_version":1,"effect_id":"e1","errors":[],"result":null,"resume_payload":null,"route_next":[],)"
      R"("state_schema":{},"state_update":[["u",{"k":"é"}]],"status":"success",)"
      R"("successors":[{"join_mask":0,"node_id":"b"}],"trace_events":[],"update":null,"usage":null,)"
      R"("wait_reason":null})";
  EXPECT_EQ(canonical_json(worker_effect_json_value(*effect), false), canonical);
  EXPECT_EQ(*worker_effect_digest(*effect), "287087b348e1a5c5a638737c1678fc7d026d115be946bd7322902dcbe55e8cd9");

  auto explicit_nulls = worker_effect_from_text(
      R"({"contract_version":1,"effect_id":"e1","state_update":[["u",{"k":"é"}]],)"
      R"("successors":[{"node_id":"b","join_mask":0}],"usage":null,"result":null,"errors":[]})");
  ASSERT_TRUE(explicit_nulls);
  EXPECT_EQ(*worker_effect_digest(*explicit_nulls), *worker_effect_digest(*effect));
}

}  // namespace
}  // namespace marnivole
