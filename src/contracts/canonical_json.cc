/*
 * Turns JSON text into its canonical text through a parsed tree; a reader error becomes
 * InvalidJson.
 */
#include "canonical_json.h"

#include "json_writer.h"

namespace marnivole {

std::expected<std::string, ContractError> canonical_json_from_str(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(ContractError::InvalidJson(std::move(value.error())));
  return canonical_json(*value, false);
}

}  // namespace marnivole
