/*
 * Reads what a design change needs from its request: parse_design_input turns the body into a JSON
 * value, and designer_id then takes the designer from that value and checks it against the
 * principal. A refusal comes back as a finished error answer that the caller can return as it is.
 */
#include "api/design/design_input.h"

#include "api/auth/principal_readers.h"
#include "json/json_reader.h"
#include "json/unicode_text.h"

namespace marnivole {

std::expected<JsonValue, DesignAnswer> parse_design_input(std::string_view body) {
  std::expected<JsonValue, JsonError> input = parse_json(body);
  if (!input) return std::unexpected(design_error(422, "MARNIVOLE_INVALID_REQUEST", input.error().to_string()));
  return std::move(*input);
}

std::expected<std::string, DesignAnswer> designer_id(const JsonValue& principal, const JsonValue& input) {
  const JsonValue* value = input.find("designer_id");
  std::string_view designer =
      value != nullptr && value->is_string() ? trim_unicode_white_space(value->as_string()) : std::string_view();
  // A missing, non-string or blank member has become an empty view by now, so one check refuses
  // them all.
  if (designer.empty()) return std::unexpected(design_error(422, "MARNIVOLE_INVALID_REQUEST", "designer_id is required"));
  const std::string subject = principal_subject(principal);
  // Only the designer is folded here, so the comparison relies on principal_subject giving lower
  // case: "Alice" passes for the subject "alice".
  if (subject != "anonymous" && ascii_lowercase(designer) != subject) {
    return std::unexpected(
        design_error(403, "MARNIVOLE_DESIGNER_SUBJECT_MISMATCH", "designer_id must match authenticated subject"));
  }
  // designer is only a view, so the result takes its own copy and stays valid when the caller
  // moves the input away.
  return std::string(designer);
}

}  // namespace marnivole
