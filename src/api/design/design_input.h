// Reading a design change: the request body and the designer it names.
//
// parse_design_input(body): the body bytes read as one JSON value of any
//   type; otherwise 422 "MARNIVOLE_INVALID_REQUEST" with the JSON reader's
//   error text (an empty body is not JSON).
// designer_id(principal, input): the input's "designer_id", which must be a
//   string that is not blank once trimmed of Unicode white space (else 422
//   "MARNIVOLE_INVALID_REQUEST" "designer_id is required"). Unless the
//   principal's subject (principal_subject) is "anonymous", the trimmed id in
//   ASCII lower case must equal the subject byte for byte (else 403
//   "MARNIVOLE_DESIGNER_SUBJECT_MISMATCH"). Answers the trimmed id with its
//   letter case kept.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_DESIGN_DESIGN_INPUT_H_
#define MARNIVOLE_API_DESIGN_DESIGN_INPUT_H_

#include <expected>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "workflow/design/design_answer.h"

namespace marnivole {

std::expected<JsonValue, DesignAnswer> parse_design_input(std::string_view body);

std::expected<std::string, DesignAnswer> designer_id(const JsonValue& principal, const JsonValue& input);

}  // namespace marnivole

#endif  // MARNIVOLE_API_DESIGN_DESIGN_INPUT_H_
