/*
 * Cuts the path out of a request target and builds answers; the text and JSON forms go through
 * body_answer, which leaves the remaining fields at their defaults.
 */
#include "api/server/http_message.h"

namespace marnivole {

// Without a "?" find gives npos and substr keeps the whole target. The result points into the
// caller's text and must not outlive it.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

HttpAnswer body_answer(std::uint16_t status, std::string content_type, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  answer.content_type = std::move(content_type);
  answer.body = std::move(body);
  return answer;
}

HttpAnswer plain_text_answer(std::uint16_t status, std::string text) {
  return body_answer(status, "text/plain; charset=utf-8", std::move(text));
}

HttpAnswer json_answer(std::uint16_t status, std::string body) {
  return body_answer(status, "application/json", std::move(body));
}

}  // namespace marnivole
