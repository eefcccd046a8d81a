/*
 * Builds error answers and reads their code back; the store variant builds on the plain one and
 * adds the kind of text refusal.
 */
#include "workflow/design/design_answer.h"

#include <utility>

namespace marnivole {

DesignAnswer design_error(std::uint16_t status, std::string_view code, std::string message) {
  JsonObject body;
  body.insert_or_assign("code", JsonValue(code));
  body.insert_or_assign("message", JsonValue(std::move(message)));
  return DesignAnswer{.status = status, .body = JsonValue(std::move(body))};
}

DesignAnswer design_store_error(std::uint16_t status, std::string_view code, const DatabaseError& error) {
  DesignAnswer answer = design_error(status, code, error.display());
  answer.refused_text = unstorable_text(error);
  return answer;
}

// The view points into the answer's body, so it must not outlive the answer. A code that is not a
// string counts as none.
std::string_view design_error_code(const DesignAnswer& answer) noexcept {
  const JsonValue* code = answer.body.find("code");
  return code != nullptr && code->is_string() ? std::string_view(code->as_string()) : std::string_view();
}

}  // namespace marnivole
