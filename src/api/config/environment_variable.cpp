/*
 * Copies names and values out of the process's environment block into strings the caller owns, so
 * they stay valid if the block later changes.
 */
#include "api/config/environment_variable.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "json/unicode_text.h"

namespace marnivole {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Without a '=', find gives npos and substr keeps the whole entry as the name.
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace marnivole
