// Round-trip properties of the reader and writers on random values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/json_testing.h"

namespace marnivole {
namespace json_roundtrip_test {

// Whether the reader computes the double of a number text exactly: its digit
// string (leading zeros aside, trailing ".0" zeros included) fits 53 bits and
// the decimal exponent of that integer lies within +-22.
bool reader_is_exact(std::string_view text) {
  // The digits are gathered as one integer with the point dropped, and exponent counts how far the
  // point has to move back: "1.5e3" gives significand 15 and exponent -1 + 3 = 2.
  std::uint64_t significand = 0;
  int exponent = 0;
  bool fraction = false;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    const char c = text[i];
    if (c == '-') continue;
    if (c == '.') {
      fraction = true;
      continue;
    }
    // Checked before the multiplication, so the accumulator cannot wrap however long the text is.
    // "1000000000000000.0" is rejected here at its last zero, because the sixteen digits before it
    // already exceed 2^53 / 10.
    if (significand > (std::uint64_t{1} << 53) / 10) return false;
    significand = significand * 10 + static_cast<std::uint64_t>(c - '0');
    if (fraction) --exponent;
  }
  // The loop stopped at 'e' or at the end, so there is an exponent to add only if text remains;
  // std::stoi accepts its sign and leading zeros.
  if (i < text.size()) exponent += std::stoi(std::string(text.substr(i + 1)));
  return significand <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22;
}

// Every draw comes from one engine, so a fixed seed repeats a run with the same build, while
// adding, removing or reordering a draw changes all the values after it.
class RandomJson {
 public:
  explicit RandomJson(std::uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1. n must be at least 1, since 0 would wrap to the full 64-bit range.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  // Valid UTF-8 over the whole code point range, biased to the characters
  // that need escapes.
  std::string string() {
    std::string s;
    const auto length = below(12);
    for (std::uint64_t i = 0; i < length; ++i) {
      char32_t c;
      switch (below(5)) {
        case 0:
          c = static_cast<char32_t>(below(0x80));
          break;
        case 1:
          // The literal holds ten characters, so below(10) reaches each of them but not the
          // terminator.
          c = U"\"\\/\b\f\n\r\t\x7f\x1f"[below(10)];
          break;
        case 2:
          c = static_cast<char32_t>(0x80 + below(0x800 - 0x80));
          break;
        case 3:
          // Surrogates lie inside the three-byte range but have no valid UTF-8 form, so they are
          // drawn again.
          do {
            c = static_cast<char32_t>(0x800 + below(0x10000 - 0x800));
          } while (c >= 0xD800 && c <= 0xDFFF);
          break;
        default:
          c = static_cast<char32_t>(0x10000 + below(0x110000 - 0x10000));
          break;
      }
      append_utf8(s, c);
    }
    return s;
  }

  std::int64_t integer_value(JsonValue& out) {
    if (below(2) == 0) {
      // One draw in three lands within ten of the maximum. The others are shifted by 0 to 63 bits,
      // which spreads them over all magnitudes instead of nearly always giving huge numbers.
      const std::uint64_t u = below(3) == 0 ? UINT64_MAX - below(10) : rng_() >> below(64);
      out = JsonValue(u);
    } else {
      // The shifted value is at most INT64_MAX, so negating it and subtracting 1 reaches INT64_MIN
      // at the lowest without overflow. This branch yields negative numbers only; 0 and above come
      // from the unsigned one.
      const std::int64_t i = below(3) == 0 ? INT64_MIN + static_cast<std::int64_t>(below(10))
                                           : -static_cast<std::int64_t>((rng_() >> 1) >> below(63)) - 1;
      out = JsonValue(i);
    }
    return 0;
  }

  // A double of at most 15 significant digits (the last one not zero) and a
  // decimal exponent within +-22, whose written text the reader reads
  // exactly (large whole numbers written with ".0" are not).
  double exact_double() {
    for (;;) {
      const double x = short_double();
      if (reader_is_exact(canonical_float_text(x)) && reader_is_exact(compact_float_text(x))) return x;
    }
  }

  double short_double() {
    // Starting from 1 matters: zero would never leave the loop that strips trailing zeros.
    std::uint64_t significand = 1 + below(999'999'999'999'999ull);
    while (significand % 10 == 0) significand /= 10;
    const int exponent = static_cast<int>(below(45)) - 22;
    double x = static_cast<double>(significand);
    static constexpr double kPow[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // The significand is below 2^53 and powers of ten up to 1e22 are exact doubles, so this single
    // operation is the only rounding: 125 with exponent -2 gives 1.25.
    x = exponent >= 0 ? x * kPow[exponent] : x / kPow[-exponent];
    return below(2) == 0 ? x : -x;
  }

  JsonValue value(int depth) {
    // From depth 4 on, picks 6 and 7 are out of reach, so no container is created there and the
    // recursion ends.
    const auto pick = below(depth >= 4 ? 6 : 8);
    switch (pick) {
      case 0:
        return JsonValue();
      case 1:
        return JsonValue(below(2) == 0);
      case 2: {
        JsonValue v;
        integer_value(v);
        return v;
      }
      case 3:
        return JsonValue(exact_double());
      case 4:
      case 5:
        return JsonValue(string());
      case 6: {
        JsonArray array;
        const auto n = below(5);
        for (std::uint64_t i = 0; i < n; ++i) array.push_back(value(depth + 1));
        return JsonValue(std::move(array));
      }
      default: {
        JsonObject object;
        const auto n = below(6);
        // A repeated key replaces the earlier member, so the object may end up with fewer than n.
        // The two arguments may be evaluated in either order, so the values for a seed can differ
        // between compilers.
        for (std::uint64_t i = 0; i < n; ++i) object.insert_or_assign(string(), value(depth + 1));
        return JsonValue(std::move(object));
      }
    }
  }

 private:
  // Expects a code point up to 0x10FFFF that is no surrogate and does not check it. The lead byte
  // carries the top bits and each following byte six more: U+00E9 becomes C3 A9.
  static void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  std::mt19937_64 rng_;
};

TEST(JsonRoundTripTest, ValuesSurviveEveryWriter) {
  RandomJson random(20240601);
  for (int i = 0; i < 3000; ++i) {
    const JsonValue value = random.value(0);
    for (bool ascii : {false, true}) {
      const std::string canonical = canonical_json(value, ascii);
      auto back = parse_json(canonical);
      ASSERT_TRUE(back.has_value()) << canonical << ": " << back.error().to_string();
      ASSERT_EQ(*back, value) << canonical;
      ASSERT_EQ(canonical_json(*back, ascii), canonical);
      if (ascii) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // pass the comparison.
        ASSERT_TRUE(std::all_of(canonical.begin(), canonical.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
      }
    }
    const std::string compact = compact_json(value);
    auto back = parse_json(compact);
    ASSERT_TRUE(back.has_value()) << compact;
    ASSERT_EQ(compact_json(*back), compact);  // member order is kept
  }
}

// The canonical writer on the reader's tape (no tree) gives the tree's
// canonical text, repeated keys included.
TEST(JsonRoundTripTest, TextPathEqualsTreePath) {
  RandomJson random(31);
  for (int i = 0; i < 2000; ++i) {
    JsonObject object;
    // Up to 19 members share six possible keys, so seven or more guarantee a repeat.
    const auto n = random.below(20);
    for (std::uint64_t k = 0; k < n; ++k) {
      // Few distinct keys, so that repeats are common.
      object.push_back_unchecked(std::string(1, static_cast<char>('a' + random.below(6))), random.value(1));
    }
    const std::string text = compact_json(JsonValue(std::move(object)));
    auto tree = parse_json(text);
    ASSERT_TRUE(tree.has_value()) << text;
    ASSERT_EQ(testing::canonical_from_tape(text, false), canonical_json(*tree, false)) << text;
  }
}

TEST(JsonRoundTripTest, LongStringsInBothModes) {
  RandomJson random(5);
  for (int i = 0; i < 20; ++i) {
    std::string text;
    while (text.size() < 20000) text += random.string();
    for (bool ascii : {false, true}) {
      // A fresh buffer for each mode, as the writer appends and a second string after the first
      // would not parse as one value.
      std::string out;
      push_python_json_string(out, text, ascii);
      auto back = parse_json(out);
      ASSERT_TRUE(back.has_value());
      ASSERT_EQ(back->as_string(), text);
    }
  }
}

TEST(JsonRoundTripTest, CanonicalTextIgnoresInsertionOrder) {
  RandomJson random(7);
  for (int i = 0; i < 500; ++i) {
    JsonObject object;
    const auto n = random.below(30);
    for (std::uint64_t k = 0; k < n; ++k) object.insert_or_assign(random.string(), random.value(2));
    JsonObject reversed;
    // end() cannot be dereferenced, so the iterator steps back before each use; an empty object
    // skips the body. Keys are already unique here, so reversing changes only the order.
    for (auto it = object.end(); it != object.begin();) {
      --it;
      reversed.insert_or_assign(it->key, it->value);
    }
    ASSERT_EQ(canonical_json(JsonValue(object), false), canonical_json(JsonValue(reversed), false));
  }
}

TEST(JsonRoundTripTest, ExactDoublesAndIntegers) {
  RandomJson random(99);
  for (int i = 0; i < 20000; ++i) {
    const double x = random.exact_double();
    for (const std::string& text : {canonical_float_text(x), compact_float_text(x)}) {
      auto back = parse_json(text);
      ASSERT_TRUE(back.has_value()) << text;
      // Exact comparison is justified because exact_double() returns only values for which both
      // texts pass reader_is_exact().
      ASSERT_EQ(back->as_double(), x) << text;
    }
    JsonValue integer;
    random.integer_value(integer);
    const std::string text = canonical_json(integer, false);
    auto back = parse_json(text);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, integer) << text;
  }
}

}  // namespace json_roundtrip_test
}  // namespace marnivole
