/*
 * Turns a query string into decoded name and value pairs, and on top of them reads a fixed list of
 * fields. Splitting works on the raw text and decoding comes after, so an escaped "&" or "=" stays
 * part of its piece. The pieces are views into the caller's text, while the pairs handed back own
 * their strings.
 */
#include "api/server/form_query.h"

#include <cstddef>

#include "api/routes/percent_escapes.h"
#include "json/error_text.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  // Pluses become spaces before the escapes are decoded, so "%2B" still yields a real "+"; the
  // other order would turn it into a space.
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return replace_ill_formed_utf8(percent_decoded(spaced));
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
    // A present but empty value counts as given, so "id=&id=1" is refused too.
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
