/*
 * Words the two parameter refusals; the dollar sign is literal, so position 2 reads "text
 * parameter $2".
 */
#include "store/text_parameter_refusal.h"

#include "json/error_text.h"

namespace marnivole {

std::string nul_text_parameter_refusal(std::size_t position) {
  return error_text("text parameter ${} contains a NUL byte", {position});
}

std::string invalid_text_parameter_refusal(std::size_t position) {
  return error_text("text parameter ${} is not valid UTF-8", {position});
}

}  // namespace marnivole
