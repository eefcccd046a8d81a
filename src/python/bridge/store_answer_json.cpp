/*
 * Appends number, boolean, string and run answers to the caller's text. These are the leaves that
 * the header's optional and list templates recurse down to.
 */
#include "python/bridge/store_answer_json.h"

#include "json/json_writer.h"

namespace marnivole {

AnswerResult push_answer(std::string& out, std::int64_t value) {
  push_i64(out, value);
  return {};
}

AnswerResult push_answer(std::string& out, std::uint64_t value) {
  push_u64(out, value);
  return {};
}

AnswerResult push_answer(std::string& out, bool value) {
  out += value ? "true" : "false";
  return {};
}

AnswerResult push_answer(std::string& out, std::string&& value) {
  push_compact_json_string(out, value);
  return {};
}

AnswerResult push_answer(std::string& out, ServerRun&& run) {
  // The stored texts are parsed before anything is appended, so an unreadable run adds nothing
  // itself, though an enclosing list has already written its bracket.
  auto answer = server_run_answer(std::move(run));
  if (!answer) return std::unexpected(std::move(answer.error()));
  push_record_text(out, *answer);
  return {};
}

AnswerResult push_answer(std::string& out, ServerRunEvent&& event) {
  auto answer = server_run_event_answer(std::move(event));
  if (!answer) return std::unexpected(std::move(answer.error()));
  push_record_text(out, *answer);
  return {};
}

}  // namespace marnivole
