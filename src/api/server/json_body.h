// The JSON body extractor of the frame's JSON endpoints. Checks, in order:
// the content type names a JSON media type ("application/json" or any
// "type/subtype+json", parameters allowed, letter case ignored), else 415;
// the body is within the limit, else 413; it parses as one JSON document,
// else 400. Each rejection is a plain-text answer.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_SERVER_JSON_BODY_H_
#define MARNIVOLE_API_SERVER_JSON_BODY_H_

#include <expected>
#include <optional>
#include <string_view>

#include "api/server/http_message.h"
#include "json/json_value.h"

namespace marnivole {

bool is_json_content_type(std::string_view content_type);

std::expected<JsonValue, HttpAnswer> json_body(const HttpRequest& request);

// The frame's 413 answer.
HttpAnswer body_too_large_answer();

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_JSON_BODY_H_
