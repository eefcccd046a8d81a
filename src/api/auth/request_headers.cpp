/*
 * Finds header fields by name in a list kept in arrival order, and checks header values byte by
 * byte. Lookups are linear scans, and the views they return point into the list's own strings, so
 * they hold only while the list lives unchanged.
 */
#include "api/auth/request_headers.h"

#include "json/unicode_text.h"

namespace marnivole {

std::optional<std::string_view> HeaderList::first(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (ascii_equal_ignoring_case(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool is_visible_ascii_header_value(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

bool is_header_value(std::string_view text) noexcept {
  for (const char c : text) {
    // Where char is signed, byte 0xC3 would be negative and fail the 0x20 test without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::vector<std::string_view> HeaderList::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [field, value] : fields_) {
    if (ascii_equal_ignoring_case(field, name)) values.emplace_back(value);
  }
  return values;
}

}  // namespace marnivole
