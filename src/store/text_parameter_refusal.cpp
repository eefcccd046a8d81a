#include "store/text_parameter_refusal.h"

#include "json/error_text.h"

namespace marnivole {

std::string nul_text_parameter_refusal(std::size_t position) {
  return error_text("text parameter ${} contains a NUL byte", {position});
}

bool ends_with_nul_text_parameter_refusal(std::string_view text) noexcept {
  constexpr std::string_view kHead = "text parameter $";
  constexpr std::string_view kTail = " contains a NUL byte";
  if (!text.ends_with(kTail)) return false;
  text.remove_suffix(kTail.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[text.size() - 1 - digits] >= '0' && text[text.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return false;
  text.remove_suffix(digits);
  return text.ends_with(kHead);
}

}  // namespace marnivole
