/*
 * Escapes chosen bytes of a text as %XX and turns such escapes back into bytes, one pass each way.
 */
#include "api/routes/percent_escapes.h"

#include <cstddef>

namespace marnivole {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// '%' is escaped only if `reserved` lists it; without that, a literal "%41" would decode to "A".
void push_percent_encoded(std::string& out, std::string_view text, std::string_view reserved) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    if (reserved.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    // Where char is signed, a byte like 0xC3 is negative and would index before kHex.
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
}

std::string percent_decoded(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "%2F" gives 2 * 16 + 15 = 47, '/'; a cut or non-hex escape ("%2", "%G1") stays as written.
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

}  // namespace marnivole
