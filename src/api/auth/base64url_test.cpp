#include "api/auth/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace marnivole {
namespace base64url_test {

TEST(Base64urlTest, Rfc4648VectorsWithoutPadding) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\xfe", 3), "-__-"},  // the two URL-safe digits
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_decode(text), std::string(bytes)) << text;
  }
}

TEST(Base64urlTest, DecodingIsStrict) {
  for (std::string_view text : {
           "Zg==",      // padding
           "Zm9v+A",    // the standard alphabet's '+'
           "Zm9v/A",    // and '/'
           "Zm9 v",     // white space
           "Z",         // one leftover digit cannot hold a byte
           "Zh",        // non-zero unused bits ("Zg" is the one text of "f")
           "Zm9",       // "fo" is Zm8
           "Zm.v",
       }) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
}

TEST(Base64urlTest, EveryByteRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string_view part(bytes.data(), length);
    EXPECT_EQ(base64url_decode(base64url_encode(part)), std::string(part));
  }
}

}  // namespace base64url_test
}  // namespace marnivole
