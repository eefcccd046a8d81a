#include "api/server/answer_files_setting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace answer_files_setting_test {

namespace fs = std::filesystem;

// The directory the setting chooses: the one given, else the default, a
// blank value named as it is taken for unset.
TEST(AnswerFilesSetting, ABlankDirectoryTakesTheDefaultAndIsNamed) {
  const std::string fallback = default_answer_files_directory();
  EXPECT_EQ(fallback, "/var/tmp/marnivole-answers-" + std::to_string(::geteuid()));
  const std::string named = "MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY=";
  const struct {
    std::optional<std::string> given;
    std::string path;
    bool given_used;
    std::optional<std::string> notice;
  } cases[] = {
      {std::nullopt, fallback, false, std::nullopt},
      {"/srv/answers", "/srv/answers", true, std::nullopt},
      {" /srv/answers", " /srv/answers", true, std::nullopt},
      {"", fallback, false, named + R"("" is empty: using ")" + fallback + R"(" (the default))"},
      {" \t", fallback, false, named + R"(" \x09" is blank: using ")" + fallback + R"(" (the default))"},
  };
  for (const auto& c : cases) {
    const AnswerFilesDirectory directory = answer_files_directory(c.given);
    EXPECT_EQ(directory.path, c.path) << c.given.value_or("(unset)");
    EXPECT_EQ(directory.given, c.given_used) << c.given.value_or("(unset)");
    EXPECT_EQ(directory.notice, c.notice) << c.given.value_or("(unset)");
  }
}

// A directory that can hold the answer files is used (made when missing);
// one that cannot is named, its path whole and escaped, with why, and the
// server goes without them, having made nothing.
TEST(AnswerFilesSetting, ADirectoryThatCannotHoldThemIsNamedWholeAndAnswersStayInMemory) {
  testing::TempDir root;
  const std::string open_to_others = root.file("shared");
  fs::create_directory(open_to_others);
  fs::permissions(open_to_others, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const std::string a_file = root.file("file");
  std::fclose(std::fopen(a_file.c_str(), "w"));
  const std::string in_memory = "/dev/shm/answers-" + std::to_string(::getpid());
  const std::string setting = "MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY=";
  const std::string stay = ": answers waiting for their clients stay in memory";
  const struct {
    std::string path;
    bool given;
    std::optional<std::string> notice;  // none: opened
  } cases[] = {
      {root.file("answers"), true, std::nullopt},
      {open_to_others, true,
       setting + "\"" + open_to_others + "\" may be entered by others (mode 0755, wanted 0700)" + stay},
      // The end of a long path is where it went wrong: shown whole.
      {root.file("af/nope/deeper"), true,
       setting + "\"" + root.file("af/nope/deeper") + "\" cannot be made: its parent \"" + root.file("af/nope") +
           "\" does not exist" + stay},
      {a_file + "/answers", true,
       setting + "\"" + a_file + "/answers\" cannot be made: its parent \"" + a_file + "\" is not a directory" +
           stay},
      // A control byte cannot start a line of its own.
      {root.file("no\nmarnivole server on http://x/answers"), true,
       setting + "\"" + root.file("no\\x0amarnivole server on http://x/answers") + "\" cannot be made: its parent \"" +
           root.file("no\\x0amarnivole server on http://x") + "\" does not exist" + stay},
      {in_memory, true, setting + "\"" + in_memory + "\" is in memory (tmpfs), where a file saves no memory" + stay},
      // The default, named as such, with the setting that chooses another.
      {root.file("no/answers"), false,
       "the answer files' directory \"" + root.file("no/answers") + "\" cannot be made: its parent \"" +
           root.file("no") + "\" does not exist" + stay + " (MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY chooses another)"},
  };
  for (const auto& c : cases) {
    if (c.path == in_memory && !fs::is_directory("/dev/shm")) continue;
    const AnswerFilesOpening opening = open_answer_files({.path = c.path, .given = c.given, .notice = {}}, 1 << 20);
    EXPECT_EQ(opening.notice, c.notice) << c.path;
    EXPECT_EQ(opening.files == nullptr, c.notice.has_value()) << c.path;
    EXPECT_EQ(fs::exists(c.path), !c.notice || c.path == open_to_others) << c.path;
  }
}

}  // namespace answer_files_setting_test
}  // namespace marnivole
