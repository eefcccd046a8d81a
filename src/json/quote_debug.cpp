/*
 * Writes a text between double quotes, one decoded character at a time. Short escapes are handled
 * first, then the Unicode tables choose between a hexadecimal escape and the source bytes. The
 * string-returning form runs the appending one on an empty string.
 */
#include "json/quote_debug.h"

#include <charconv>
#include <cstdint>

#include "json/unicode_tables.h"
#include "json/unicode_text.h"

namespace marnivole {

void push_quote_debug(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.push_back('"');
  while (p < end) {
    const unsigned char* start = p;
    const char32_t c = decode_utf8_char(p, end);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        continue;
      case '\\':
        out.append("\\\\", 2);
        continue;
      case '\t':
        out.append("\\t", 2);
        continue;
      case '\r':
        out.append("\\r", 2);
        continue;
      case '\n':
        out.append("\\n", 2);
        continue;
      case '\0':
        out.append("\\0", 2);
        continue;
      default:
        break;
    }
    const bool plain_ascii = c >= 0x20 && c < 0x7F;
    if (!plain_ascii && (!unicode_is_printable(c) || unicode_is_grapheme_extend(c))) {
      // Eight digits are enough: the largest code point, 10FFFF, takes six.
      char buf[8];
      const auto result = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
      out.append("\\u{", 3);
      out.append(buf, static_cast<std::size_t>(result.ptr - buf));
      out.push_back('}');
    } else if (c == 0xFFFD && p - start == 1) {
      // U+FFFD from a single byte means malformed input; a genuine one spans three bytes and is
      // copied below.
      out.append("\xEF\xBF\xBD", 3);
    } else {
      out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    }
  }
  out.push_back('"');
}

std::string quote_debug(std::string_view text) {
  std::string out;
  push_quote_debug(out, text);
  return out;
}

}  // namespace marnivole
