/*
 * Chooses the directory for answer files, then opens them there. The chosen path travels with a
 * flag telling whether it was configured, which later decides how a failed opening is worded.
 * Neither step reports an error to its caller: problems become notices.
 */
#include "api/server/answer_files_setting.h"

#include <unistd.h>

#include "api/config/environment_variable.h"
#include "api/config/given_setting.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

constexpr std::string_view kDirectorySetting = "MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY";

}  // namespace

std::string default_answer_files_directory() {
  // The effective user id keeps servers run by different users apart.
  return "/var/tmp/marnivole-answers-" + std::to_string(::geteuid());
}

AnswerFilesDirectory answer_files_directory(const std::optional<std::string>& given) {
  // Trimming only tests for blankness; the path keeps its own surrounding spaces.
  if (given && !trim_unicode_white_space(*given).empty()) return {.path = *given, .given = true, .notice = {}};
  AnswerFilesDirectory directory{.path = default_answer_files_directory(), .given = false, .notice = {}};
  // An unset variable takes the default silently; only a blank one earns a notice.
  if (given) {
    directory.notice = (given->empty() ? given_empty_setting(kDirectorySetting)
                                       : given_path_setting(kDirectorySetting, *given) + " is blank") +
                       ": using " + shown_path_value(directory.path) + " (the default)";
  }
  return directory;
}

AnswerFilesDirectory answer_files_directory_from_environment() {
  // The temporary string supplies the terminating NUL and lives until the call returns.
  return answer_files_directory(environment_variable(std::string(kDirectorySetting).c_str()));
}

AnswerFilesOpening open_answer_files(const AnswerFilesDirectory& directory, std::uint64_t bytes) {
  auto files = AnswerFiles::open(directory.path, bytes);
  if (files) return {.files = std::move(*files), .notice = std::nullopt};
  const std::string named = directory.given ? given_path_setting(kDirectorySetting, directory.path)
                                            : "the answer files' directory " + shown_path_value(directory.path);
  std::string notice = named + " " + files.error() + ": answers waiting for their clients stay in memory";
  if (!directory.given) notice += " (" + std::string(kDirectorySetting) + " chooses another)";
  // The caller must expect null files here and carry on without them.
  return {.files = nullptr, .notice = std::move(notice)};
}

}  // namespace marnivole
