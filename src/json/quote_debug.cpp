#include "json/quote_debug.h"

#include <charconv>
#include <cstdint>

#include "json/unicode_tables.h"

namespace marnivole {

namespace {

// Decodes one UTF-8 character at p; a malformed sequence gives U+FFFD and
// consumes one byte.
char32_t next_code_point(const unsigned char*& p, const unsigned char* end) noexcept {
  const unsigned char c = *p;
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++p;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    const char32_t cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    p += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    const char32_t cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      p += 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      p += 4;
      return cp;
    }
  }
  ++p;
  return 0xFFFD;
}

}  // namespace

void push_quote_debug(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.push_back('"');
  while (p < end) {
    const unsigned char* start = p;
    const char32_t c = next_code_point(p, end);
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
      char buf[8];
      const auto result = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
      out.append("\\u{", 3);
      out.append(buf, static_cast<std::size_t>(result.ptr - buf));
      out.push_back('}');
    } else if (c == 0xFFFD && p - start == 1) {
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
