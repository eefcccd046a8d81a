/*
 * Exercises the projection without a store: small events are folded and the resulting states,
 * keys, texts and digests are compared with exact strings. Tables cover the accepted and refused
 * forms of events and stored payloads. The remaining tests follow a projection over several steps,
 * including a trip through its payload and a fold on top of a payload that was read back.
 */
#include "store/entity_projection.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"
#include "json/json_testing.h"
#include "json/json_writer.h"
#include "contracts/sha_digest.h"

namespace marnivole {
namespace entity_projection_test {

using testing::json;

// The number serves twice, as seq and in the event id, so event(7, ...) carries "ev7". The
// defaults name the entity whose key is ["doc","e1"]. The payload is JSON text and is parsed here,
// and the initialisers follow the field order of the struct, which puts seq last.
EntityEventEnvelope event(std::int64_t seq, std::string op, std::string payload, std::string id = "e1",
                          std::string kind = "doc") {
  return EntityEventEnvelope{"ns", "ev" + std::to_string(seq), std::move(kind), std::move(id), std::move(op),
                             json(payload), seq};
}

// Adds the lead that an InvalidEntityEventPayload puts before its detail, so the tables can hold
// the detail alone.
std::string detail_error(std::string detail) { return "invalid entity event payload: " + detail; }

// Fixes the exact text of an empty projection, and with it the digest, then checks that the
// directly written text agrees with serialising payload().
TEST(EntityProjectionTest, EmptyProjection) {
  const EntityProjection empty;
  const std::string text = R"({"entities":{},"last_seq":0,"reducer":"entity_event_v1","version":1})";
  EXPECT_EQ(empty.canonical_payload(), text);
  EXPECT_EQ(text.size(), 68u);
  EXPECT_EQ(empty.digest(), sha256_hex(text));
  EXPECT_EQ(canonical_json(JsonValue(empty.payload()), true), text);
}

// Every case folds one event with seq 1 into a fresh projection, so an outcome never depends on
// the row before it.
TEST(EntityProjectionTest, FoldOperations) {
  struct Case {
    std::string op;
    std::string payload;
    std::string state;  // canonical state, or the error's display text
    bool ok;
  };
  // The rows cover the order in which the entity is looked up, with "entity" winning over
  // "replacement" when both are present, and show that a tombstone ignores its payload, be it
  // null, an array or an object. The " upsert" row shows that blanks around an operation are not
  // trimmed, and the error rows that the operation is quoted as given, not upper-cased.
  const Case cases[] = {
      {"upsert", R"({"id":"e1","v":1})", R"({"deleted":false,"entity":{"id":"e1","v":1},"entity_id":"e1","entity_kind":"doc","event_id":"ev1","op":"UPSERT","seq":1})", true},
      {"Upsert", R"({"id":"e1"})", R"({"deleted":false,"entity":{"id":"e1"},"entity_id":"e1","entity_kind":"doc","event_id":"ev1","op":"UPSERT","seq":1})", true},
      {"ADD", R"({"entity":{"id":"e1"}})", R"({"deleted":false,"entity":{"id":"e1"},"entity_id":"e1","entity_kind":"doc","event_id":"ev1","op":"ADD","seq":1})", true},
      {"replace", R"({"replacement":{"id":"e1","r":true}})", R"({"deleted":false,"entity":{"id":"e1","r":true},"entity_id":"e1","entity_kind":"doc","event_id":"ev1","op":"REPLACE","seq":1})", true},
      {"upsert", R"({"entity":{"id":"e1","w":"entity"},"replacement":{"id":"e1","w":"replacement"}})", R"({"deleted":false,"entity":{"id":"e1","w":"entity"},"entity_id":"e1","entity_kind":"doc","event_id":"ev1","op":"UPSERT","seq":1})", true},
      {"delete", "null", R"({"deleted":true,"entity_id":"e1","entity_kind":"doc","event_id":"ev1","op":"DELETE","seq":1})", true},
      {"remove", "[1]", R"({"deleted":true,"entity_id":"e1","entity_kind":"doc","event_id":"ev1","op":"REMOVE","seq":1})", true},
      {"Tombstone", "{}", R"({"deleted":true,"entity_id":"e1","entity_kind":"doc","event_id":"ev1","op":"TOMBSTONE","seq":1})", true},
      {"insert", "{}", "unsupported entity event operation \"insert\"", false},
      {" upsert", "{}", "unsupported entity event operation \" upsert\"", false},
      {"", "{}", "unsupported entity event operation \"\"", false},
      {"upsert", "[]", detail_error("ADD/REPLACE payload must be JSON object"), false},
      {"upsert", R"({"entity":null,"replacement":{"id":"e1"}})", detail_error("ADD/REPLACE payload entity must be JSON object"), false},
      {"upsert", R"({"entity":{}})", detail_error("ADD/REPLACE payload entity id must be string"), false},
      {"upsert", R"({"id":5})", detail_error("ADD/REPLACE payload entity id must be string"), false},
      {"upsert", R"({"id":"6"})", detail_error(R"(ADD/REPLACE payload id "6" conflicts with entity_id "e1")"), false},
      {"upsert", R"({"id":"a\"b\n"})", detail_error(R"(ADD/REPLACE payload id "a\"b\n" conflicts with entity_id "e1")"), false},
  };
  for (const Case& c : cases) {
    EntityProjection projection;
    auto folded = projection.fold(event(1, c.op, c.payload));
    // Must stop the test on a mismatch, because the branches below read either the stored entry or
    // error(), and each exists in only one of the outcomes.
    ASSERT_EQ(folded.has_value(), c.ok) << c.op << " " << c.payload;
    if (c.ok) {
      ASSERT_EQ(projection.entities.size(), 1u);
      EXPECT_EQ(projection.entities.begin()->first, R"(["doc","e1"])");
      EXPECT_EQ(canonical_json(projection.entities.begin()->second, false), c.state);
      EXPECT_EQ(projection.last_seq, 1);
    } else {
      EXPECT_EQ(folded.error().display(), c.state);
      EXPECT_EQ(projection, EntityProjection{});  // unchanged
    }
  }
}

// The event offered is wrong in three ways, by its number, its operation and its payload, so the
// message shows which check ran first.
TEST(EntityProjectionTest, SequenceMustRiseBeforeAnythingIsLookedAt) {
  EntityProjection projection;
  ASSERT_TRUE(projection.fold(event(1, "upsert", R"({"id":"e1"})")).has_value());
  const EntityProjection before = projection;
  // With last_seq at 1, these are an equal, a lower and a negative number.
  for (std::int64_t seq : {1, 0, -4}) {
    auto folded = projection.fold(event(seq, "bogus", "[]"));
    ASSERT_FALSE(folded.has_value());
    EXPECT_EQ(folded.error().display(), detail_error("event sequence must be strictly increasing"));
    EXPECT_EQ(projection, before);
  }
}

// A delete is accepted for an entity never seen before and leaves a tombstone; a later upsert
// brings the entity to life in the same entry. The numbers go from 2 to 5, since they must rise
// but need not be consecutive.
TEST(EntityProjectionTest, LatestEventDecidesTheState) {
  EntityProjection projection;
  ASSERT_TRUE(projection.fold(event(2, "delete", "null", "x")).has_value());
  EXPECT_TRUE(projection.entities.at(R"(["doc","x"])").find("deleted")->as_bool());
  ASSERT_TRUE(projection.fold(event(5, "upsert", R"({"id":"x"})", "x")).has_value());
  EXPECT_FALSE(projection.entities.at(R"(["doc","x"])").find("deleted")->as_bool());
  EXPECT_EQ(projection.last_seq, 5);
  EXPECT_EQ(projection.entities.size(), 1u);
}

// The two forms differ on purpose: the map key holds the raw UTF-8 bytes, while the canonical text
// holds only ASCII.
TEST(EntityProjectionTest, NonAsciiIdsStayRawInKeysAndEscapedInCanonicalPayload) {
  EntityProjection projection;
  // The payload writes the id as an escape and the event passes it as two bytes; the fold succeeds
  // because they are compared after parsing.
  ASSERT_TRUE(projection.fold(event(1, "upsert", R"({"id":"\u00e9"})", "\xc3\xa9")).has_value());
  EXPECT_EQ(projection.entities.begin()->first, "[\"doc\",\"\xc3\xa9\"]");
  const std::string text = projection.canonical_payload();
  EXPECT_EQ(text.find('\xc3'), std::string::npos);
  // The quotes of the inner key text appear with backslashes, as the key is a JSON string inside a
  // JSON string.
  EXPECT_NE(text.find(R"("[\"doc\",\"\u00e9\"]")"), std::string::npos);
  EXPECT_EQ(text, canonical_json(JsonValue(projection.payload()), true));
  EXPECT_EQ(projection.digest(), sha256_hex(text));
}

TEST(EntityProjectionTest, FromPayloadChecks) {
  // A state with "deleted" false and no "entity" still passes, because only the six required names
  // are looked for.
  const std::string state = R"({"deleted":false,"entity_id":"a","entity_kind":"k","event_id":"e","op":"ADD","seq":1})";
  struct Case {
    std::string payload;
    std::string error;  // empty: accepted
  };
  // The last_seq rows try a negative number, a fraction form, one past the signed 64-bit maximum
  // and a missing member; only the first is accepted. The key rows try three elements, numbers
  // instead of strings, and text after the array. Blanks around a key and an unknown extra member
  // are both accepted.
  const Case cases[] = {
      {R"({"entities":{},"last_seq":-5,"reducer":"entity_event_v1","version":1})", ""},
      {R"({"entities":{},"last_seq":3.0,"reducer":"entity_event_v1","version":1})", "projection payload last_seq must be integer"},
      {R"({"entities":{},"last_seq":9223372036854775808,"reducer":"entity_event_v1","version":1})", "projection payload last_seq must be integer"},
      {R"({"entities":{},"reducer":"entity_event_v1","version":1})", "projection payload last_seq must be integer"},
      {R"({"entities":{},"last_seq":0,"reducer":"entity_event_v1","version":1.0})", "projection payload is not entity_event_v1"},
      {R"({"entities":{},"last_seq":0,"version":1})", "projection payload is not entity_event_v1"},
      {R"({"entities":{},"last_seq":0,"reducer":"entity_event_v2","version":1})", "projection payload is not entity_event_v1"},
      {R"({"entities":[],"last_seq":0,"reducer":"entity_event_v1","version":1})", "projection payload entities must be object"},
      {R"({"entities":{"[\"k\",\"a\",\"b\"]":)" + state + R"(},"last_seq":1,"reducer":"entity_event_v1","version":1})", "projection entity key invalid"},
      {R"({"entities":{"[1,2]":)" + state + R"(},"last_seq":1,"reducer":"entity_event_v1","version":1})", "projection entity key invalid"},
      {R"({"entities":{"[\"k\",\"a\"] x":)" + state + R"(},"last_seq":1,"reducer":"entity_event_v1","version":1})", "projection entity key invalid"},
      {R"({"entities":{"[\"k\",\"a\"]":[]},"last_seq":1,"reducer":"entity_event_v1","version":1})", "projection entity state must be object"},
      {R"({"entities":{"[\"k\",\"a\"]":{"deleted":false,"entity_id":"a","entity_kind":"k","event_id":"e","seq":1}},"last_seq":1,"reducer":"entity_event_v1","version":1})", "projection entity state missing op"},
      {R"({"entities":{"[\"k\",\"a\"]":{}},"last_seq":1,"reducer":"entity_event_v1","version":1})", "projection entity state missing deleted"},
      {R"({"entities":{" [\"k\",\"a\"] ":)" + state + R"(},"last_seq":1,"reducer":"entity_event_v1","version":1,"extra":1})", ""},
      // The same entity twice, once written with blanks and an escape.
      {R"({"entities":{"[\"k\",\"a\"]":)" + state + R"(,"[ \"k\", \"\u0061\" ]":)" + state + R"(},"last_seq":1,"reducer":"entity_event_v1","version":1})", "projection entity key invalid"},
  };
  for (const Case& c : cases) {
    const JsonValue payload = json(c.payload);
    // from_payload takes a pointer, and the parsed value is kept in a local so that it outlives
    // the call.
    auto projection = EntityProjection::from_payload(&payload.as_object());
    if (c.error.empty()) {
      EXPECT_TRUE(projection.has_value()) << c.payload;
    } else {
      ASSERT_FALSE(projection.has_value()) << c.payload;
      EXPECT_EQ(projection.error().display(), detail_error(c.error)) << c.payload;
    }
  }
  // A null pointer means no payload was stored and gives the empty projection, not an error.
  EXPECT_EQ(EntityProjection::from_payload(nullptr).value(), EntityProjection{});
}

