#include "api/server/form_query.h"

#include <cstddef>

#include "json/error_text.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of the longest prefix of a well-formed UTF-8 sequence at p (at least
// one): the part that one U+FFFD replaces.
std::size_t ill_formed_prefix(const unsigned char* p, const unsigned char* end) {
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
    return 1;
  }
  std::size_t i = 1;
  for (; i < size && p + i < end; ++i) {
    const unsigned char next = p[i];
    if (i == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) break;
  }
  return i;
}

// UTF-8 decoding without failure: ill-formed sequences become U+FFFD.
std::string utf8_lossy(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char* start = p;
    const char32_t c = decode_utf8_char(p, end);
    const bool replaced = c == 0xFFFD && !(p - start == 3 && start[0] == 0xEF && start[1] == 0xBF && start[2] == 0xBD);
    if (!replaced) {
      out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
      continue;
    }
    out += "\xEF\xBF\xBD";
    p = start + ill_formed_prefix(start, end);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(std::move(bytes));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      const std::string_view name = piece.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
      pairs.emplace_back(form_decode(name), form_decode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::expected<std::vector<std::optional<std::string>>, std::string> read_form_fields(
    std::string_view query, std::initializer_list<std::string_view> fields) {
  std::vector<std::optional<std::string>> values(fields.size());
  for (auto& [name, value] : form_pairs(query)) {
    std::size_t index = 0;
    for (std::string_view field : fields) {
      if (field == name) break;
      ++index;
    }
    if (index == fields.size()) continue;
    if (values[index]) {
      return std::unexpected(error_text("Failed to deserialize query string: duplicate field `{}`", {name}));
    }
    values[index] = std::move(value);
  }
  return values;
}

std::string_view target_query(std::string_view target) {
  const std::size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

}  // namespace marnivole
