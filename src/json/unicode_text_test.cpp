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

// One U+FFFD per maximal subpart of an ill-formed sequence; ASCII bytes,
// well-formed sequences and a genuine U+FFFD pass unchanged, also when a
// replacement stands right beside them and past the eight-byte ASCII runs.
TEST(UnicodeTextTest, IllFormedSequencesAreReplaced) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain ascii, longer than eight bytes", "plain ascii, longer than eight bytes"},
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {"\xff", r},
      {"a\xff\xfe\xc0" "b", "a" + r + r + r + "b"},
      {"\xc0\xaf", r + r},                       // overlong: no sequence starts with C0
      {"\xe0\x80\xaf", r + r + r},              // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},              // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},     // above U+10FFFF
      {"\xe2\x82", r},                           // cut short: one replacement
      {"\xe2\x82x", r + "x"},
      {"\xf0\x9f\x98", r},
      {"\xf0\x9f\x98\xc3\xa9", r + "\xc3\xa9"},
      {"\x80\x80", r + r},                       // stray continuation bytes
      {"{\"k\":\"0123456789\xff\"}", "{\"k\":\"0123456789" + r + "\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_ill_formed_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(replace_ill_formed_utf8(c.in))) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(UnicodeTextTest, IncompleteTail) {
  const struct {
    std::string_view text;
    std::size_t tail;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xc3", 1},
      {"a\xe2\x82", 2},
      {"\xf0\x9f\x98", 3},
      {"\xf0", 1},
      {"a\xc3\xa9", 0},          // complete
      {"\xf0\x9f\x98\x80", 0},  // complete
      {"a\xff", 0},               // no sequence starts with FF
      {"a\xc0", 0},
      {"a\xe0\x80", 0},          // ill-formed already, not incomplete
      {"a\xed\xa0", 0},
      {"\x80\x80\x80", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(incomplete_utf8_tail(c.text), c.tail) << c.text;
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
