/*
 * Cuts a request target at its first `?`, keeping it whole without one, and builds UTF-8 plain
 * text answers.
 */
#include "api/http_message.h"

namespace marnivole {

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

HttpAnswer plain_text_answer(std::uint16_t status, std::string text) {
  HttpAnswer answer;
  answer.status = status;
  answer.content_type = "text/plain; charset=utf-8";
  answer.body = std::move(text);
  return answer;
}

}  // namespace marnivole
