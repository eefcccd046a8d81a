/*
 * Pins down the behaviour of JsonValue and JsonObject: which kind a constructor picks, when a
 * checked accessor answers nothing, and how an object keeps member order while looking keys up.
 * The object tests run the same operations on a small and a large object, or on thousands of
 * pseudo-random steps, and compare lookups with what iteration lists. The later tests cover
 * equality, then copies, moves and swaps, including assignment of a child into the value that owns
 * it. The tests share no state, so they can run in any order.
 */
#include "json/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace marnivole {
namespace json_value_test {

// Joins the keys in iteration order with a comma after each, so one key gives "inner," and an
// empty object gives an empty string.
std::string keys_of(const JsonObject& object) {
  std::string out;
  for (const JsonMember& m : object) out += m.key + ",";
  return out;
}

TEST(JsonValueTest, ConstructorsPickKinds) {
  EXPECT_EQ(JsonValue().kind(), JsonKind::kNull);
  EXPECT_EQ(JsonValue(nullptr).kind(), JsonKind::kNull);
  EXPECT_EQ(JsonValue(true).kind(), JsonKind::kBool);
  // The sign of the number picks the kind, not the C++ type: zero and positive integers become
  // kU64 even from a signed type, and only negative ones become kI64.
  EXPECT_EQ(JsonValue(0).kind(), JsonKind::kU64);
  EXPECT_EQ(JsonValue(7).kind(), JsonKind::kU64);
  EXPECT_EQ(JsonValue(-7).kind(), JsonKind::kI64);
  EXPECT_EQ(JsonValue(std::int64_t{5}).kind(), JsonKind::kU64);
  EXPECT_EQ(JsonValue(1.5).kind(), JsonKind::kDouble);
  // JSON has no text for infinity or NaN, so both turn into null at construction.
  EXPECT_EQ(JsonValue(std::numeric_limits<double>::infinity()).kind(), JsonKind::kNull);
  EXPECT_EQ(JsonValue(std::nan("")).kind(), JsonKind::kNull);
  EXPECT_EQ(JsonValue("x").kind(), JsonKind::kString);
  EXPECT_EQ(JsonValue(JsonArray{}).kind(), JsonKind::kArray);
  EXPECT_EQ(JsonValue(JsonObject{}).kind(), JsonKind::kObject);
}

TEST(JsonValueTest, CheckedAccessors) {
  EXPECT_EQ(JsonValue(5).get_i64(), 5);
  EXPECT_EQ(JsonValue(-5).get_i64(), -5);
  // 2^63 is one more than the largest int64, so the accessor answers nullopt instead of wrapping
  // to a negative number.
  EXPECT_EQ(JsonValue(std::uint64_t{1} << 63).get_i64(), std::nullopt);
  EXPECT_EQ(JsonValue(-5).get_u64(), std::nullopt);
  // The conversion goes one way: a double is not read as an integer even when it is whole, while
  // an integer can be read as a double.
  EXPECT_EQ(JsonValue(1.0).get_i64(), std::nullopt);
  EXPECT_EQ(JsonValue(3).get_double(), 3.0);
  EXPECT_EQ(JsonValue("x").get_double(), std::nullopt);
  EXPECT_EQ(JsonValue(true).get_bool(), true);
  EXPECT_EQ(JsonValue(1).get_bool(), std::nullopt);
  EXPECT_EQ(JsonValue(1).if_string(), nullptr);
  EXPECT_EQ(JsonValue(1).find("a"), nullptr);
}

TEST(JsonValueTest, InsertOrAssignKeepsFirstPosition) {
  for (int size : {3, 40}) {  // linear and indexed lookup
    JsonObject object;
    for (int i = 0; i < size; ++i) object.insert_or_assign("k" + std::to_string(i), JsonValue(i));
    // Assigning to a present key replaces the value in place: the size stays the same and k1 stays
    // at position 1.
    object.insert_or_assign("k1", JsonValue("new"));
    EXPECT_EQ(object.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(object.member_at(1).key, "k1");
    EXPECT_EQ(object.member_at(1).value, JsonValue("new"));
    EXPECT_EQ(*object.find("k1"), JsonValue("new"));
    EXPECT_EQ(object.index_of("k2"), 2u);
    EXPECT_EQ(object.find("missing"), nullptr);
    // A missing key is appended, so its position equals the size before the insertion.
    object["added"] = JsonValue(9);
    EXPECT_EQ(object.member_at(static_cast<std::size_t>(size)).key, "added");
  }
}

TEST(JsonValueTest, Removal) {
  for (int size : {5, 40}) {
    JsonObject object;
    for (int i = 0; i < size; ++i) object.insert_or_assign("k" + std::to_string(i), JsonValue(i));
    const std::string last = "k" + std::to_string(size - 1);

    // Each removal style works on its own copy, so both start from the same members.
    JsonObject swapped = object;
    EXPECT_TRUE(swapped.swap_remove("k1"));
    EXPECT_FALSE(swapped.swap_remove("k1"));
    EXPECT_EQ(swapped.size(), static_cast<std::size_t>(size - 1));
    EXPECT_EQ(swapped.member_at(1).key, last);  // the last member fills the hole
    EXPECT_EQ(swapped.index_of(last), 1u);
    EXPECT_EQ(swapped.find("k1"), nullptr);
    for (int i = 0; i < size; ++i) {
      if (i != 1) {
        EXPECT_EQ(*swapped.find("k" + std::to_string(i)), JsonValue(i)) << i;
      }
    }
    EXPECT_TRUE(swapped.swap_remove(last));  // removing the last member itself
    EXPECT_EQ(swapped.find(last), nullptr);
    EXPECT_EQ(*swapped.find("k2"), JsonValue(2));

    JsonObject shifted = object;
    // Later members move down one place and keep their order: with size 5, k0 k2 k3 k4 remain and
    // k4 goes from position 4 to 3, which is size - 2.
    EXPECT_TRUE(shifted.shift_remove("k1"));
    EXPECT_EQ(shifted.member_at(1).key, "k2");
    EXPECT_EQ(shifted.index_of(last), static_cast<std::size_t>(size - 2));
    for (int i = 0; i < size; ++i) {
      if (i != 1) {
        EXPECT_EQ(*shifted.find("k" + std::to_string(i)), JsonValue(i)) << i;
      }
    }
  }
}

// Removal keeps the index consistent under many mixed operations.
TEST(JsonValueTest, IndexSurvivesChurn) {
  JsonObject object;
  std::vector<std::string> present;
  // The fixed seed repeats the same sequence on each run; the unsigned arithmetic wraps modulo
  // 2^64.
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  };
  for (int step = 0; step < 20000; ++step) {
    // With 300 possible keys over 20000 steps, keys are removed and inserted again many times, and
    // operations also hit present keys on insertion and absent ones on removal.
    const std::string key = "k" + std::to_string(next() % 300);
    const auto op = next() % 4;
    if (op < 2) {
      object.insert_or_assign(key, JsonValue(step));
    } else if (op == 2) {
      object.swap_remove(key);
    } else {
      object.shift_remove(key);
    }
  }
  // Compares addresses, not values: find must lead to the very member being iterated, so an index
  // entry pointing at another slot fails even if the values match.
  for (const JsonMember& m : object) ASSERT_EQ(object.find(m.key), &m.value) << m.key;
  // The opposite direction: a plain scan decides whether a key is present, which exposes index
  // entries left behind for removed keys.
  for (int i = 0; i < 300; ++i) {
    const std::string key = "k" + std::to_string(i);
    bool listed = false;
    for (const JsonMember& m : object) listed = listed || m.key == key;
    EXPECT_EQ(object.contains(key), listed) << key;
  }
}

TEST(JsonValueTest, LargeObjectIsLinear) {
  // 100 000 distinct keys: quadratic duplicate checks would take minutes.
  JsonObject object;
  for (int i = 0; i < 100000; ++i) object.insert_or_assign("key" + std::to_string(i), JsonValue(i));
  EXPECT_EQ(object.size(), 100000u);
  EXPECT_EQ(*object.find("key99999"), JsonValue(99999));
}

TEST(JsonValueTest, Equality) {
  JsonObject a;
  a.insert_or_assign("x", JsonValue(1));
  a.insert_or_assign("y", JsonValue(JsonArray{JsonValue("s"), JsonValue(nullptr)}));
  JsonObject b;
  b.insert_or_assign("y", JsonValue(JsonArray{JsonValue("s"), JsonValue(nullptr)}));
  b.insert_or_assign("x", JsonValue(1));
  EXPECT_EQ(JsonValue(a), JsonValue(b));  // member order does not matter
  // Replaces the value of x in b only, so its kind is the sole difference between the two objects.
  b.insert_or_assign("x", JsonValue(1.0));
  EXPECT_NE(JsonValue(a), JsonValue(b));  // integer 1 and double 1.0 differ
  EXPECT_EQ(JsonValue(0.0), JsonValue(-0.0));
  EXPECT_NE(JsonValue(JsonArray{JsonValue(1)}), JsonValue(JsonArray{JsonValue(1), JsonValue(1)}));
}

TEST(JsonValueTest, CopyMoveAndSelfMoveFromChild) {
  JsonObject inner;
  inner.insert_or_assign("deep", JsonValue("value"));
  JsonObject outer;
  outer.insert_or_assign("inner", JsonValue(inner));
  JsonValue v(std::move(outer));
  // Taken before v is overwritten; the last check of this test reads it to show that the copy
  // shares nothing with v.
  JsonValue copy = v;
  EXPECT_EQ(copy, v);
  // Assigning a child into its parent must not read freed memory.
  v = std::move(*v.find("inner"));
  EXPECT_EQ(v, JsonValue(inner));
  JsonValue child_copy(JsonArray{JsonValue(JsonArray{JsonValue(1)})});
  // The copying counterpart: the source lives inside the array that the assignment replaces, so
  // [[1]] must become [1].
  child_copy = child_copy.as_array()[0];
  EXPECT_EQ(child_copy, JsonValue(JsonArray{JsonValue(1)}));
  EXPECT_EQ(keys_of(copy.as_object()), "inner,");
}

TEST(JsonValueTest, ScalarsCopyAndMoveThroughTheirOwnMember) {
  const JsonValue scalars[] = {JsonValue(),      JsonValue(true),   JsonValue(false),
                               JsonValue(7u),    JsonValue(-7),     JsonValue(std::numeric_limits<std::int64_t>::min()),
                               JsonValue(-0.0),  JsonValue(2.5e-300), JsonValue(std::numeric_limits<std::uint64_t>::max())};
  for (const JsonValue& scalar : scalars) {
    JsonValue copy(scalar);
    EXPECT_EQ(copy, scalar);
    // Checked besides equality, since equality alone does not show that the stored kind was kept.
    EXPECT_EQ(copy.kind(), scalar.kind());
    JsonValue moved(std::move(copy));
    EXPECT_EQ(moved, scalar);
    // Starts as a string so that the assignment has to replace a value of another kind.
    JsonValue assigned("text");
    assigned = scalar;
    EXPECT_EQ(assigned, scalar);
    JsonValue swapped(JsonArray{JsonValue(1)});
    swapped.swap(moved);
    EXPECT_EQ(swapped, scalar);
    EXPECT_EQ(moved, JsonValue(JsonArray{JsonValue(1)}));
  }
  // 0.0 and -0.0 compare equal, so the loop above would not notice a lost sign; signbit does.
  EXPECT_TRUE(std::signbit(JsonValue(JsonValue(-0.0)).as_double()));
}

}  // namespace json_value_test
}  // namespace marnivole
