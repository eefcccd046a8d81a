#include "api/config/environment_variable.h"

#include <cstdlib>

#include "json/unicode_text.h"

namespace marnivole {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace marnivole
