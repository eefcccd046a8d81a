#include "api/config/given_setting.h"

#include <gtest/gtest.h>

#include <string>

namespace marnivole {
namespace given_setting_test {

// A notice shows a value bounded and on one line; a word setting shows
// only a word.
TEST(GivenSetting, BoundedAndEscaped) {
  struct Case {
    std::string value;
    std::string shown;
    std::string word_shown;
  };
  const std::string long_value(1 << 20, '7');
  const Case cases[] = {
      {"postgres", R"(N="postgres")", R"(N="postgres")"},
      {" pg", R"(N=" pg")", R"(N=" pg")"},
      {"", R"(N="")", R"(N="")"},
      {"a\"b\\c", R"(N="a\"b\\c")", "N (5 bytes, not shown)"},
      {"\x1b[2J\r\n", R"(N="\x1b[2J\x0d\x0a")", "N (6 bytes, not shown)"},
      {"caf\xC3\xA9", R"(N="caf\xc3\xa9")", "N (5 bytes, not shown)"},
      {"postgresql://u:hunter22@db/app", R"(N="postgresql://u:hunter22@db/app")", "N (30 bytes, not shown)"},
      {"host=db password=hunter22", R"(N="host=db password=hunter22")", "N (25 bytes, not shown)"},
      {std::string(32, 'a'), "N=\"" + std::string(32, 'a') + "\"", "N=\"" + std::string(32, 'a') + "\""},
      {std::string(33, 'a'), "N=\"" + std::string(32, 'a') + "\"... (33 bytes)", "N (33 bytes, not shown)"},
      {long_value, "N=\"" + std::string(32, '7') + "\"... (1048576 bytes)", "N (1048576 bytes, not shown)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(given_setting("N", c.value), c.shown);
    EXPECT_EQ(given_word_setting("N", c.value), c.word_shown);
  }
}

// A path is shown whole, its end included, but escaped as any value, and
// cut past what any path may be.
TEST(GivenSetting, APathIsShownWholeAndEscaped) {
  const std::string deep = "/tmp/answer-files-test-Xa1b2C/af/nope/deeper";
  const struct {
    std::string value;
    std::string shown;
  } cases[] = {
      {deep, "N=\"" + deep + "\""},
      {"/srv/a\nmarnivole server on http://x", R"(N="/srv/a\x0amarnivole server on http://x")"},
      {"/srv/\"a\"", R"(N="/srv/\"a\"")"},
      {std::string(4096, 'p'), "N=\"" + std::string(4096, 'p') + "\""},
      {std::string(5000, 'p'), "N=\"" + std::string(4096, 'p') + "\"... (5000 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(given_path_setting("N", c.value), c.shown);
    EXPECT_EQ("N=" + shown_path_value(c.value), c.shown);
  }
}

}  // namespace given_setting_test
}  // namespace marnivole
