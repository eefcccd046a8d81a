#include "json/unicode_text.h"

#include <cstdint>
#include <cstring>

#include "json/unicode_tables.h"

namespace marnivole {

namespace {

inline unsigned char ascii_lower(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline const unsigned char* bytes(std::string_view text) noexcept {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// `p` moved past the bytes below 0x80 that start at it, eight at a time
// while it can: most text the system writes is ASCII.
inline const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) noexcept {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

// At `p` (p < end, *p >= 0x80): the length of the well-formed sequence there
// when there is one (2 to 4, `whole` true), else the length of its maximal
// subpart: the bytes that begin a well-formed sequence (at least one, `whole`
// false).
inline std::size_t sequence_at(const unsigned char* p, const unsigned char* end, bool& whole) noexcept {
  const unsigned char lead = p[0];
  std::size_t size = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    whole = false;
    return 1;
  }
  std::size_t i = 1;
  for (; i < size && p + i < end; ++i) {
    const unsigned char next = p[i];
    if (i == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) break;
  }
  whole = i == size;
  return i;
}

// From `p`: the end of the well-formed run that starts there; where that is
// not `end`, `size` is the length of the maximal subpart found there.
inline const unsigned char* well_formed_run(const unsigned char* p, const unsigned char* end,
                                            std::size_t& size) noexcept {
  for (;;) {
    p = skip_ascii(p, end);
    if (p == end) return p;
    bool whole = false;
    size = sequence_at(p, end, whole);
    if (!whole) return p;
    p += size;
  }
}

}  // namespace

char32_t decode_utf8_char(const unsigned char*& p, const unsigned char* end) noexcept {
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

bool is_valid_utf8(std::string_view text) noexcept {
  const unsigned char* p = bytes(text);
  const unsigned char* end = p + text.size();
  std::size_t size = 0;
  return well_formed_run(p, end, size) == end;
}

std::string replace_ill_formed_utf8(std::string text) {
  const unsigned char* run = bytes(text);
  const unsigned char* end = run + text.size();
  std::size_t size = 0;
  const unsigned char* p = well_formed_run(run, end, size);
  if (p == end) return text;  // well-formed: read once, returned as it is
  std::string out;
  out.reserve(text.size() + 8);
  for (;;) {
    // The well-formed run up to the next ill-formed sequence, copied whole.
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) return out;
    out += "\xEF\xBF\xBD";
    run = p + size;
    p = well_formed_run(run, end, size);
  }
}

std::size_t incomplete_utf8_tail(std::string_view text) noexcept {
  const unsigned char* end = bytes(text) + text.size();
  // Back to the last byte that is not a continuation byte: a sequence left
  // incomplete starts at most three bytes before the end.
  std::size_t back = 1;
  while (back <= text.size() && back <= 3 && (end[-static_cast<std::ptrdiff_t>(back)] & 0xC0) == 0x80) ++back;
  if (back > text.size() || back > 3) return 0;
  const unsigned char* start = end - back;
  if (*start < 0xC2 || *start > 0xF4) return 0;  // ASCII, or no sequence starts here
  bool whole = false;
  const std::size_t size = sequence_at(start, end, whole);
  return !whole && size == back ? back : 0;
}

std::string_view trim_spaces_and_tabs(std::string_view text) noexcept {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  const unsigned char* begin = bytes(text);
  const unsigned char* end = begin + text.size();
  while (begin < end) {
    const unsigned char* next = begin;
    if (!unicode_is_white_space(decode_utf8_char(next, end))) break;
    begin = next;
  }
  while (end > begin) {
    const unsigned char* start = end - 1;  // back to the lead byte of the last character
    while (start > begin && (*start & 0xC0) == 0x80 && end - start < 4) --start;
    const unsigned char* next = start;
    if (!unicode_is_white_space(decode_utf8_char(next, end)) || next != end) break;
    end = start;
  }
  return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t end = text.find(separator);
    const std::string_view piece = trim_unicode_white_space(text.substr(0, end));
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

void ascii_lowercase_in_place(std::string& text) noexcept {
  for (char& c : text) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  ascii_lowercase_in_place(out);
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (seen++ == count) return text.substr(0, i);
  }
  return text;
}

}  // namespace marnivole
