#include "api/server/answer_files_setting.h"

#include <unistd.h>

#include "api/config/environment_variable.h"
#include "api/config/given_setting.h"
#include "api/config/number_setting.h"

namespace marnivole {

namespace {

constexpr std::string_view kDirectorySetting = "MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY";

}  // namespace

std::string default_answer_files_directory() {
  return "/var/tmp/marnivole-answers-" + std::to_string(::geteuid());
}

AnswerFilesOpening open_answer_files(const std::optional<std::string>& directory, std::uint64_t bytes) {
  const std::string used = directory.value_or(default_answer_files_directory());
  auto files = AnswerFiles::open(used, bytes);
  if (files) return {.files = std::move(*files), .notice = std::nullopt};
  const std::string named = directory ? given_setting(kDirectorySetting, *directory)
                                      : "the answer files' directory " + shown_setting_value(used);
  std::string notice = named + " " + files.error() + ": answers waiting for their clients stay in memory";
  if (!directory) notice += " (" + std::string(kDirectorySetting) + " chooses another)";
  return {.files = nullptr, .notice = std::move(notice)};
}

AnswerFilesOpening open_answer_files_from_environment() {
  return open_answer_files(environment_variable(std::string(kDirectorySetting).c_str()),
                           number_setting(NumberSettingId::kServerAnswerFilesMib) << 20);
}

}  // namespace marnivole