// If the key were kept as spelled, the fold would add a second entry for the same entity beside
// the tombstone.
TEST(EntityProjectionTest, FromPayloadStoresCanonicalKeysSoFoldReplacesThem) {
  const JsonValue payload = json(
      R"({"entities":{" [ \"doc\" , \"\u0061\" ] ":{"deleted":true,"entity_id":"a","entity_kind":"doc","event_id":"e","op":"DELETE","seq":1}},)"
      R"("last_seq":1,"reducer":"entity_event_v1","version":1})");
  auto projection = EntityProjection::from_payload(&payload.as_object());
  ASSERT_TRUE(projection.has_value());
  EXPECT_EQ(projection->entities.begin()->first, R"(["doc","a"])");
  ASSERT_TRUE(projection->fold(event(2, "upsert", R"({"id":"a"})", "a")).has_value());
  // Still one entry: the blanks and the escape were gone before the fold looked up ["doc","a"].
  EXPECT_EQ(projection->entities.size(), 1u);
}

// The projection holds a live entity and a tombstone from two kinds, so both shapes of state have
// to survive the trip unchanged, along with last_seq at 7.
TEST(EntityProjectionTest, PayloadRoundTrip) {
  EntityProjection projection;
  ASSERT_TRUE(projection.fold(event(1, "upsert", R"({"id":"b","z":[1,2.5]})", "b")).has_value());
  ASSERT_TRUE(projection.fold(event(2, "upsert", R"({"id":"a"})", "a", "other")).has_value());
  ASSERT_TRUE(projection.fold(event(7, "remove", "null", "b")).has_value());
  const JsonObject payload = projection.payload();
  auto back = EntityProjection::from_payload(&payload);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, projection);
  EXPECT_EQ(back->digest(), projection.digest());
  // The position matters as well as the content: members come out in key order, and among the
  // entities ["doc","b"] precedes ["other","a"], although "b" was changed last.
  EXPECT_EQ(payload.member_at(0).key, "entities");
  EXPECT_EQ(payload.find("entities")->as_object().member_at(0).key, R"(["doc","b"])");
}

TEST(EntityProjectionTest, ValidateStateEntity) {
  // Numbers stand in every member, which pins that the check asks for names and not for types.
  EXPECT_TRUE(EntityProjection::validate_state_entity(
                  R"(["k","a"])", json(R"({"deleted":1,"entity_id":2,"entity_kind":3,"event_id":4,"op":5,"seq":6})"))
                  .has_value());
  // The empty state would be refused too, so the message proves that the key is checked first.
  EXPECT_EQ(EntityProjection::validate_state_entity("[\"k\"]", json("{}")).error().display(),
            detail_error("projection entity key invalid"));
}

}  // namespace entity_projection_test
}  // namespace marnivole
