/*
 * Feeds random evidence packs, written out as JSON text, to both digest entry points and requires
 * the same digest or the same error from each.
 */
#include "contracts/evidence_digest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace evidence_digest_test {

// The digest of a text (read from its tape) equals the digest of its parsed
// value, for packs with repeated, absent and odd id members.
TEST(EvidenceDigestTest, TextAndValueGiveTheSameDigest) {
  // The fixed seed repeats the same packs on each run with a given standard library.
  std::mt19937_64 rng(11);
  auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  auto id = [&]() -> JsonValue {
    // "node-0001" and "node-0001x" share their first eight bytes, so ordering them needs the whole
    // text; "node-00" is shorter than eight bytes.
    static constexpr const char* kTexts[] = {"node-0001", "node-0001x", "node-00", "", "é-branch", "\x01",
                                             "edge\"7",   "a",          "b\\c",    "\xF0\x9F\x98\x80"};
    switch (below(8)) {
      case 0:
        return JsonValue(below(100));
      case 1:
        return JsonValue(nullptr);
      case 2:
        return JsonValue(below(2) == 0 ? JsonValue(0.5) : JsonValue(JsonArray{JsonValue("x"), JsonValue(1)}));
      default:
        return JsonValue(kTexts[below(std::size(kTexts))]);
    }
  };
  auto ids = [&]() -> JsonValue {
    if (below(6) == 0) return id();  // not an array
    JsonArray items;
    for (std::uint64_t i = below(30); i > 0; --i) items.push_back(id());
    return JsonValue(std::move(items));
  };
  int compared = 0;
  for (int i = 0; i < 2000; ++i) {
    JsonObject pack;
    static constexpr const char* kKeys[] = {"node_ids", "edge_ids", "evidence_pack_hash", "run_id", "scores",
                                            "meta",     "naïve",    "z",                  "node_ids"};
    // Zero to eight members. push_back_unchecked does no duplicate lookup, so a pack can hold
    // "node_ids" several times and the text carries each repeat.
    for (std::uint64_t n = below(9); n > 0; --n) {
      const char* key = kKeys[below(std::size(kKeys))];
      const std::string_view k(key);
      pack.push_back_unchecked(key, k == "node_ids" || k == "edge_ids" ? ids() : id());
    }
    // About one text in twenty is a bare id or id array, to reach the not-an-object error.
    const std::string text = below(20) == 0 ? compact_json(ids()) : compact_json(JsonValue(std::move(pack)));
    auto from_text = evidence_pack_digest_hash_from_str(text);
    auto value = parse_json(text);
    ASSERT_TRUE(value.has_value());
    auto from_value = evidence_pack_digest_hash(*value);
    ASSERT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text) {
      ASSERT_EQ(*from_text, *from_value) << text;
      ++compared;
    } else {
      ASSERT_EQ(from_text.error(), from_value.error()) << text;
    }
  }
  // About 1900 of 2000 rounds should yield digests; the floor keeps matching errors alone from
  // passing the test.
  EXPECT_GT(compared, 1500);
}

}  // namespace evidence_digest_test
}  // namespace marnivole
