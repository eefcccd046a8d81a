/*
 * Builds notice text from a setting's name and value. The quoted forms all end in shown_value and
 * differ in the byte limit they pass, while given_word_setting first decides whether the value may
 * be quoted at all. The limit counts input bytes before escaping, so 32 control bytes become 128
 * characters between the quotes.
 */
#include "api/config/given_setting.h"

#include <algorithm>

namespace marnivole {

namespace {

constexpr std::size_t kShownBytes = 32;
constexpr std::size_t kShownPathBytes = 4096;

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ' ';
}

// `value` quoted and escaped, of it the first `shown` bytes.
std::string shown_value(std::string_view value, std::size_t shown) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "\"";
  for (const char c : value.substr(0, shown)) {
    // Where char is signed, 0xC3 would be negative and the shift below would index before kHex;
    // unsigned, it gives 'c' then '3'.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
    }
  }
  text += '"';
  if (value.size() > shown) text += "... (" + std::to_string(value.size()) + " bytes)";
  return text;
}

}  // namespace

std::string given_setting(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + shown_setting_value(value);
}

std::string shown_setting_value(std::string_view value) { return shown_value(value, kShownBytes); }

std::string given_path_setting(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + shown_path_value(value);
}

std::string shown_path_value(std::string_view value) { return shown_value(value, kShownPathBytes); }

std::string given_word_setting(std::string_view name, std::string_view value) {
  // Length is tested first, so an oversized value is not scanned; an empty one passes both tests
  // and shows as "".
  if (value.size() <= kShownBytes && std::ranges::all_of(value, is_word_character)) return given_setting(name, value);
  return std::string(name) + " (" + std::to_string(value.size()) + " bytes, not shown)";
}

std::string given_empty_setting(std::string_view name) { return given_setting(name, "") + " is empty"; }

}  // namespace marnivole
