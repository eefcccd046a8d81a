/*
 * Checks short_id_transform_from_str against a second answer computed on a parsed tree with
 * short_id_state, short_id_keys, short_id_walk and short_id_value. A seeded generator writes
 * requests, some with members missing or malformed, and for each one both sides must give the same
 * output text or the same error. One fixed request with 3000 ids per map then covers large states
 * and pins the numbers given to new ids.
 */
#include "contracts/short_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace short_id_test {

// The transform written plainly over a parsed tree with the public steps;
// short_id_transform_from_str must answer exactly the same.
std::expected<std::string, ContractError> reference_transform(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(ContractError::InvalidJson(std::move(parsed.error())));
  JsonObject* request = parsed->if_object();
  if (request == nullptr) return std::unexpected(ContractError::ShortIdRequestType());
  JsonValue* state_member = request->find("state");
  if (state_member == nullptr) return std::unexpected(ContractError::ShortIdStateInvalid());
  // The mapping edits the state through pointers into this copy, so it must stay in place until it
  // is written out below, new ids included.
  JsonValue state = *state_member;
  auto view = short_id_state(state);
  if (!view) return std::unexpected(view.error());
  // The order of these lookups picks the error: a request lacking both state and input answers
  // ShortIdStateInvalid, not ShortIdRequestType.
  const JsonValue* input = request->find("input");
  if (input == nullptr) return std::unexpected(ContractError::ShortIdRequestType());
  JsonValue value = *input;
  const JsonValue* direction = request->find("direction");
  if (direction == nullptr || !direction->is_string() ||
      (direction->as_string() != "l2s" && direction->as_string() != "s2l")) {
    return std::unexpected(ContractError::ShortIdRequestType());
  }
  const bool l2s = direction->as_string() == "l2s";
  const JsonValue* depth_member = request->find("depth");
  std::int64_t depth = 0;
  if (depth_member != nullptr && depth_member->get_i64()) {
    depth = *depth_member->get_i64();
  } else {
    return std::unexpected(ContractError::ShortIdRequestType());
  }
  auto scalar_keys = short_id_keys(request->find("scalar_keys"));
  if (!scalar_keys) return std::unexpected(scalar_keys.error());
  auto list_keys = short_id_keys(request->find("list_keys"));
  if (!list_keys) return std::unexpected(list_keys.error());
  const JsonValue* primitive = request->find("primitive");
  const bool is_primitive = primitive != nullptr && primitive->is_bool() && primitive->as_bool();
  // Depth and both key lists are checked by now even though a primitive input uses none of them,
  // so a bad depth still fails such a request.
  auto done = is_primitive ? short_id_value(value, *view, l2s)
                           : short_id_walk(value, *view, depth, *scalar_keys, *list_keys, l2s);
  if (!done) return std::unexpected(done.error());
  std::string out = "{\"state\":";
  push_python_json(out, state, false);
  out += ",\"value\":";
  push_python_json(out, value, false);
  out += '}';
  return out;
}

