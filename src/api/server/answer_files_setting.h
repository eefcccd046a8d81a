// The answer files of the server (api/routes/answer_files.h), as the
// environment sets them:
//
//   MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY  where (default
//                                            /var/tmp/marnivole-answers-{uid},
//                                            on disk where /tmp is in memory)
//   MARNIVOLE_SERVER_ANSWER_FILES_MIB        how much they may hold in all
//                                            (api/config/number_setting.h:
//                                            4096 by default)
//
// A directory that cannot hold them (one that others may enter, a link,
// one in memory, one that cannot be made) is named in a start notice, in
// the form of the settings not taken as given (start_announcement.h), and
// the server starts without them: answers waiting for their clients stay in
// memory, as the memory budget then holds them.
//
//   marnivole server: MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY="/srv/a" is a link: answers waiting for their clients stay in memory
//
// Thread-safety: reads the environment; run once, at the start.
#ifndef MARNIVOLE_API_SERVER_ANSWER_FILES_SETTING_H_
#define MARNIVOLE_API_SERVER_ANSWER_FILES_SETTING_H_

#include <memory>
#include <optional>
#include <string>

#include "api/routes/answer_files.h"

namespace marnivole {

struct AnswerFilesOpening {
  std::shared_ptr<AnswerFiles> files;  // null: none
  std::optional<std::string> notice;
};

std::string default_answer_files_directory();
// `directory` given (nullopt: unset), `bytes` their bound.
AnswerFilesOpening open_answer_files(const std::optional<std::string>& directory, std::uint64_t bytes);
// open_answer_files of the environment's settings.
AnswerFilesOpening open_answer_files_from_environment();

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_ANSWER_FILES_SETTING_H_
