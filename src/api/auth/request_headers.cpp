#include "api/auth/request_headers.h"

#include "json/unicode_text.h"

namespace marnivole {

std::optional<std::string_view> HeaderList::first(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (ascii_equal_ignoring_case(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderList::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [field, value] : fields_) {
    if (ascii_equal_ignoring_case(field, name)) values.emplace_back(value);
  }
  return values;
}

}  // namespace marnivole
