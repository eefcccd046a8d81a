#include "api/server/answer_files_setting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "api/config/given_setting.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace answer_files_setting_test {

namespace fs = std::filesystem;

// A directory that can hold the answer files is used (made when missing);
// one that cannot is named, with why, and the server goes without them.
TEST(AnswerFilesSetting, ADirectoryThatCannotHoldThemIsNamedAndAnswersStayInMemory) {
  testing::TempDir root;
  const std::string missing = root.file("answers");
  const std::string open_to_others = root.file("shared");
  fs::create_directory(open_to_others);
  fs::permissions(open_to_others, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const std::string stay = ": answers waiting for their clients stay in memory";
  const struct {
    std::optional<std::string> given;
    std::optional<std::string> notice;  // none: opened
  } cases[] = {
      {missing, std::nullopt},
      {open_to_others, given_setting("MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", open_to_others) +
                           " may be entered by others (mode 0755, wanted 0700)" + stay},
      {"", R"(MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY="" is not set)" + stay},
  };
  for (const auto& c : cases) {
    const AnswerFilesOpening opening = open_answer_files(c.given, 1 << 20);
    EXPECT_EQ(opening.notice, c.notice) << c.given.value_or("(unset)");
    EXPECT_EQ(opening.files == nullptr, c.notice.has_value()) << c.given.value_or("(unset)");
  }
  // In memory: refused, and said so.
  if (fs::is_directory("/dev/shm")) {
    const std::string in_memory = "/dev/shm/answers-" + std::to_string(::getpid());
    const AnswerFilesOpening opening = open_answer_files(in_memory, 1 << 20);
    std::error_code ignored;
    fs::remove(in_memory, ignored);
    EXPECT_EQ(opening.files, nullptr);
    EXPECT_EQ(opening.notice, given_setting("MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", in_memory) +
                                  " is in memory (tmpfs), where a file saves no memory" + stay);
  }
  EXPECT_EQ(default_answer_files_directory(), "/var/tmp/marnivole-answers-" + std::to_string(::geteuid()));
}

}  // namespace answer_files_setting_test
}  // namespace marnivole
