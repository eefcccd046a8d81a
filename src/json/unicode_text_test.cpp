#include "json/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/unicode_tables.h"

namespace marnivole {
namespace unicode_text_test {

TEST(UnicodeTextTest, WhiteSpaceIsThePropertyNotIsspace) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000}) {
    EXPECT_TRUE(unicode_is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Zero-width space and the byte-order mark look blank but are not white space.
  for (char32_t c : {0x00, 0x1C, 0x1F, 0x200B, 0xFEFF, 0x180E, 0x61}) {
    EXPECT_FALSE(unicode_is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(UnicodeTextTest, Trim) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  rw ", "rw"},
      {"\u3000\u00a0x y\u2028\u0085", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\xe3\x80", "\xe3\x80"},          // a truncated U+3000 is not white space
      {" \xff ", "\xff"},                // malformed bytes stay
      {"\x80\xe3\x80\x80", "\x80"},      // a stray continuation byte before white space
      {"\xc3\xa9\xe2\x80\x80", "\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
}

TEST(UnicodeTextTest, TrimSpacesAndTabs) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t \t", ""},
      {"\t chunked \t", "chunked"},
      {" a b ", "a b"},
      {"\nx\r", "\nx\r"},      // only space and tab are HTTP's optional white space
      {"\u00a0x\u00a0", "\u00a0x\u00a0"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_spaces_and_tabs(c.text), c.trimmed) << c.text;
}

TEST(UnicodeTextTest, SplitTrimmed) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_trimmed("", ','), Pieces{});
  EXPECT_EQ(split_trimmed(" , ,", ','), Pieces{});
  EXPECT_EQ(split_trimmed(" rw ,, ro ,rw", ','), (Pieces{"rw", "ro", "rw"}));
  EXPECT_EQ(split_trimmed("A\u200b,b", ','), (Pieces{"A\u200b", "b"}));  // zero-width space stays
  EXPECT_EQ(split_trimmed("a\u3000,\u00a0b", ','), (Pieces{"a", "b"}));
}

TEST(UnicodeTextTest, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_TRUE(is_valid_utf8("\xef\xbf\xbd"));  // U+FFFD itself
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "a\xc3"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(UnicodeTextTest, AsciiCase) {
  EXPECT_EQ(ascii_lowercase("RW Ro \xc3\x89"), "rw ro \xc3\x89");  // only ASCII letters change
  EXPECT_TRUE(ascii_equal_ignoring_case("Bearer", "bEARER"));
  EXPECT_FALSE(ascii_equal_ignoring_case("bearer", "bearer "));
  EXPECT_FALSE(ascii_equal_ignoring_case("\xc3\x89", "\xc3\xa9"));
}

TEST(UnicodeTextTest, Utf8PrefixCountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("a\xc3\xa9\xf0\x9f\x99\x82" "b", 3), "a\xc3\xa9\xf0\x9f\x99\x82");
  EXPECT_EQ(utf8_prefix("a\xc3\xa9", 1), "a");
  EXPECT_EQ(utf8_prefix("abc", 3), "abc");
  EXPECT_EQ(utf8_prefix("abc", 9), "abc");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
  EXPECT_EQ(utf8_prefix("", 2), "");
}

}  // namespace unicode_text_test
}  // namespace marnivole
