#include "json/passed_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_tape.h"
#include "json/json_writer.h"

namespace marnivole {
namespace passed_text_test {

// A tape is written compact as its tree is, whichever way it was read
// (escapes decoded into the tape's strings, or over a text handed over),
// repeated keys at any depth included.
TEST(TapeCompactTextTest, EqualsTheTreesText) {
  const std::string seeds[] = {
      R"({"a":[1,-2.5e3,true,null,false,"x\u00e9\ud83d\ude00"],"b":{"c":"\n","d":{}}, "e":[]})",
      R"([[[{"k":[]}]],0.1,18446744073709551615,-9223372036854775808,-0,1e300,"\"\\",""])",
      R"({"r":1,"s":{"t":2,"t":[3],"u":4},"r":{"\u0072":5,"r":6}})",
      "{\n  \"key\" : \"caf\xc3\xa9\" ,\r\n  \"n\" : 1e16 , \"\\/\\b\\f\\r\\t\": \"\\u0001\\u001f\\u007f\"}",
      R"("just a string")",
      "12",
  };
  const char alphabet[] = "{}[],:\"\\u0123456789.eE+-tfnrulsa \n\xc3\xa9";
  std::mt19937 rng(23);
  int written = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string text = seeds[i % std::size(seeds)];
    if (i >= static_cast<int>(std::size(seeds))) {
      const std::size_t at = rng() % text.size();
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % (sizeof alphabet - 1)]);
    }
    auto tree = parse_json(text);
    if (!tree) continue;
    ++written;
    const std::string expected = compact_json(*tree);
    JsonTape tape;
    ASSERT_TRUE(read_json_tape(text, tape).has_value());
    std::string direct;
    push_compact_json(direct, tape, 0);
    ASSERT_EQ(direct, expected) << text;
    std::string taken = text;
    JsonTape taken_tape;
    ASSERT_TRUE(read_taken_json_tape(taken, taken_tape)) << text;
    std::string in_place;
    push_compact_json(in_place, taken_tape, 0);
    ASSERT_EQ(in_place, expected) << text;
    // The canonical writer does not take a decoded string's text for its
    // source.
    std::string canonical;
    CanonicalWriter(canonical, false).write(taken_tape, 0);
    ASSERT_EQ(canonical, canonical_json(*tree, false)) << text;
  }
  EXPECT_GT(written, 1000);
}

// A large text written from its tape while it is passed: the same text,
// and the pages written past went back (they read as zero).
TEST(PassedTextTest, ALargeTextGoesAsItIsWritten) {
  std::string text = "{";
  for (int i = 0; i < 6; ++i) {
    text += "\"k" + std::to_string(i) + "\":[\"" + std::string(700000, static_cast<char>('a' + i)) + "\\n\",{\"k\":1,\"k\":2}],";
  }
  text += "\"end\":\"" + std::string(3000, 'z') + "\"}";
  const std::string expected = compact_json(*parse_json(text));
  JsonTape tape;
  ASSERT_TRUE(read_taken_json_tape(text, tape));
  PassedText passed(text);
  std::string out;
  push_compact_json(out, tape, 0, &passed);
  EXPECT_EQ(out, expected);
  EXPECT_GE(passed.released(), std::size_t{3} << 20);
  EXPECT_LT(passed.released(), text.size());
  const std::size_t size = text.size();
  EXPECT_EQ(text.size(), size);
  // Somewhere in what was given back, the text reads as zero now.
  EXPECT_EQ(text[text.size() / 2], '\0');

  // A short text is left as it is.
  std::string small = R"({"a":"b"})";
  PassedText small_passed(small);
  small_passed.pass(small.data() + small.size());
  EXPECT_EQ(small_passed.released(), 0u);
  EXPECT_EQ(small, R"({"a":"b"})");
}

}  // namespace passed_text_test
}  // namespace marnivole
