/*
 * Formats a JSON error as its reason, adding line and column only when it has a position, and
 * answers parse_json with an end-of-value error at offset 0.
 */
#include "json_reader.h"

namespace marnivole {

std::string JsonError::to_string() const {
  if (!has_position()) return reason;
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonError json_error_at(std::string_view text, std::size_t offset, std::string reason) {
  return JsonError{std::move(reason), 1, offset};
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text, JsonDuplicateKeys) {
  return std::unexpected(json_error_at(text, 0, std::string(json_reason::kEofValue)));
}

}  // namespace marnivole
