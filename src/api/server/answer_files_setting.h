// The answer files of the server (api/budget/answer_files.h), as the
// environment sets them:
//
//   MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY  where (default
//                                            /var/tmp/marnivole-answers-{uid},
//                                            on disk where /tmp is in memory)
//   MARNIVOLE_SERVER_ANSWER_FILES_MIB        how much they may hold in all
//                                            (api/config/number_setting.h:
//                                            4096 by default)
//
// The start takes them in two steps. `answer_files_directory`, with the
// other settings, chooses the directory: the one given, or the default
// when the setting is unset, or blank (empty or white space only), as a
// blank text setting is taken as unset elsewhere and an empty number takes
// its default; a blank value is named in a start notice, in the form of
// the settings not taken as given (start_announcement.h):
//
//   marnivole server: MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY="" is empty: using "/var/tmp/marnivole-answers-1000" (the default)
//
// `open_answer_files`, once the start will serve (its listener bound, its
// store open), opens them there, so that a start that fails makes no
// directory. A directory that cannot hold them (one that others may enter,
// a link, one in memory, one whose parent is missing, one on a file system
// that cannot punch holes) is named in a start notice, its path whole
// (given_setting.h, given_path_setting), with why, and the server starts
// without them: answers waiting for their clients stay in memory, as the
// memory budget then holds them.
//
//   marnivole server: MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY="/srv/a" is a link: answers waiting for their clients stay in memory
//
// Thread-safety: reads the environment; run once, at the start.
#ifndef MARNIVOLE_API_SERVER_ANSWER_FILES_SETTING_H_
#define MARNIVOLE_API_SERVER_ANSWER_FILES_SETTING_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/budget/answer_files.h"

namespace marnivole {

// Where the files go, and how a notice names that place: the setting as
// given, or the default; `notice` names a blank value.
struct AnswerFilesDirectory {
  std::string path;
  bool given = false;
  std::optional<std::string> notice;
};

struct AnswerFilesOpening {
  std::shared_ptr<AnswerFiles> files;  // null: none
  std::optional<std::string> notice;
};

std::string default_answer_files_directory();
// The directory of the setting `given` (nullopt: unset).
AnswerFilesDirectory answer_files_directory(const std::optional<std::string>& given);
AnswerFilesDirectory answer_files_directory_from_environment();
// The files in `directory`, `bytes` their bound.
AnswerFilesOpening open_answer_files(const AnswerFilesDirectory& directory, std::uint64_t bytes);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_ANSWER_FILES_SETTING_H_