// All draws come from one engine, so adding or moving a draw changes the requests that follow it.
class RandomRequests {
 public:
  explicit RandomRequests(std::uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1. n must be at least 1, since 0 - 1 would wrap to the largest unsigned
  // value.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  // Ids that share long prefixes, short ids, and strings that need escapes.
  std::string id() {
    switch (below(8)) {
      case 0:
        return "<sid>" + std::to_string(below(40));
      case 1:
        return std::string(kOdd[below(std::size(kOdd))]);
      case 2:
        // Leading zeros keep apart ids that would be equal as numbers, such as urn:doc:7 and
        // urn:doc:007.
        return "urn:doc:" + std::string(below(3), '0') + std::to_string(below(300));
      default:
        return "urn:doc:" + std::to_string(1000 + below(400));
    }
  }

  JsonValue map_value() {
    // A quarter of the values are not strings; l2s must issue a new id for such an entry instead
    // of answering it.
    switch (below(12)) {
      case 0:
        return JsonValue(below(5));
      case 1:
        return JsonValue(nullptr);
      case 2:
        return JsonValue(JsonArray{JsonValue(id())});
      default:
        return JsonValue(below(2) == 0 ? "<sid>" + std::to_string(below(40)) : id());
    }
  }

  // An id map, sometimes with repeated keys.
  JsonValue id_map() {
    JsonObject map;
    const auto n = below(4) == 0 ? below(400) : below(12);
    for (std::uint64_t i = 0; i < n; ++i) map.push_back_unchecked(id(), map_value());
    return JsonValue(std::move(map));
  }

  JsonValue input(int depth) {
    // Past depth 3 only the three cases that do not recurse can be drawn, which ends the
    // recursion.
    const auto pick = depth > 3 ? below(3) : below(6);
    switch (pick) {
      case 0:
        return JsonValue(id());
      case 1:
        return JsonValue(below(3) == 0 ? JsonValue(1.5) : JsonValue(nullptr));
      case 2:
        return JsonValue(JsonArray{JsonValue(id()), JsonValue(id())});
      case 3: {
        JsonArray items;
        for (std::uint64_t i = below(4); i > 0; --i) items.push_back(input(depth + 1));
        return JsonValue(std::move(items));
      }
      default: {
        JsonObject object;
        for (std::uint64_t i = below(5); i > 0; --i) {
          static constexpr const char* kKeys[] = {"id", "refs", "child", "x", "id"};
          object.push_back_unchecked(kKeys[below(5)], input(depth + 1));
        }
        return JsonValue(std::move(object));
      }
    }
  }

  std::string request() {
    JsonObject state;
    if (below(20) != 0) state.push_back_unchecked("l2s", id_map());
    if (below(20) != 0) state.push_back_unchecked("s2l", id_map());
    if (below(20) != 0) {
      // At UINT64_MAX the first new id is refused; at UINT64_MAX - 1 one id is issued and the
      // second refused. Small values can run into short ids the maps already hold, such as
      // <sid>12.
      state.push_back_unchecked("next", below(10) == 0 ? JsonValue(UINT64_MAX - below(2)) : JsonValue(below(50)));
    }
    if (below(4) == 0) state.push_back_unchecked("extra", input(2));
    if (below(10) == 0) state.push_back_unchecked("l2s", id_map());  // a repeat: the later one counts
    JsonObject request;
    if (below(30) != 0) request.push_back_unchecked("state", below(40) == 0 ? JsonValue(3) : JsonValue(std::move(state)));
    if (below(30) != 0) request.push_back_unchecked("input", input(0));
    static constexpr const char* kDirections[] = {"l2s", "s2l", "l2s", "s2l", "both"};
    if (below(30) != 0) request.push_back_unchecked("direction", kDirections[below(5)]);
    if (below(30) != 0) {
      // The cast precedes the subtraction because below() is unsigned: 0 - 1 would wrap instead of
      // giving -1, the depth at which a walk changes nothing.
      request.push_back_unchecked("depth", below(10) == 0 ? JsonValue(2.0) : JsonValue(static_cast<std::int64_t>(below(5)) - 1));
    }
    if (below(30) != 0) request.push_back_unchecked("scalar_keys", JsonArray{JsonValue("id")});
    if (below(30) != 0) {
      request.push_back_unchecked("list_keys", below(20) == 0 ? JsonArray{JsonValue(1)} : JsonArray{JsonValue("refs")});
    }
    if (below(4) == 0) request.push_back_unchecked("primitive", below(2) == 0 ? JsonValue(true) : JsonValue(1));
    return compact_json(JsonValue(std::move(request)));
  }

 private:
  // <sid> and <sid>1x just miss being short ids. The explicit length 5 keeps the x after the NUL,
  // which a view of the bare literal would lose.
  static constexpr std::string_view kOdd[] = {"", "<sid>", "<sid>1x", "a\"b", "back\\slash", "line\nfeed",
                                              "naïve", "\U0001F600", std::string_view("nul\0x", 5), "urn:doc:"};
  std::mt19937_64 rng_;
};

TEST(ShortIdTransform, AnswersLikeTheTreeWalk) {
  RandomRequests random(77);
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random.request();
    auto ours = short_id_transform_from_str(text);
    auto expected = reference_transform(text);
    ASSERT_EQ(ours.has_value(), expected.has_value()) << text;
    if (ours) {
      ASSERT_EQ(*ours, *expected) << text;
      ++answered;
    } else {
      ASSERT_EQ(ours.error(), expected.error()) << text;
    }
  }
  EXPECT_GT(answered, 300);  // the generator reaches the transform itself
}

TEST(ShortIdTransform, LargeMapsAnswerSorted) {
  // Keys issued in number order arrive as several sorted runs.
  std::string text = R"({"state":{"l2s":{)";
  // In byte order urn:10 sorts before urn:9, so the keys form four ascending runs: 0 to 9, 10 to
  // 99, 100 to 999 and 1000 to 2999.
  for (int i = 0; i < 3000; ++i) text += (i ? "," : "") + std::string("\"urn:") + std::to_string(i) + "\":\"<sid>" + std::to_string(i) + "\"";
  text += R"(},"s2l":{)";
  for (int i = 0; i < 3000; ++i) text += (i ? "," : "") + std::string("\"<sid>") + std::to_string(i) + "\":\"urn:" + std::to_string(i) + "\"";
  // With primitive true the array itself is the id value and its items are mapped: urn:7 is known
  // and gives <sid>7, while urn:x and urn:y are new and take 3000 and 3001 from next, in input
  // order.
  text += R"(},"next":3000},"input":["urn:7","urn:x","urn:y"],"direction":"l2s","depth":1,"scalar_keys":[],"list_keys":[],"primitive":true})";
  auto ours = short_id_transform_from_str(text);
  auto expected = reference_transform(text);
  ASSERT_TRUE(ours.has_value());
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*ours, *expected);
  EXPECT_NE(ours->find(R"("value":["<sid>7","<sid>3000","<sid>3001"])"), std::string::npos);
}

}  // namespace short_id_test
}  // namespace marnivole
