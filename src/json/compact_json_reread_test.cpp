#include "json/compact_json_reread.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace compact_json_reread_test {

struct Reread {
  std::string text;
  bool refused = false;
};

// `text` given to the rereader in pieces of `piece` bytes.
Reread reread(std::string_view text, std::size_t piece) {
  CompactJsonReread rereader;
  std::string out = "<";  // what the caller made before
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t from = out.size();
    out += text.substr(at, piece);
    rereader.rewrite(out, from);
  }
  rereader.finish(out);
  return Reread{out.substr(1), rereader.refused()};
}

// What reading the text and writing it compact makes of it.
std::string read_and_written(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? compact_json(*value) : std::string();
}

// Texts as the compact writer writes them (and two with white space): in
// pieces of any size, the same text as read and written again.
TEST(CompactJsonReread, WritesTheTextAsReadAndWrittenAgain) {
  const char* const texts[] = {
      // Doubles whose shortest digits the reader reads as a neighbour.
      "[0.9185810067829513,5.409760742964738e124,2.52903664174406e-31,-1.772497822403298e307]",
      // Numbers that read back as they are.
      "[0,-1,1.0,-0.0,100.0,1e16,1e-6,0.30000000000000004,5e-324,1.7976931348623157e308]",
      "[18446744073709551615,-9223372036854775808,123456789012345678,-99999999999999999,1.8446744073709552e19]",
      // Strings hold what looks like numbers, quotes, escapes and white space.
      R"({"a \"0.9185810067829513\" ":"\\","b\\":"x\"y\\\"","1.0e5":"\n\t \u0000 é 😀","c":"\\\\"})",
      R"({"":{},"e":[],"n":null,"t":true,"f":false,"d":[[[{"x":[0.9185810067829513]}]]]})",
      "{ \"a\" : [ 1 ,\t0.9185810067829513 ]\n}",
      "0.9185810067829513",
      "\"\"",
  };
  for (const char* text : texts) {
    const std::string expected = read_and_written(text);
    for (std::size_t piece = 1; piece <= std::string_view(text).size(); ++piece) {
      const Reread got = reread(text, piece);
      ASSERT_EQ(got.text, expected) << text << " in pieces of " << piece;
      EXPECT_FALSE(got.refused) << text;
    }
  }
}

TEST(CompactJsonReread, RandomDoublesInRandomPieces) {
  std::mt19937_64 random(17);
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    double x = std::bit_cast<double>(random());
    if (!std::isfinite(x)) x = 0.5;
    if (i > 0) text += ',';
    push_compact_float(text, x);
  }
  text += ']';
  const std::string expected = read_and_written(text);
  ASSERT_NE(expected, text);  // some change
  for (int round = 0; round < 8; ++round) {
    CompactJsonReread rereader;
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t piece = 1 + random() % 64;
      const std::size_t from = out.size();
      out += std::string_view(text).substr(at, piece);
      rereader.rewrite(out, from);
      at += piece;
    }
    rereader.finish(out);
    ASSERT_EQ(out, expected);
  }
}

// The reader's two refusals of what the writer writes, as the reader
// itself tells them.
TEST(CompactJsonReread, TellsWhatTheReaderRefuses) {
  const std::string deepest = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  const std::string deeper = "[" + deepest + "]";
  const struct {
    std::string text;
    bool refused;
  } cases[] = {{deepest, false}, {deeper, true}, {"[1e400]", true}, {"[1e308,\"[[[\"]", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(!parse_json(c.text).has_value(), c.refused) << c.text;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.text.size()}) {
      EXPECT_EQ(reread(c.text, piece).refused, c.refused) << c.text << " in pieces of " << piece;
    }
  }
}

}  // namespace compact_json_reread_test
}  // namespace marnivole
