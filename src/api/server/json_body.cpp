/*
 * Decides whether a request carries JSON and parses its body, turning each refusal into a finished
 * answer the caller can return as it is. The media type is judged from the header text alone,
 * before the body is looked at.
 */
#include "api/server/json_body.h"

#include <string>

#include "json/json_reader.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_equal_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  const std::string_view media = trim_spaces_and_tabs(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size()) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (ascii_equal_ignoring_case(type, "application") && ascii_equal_ignoring_case(subtype, "json")) return true;
  // The size check asks for a name before the five characters of "+json": "application/ld+json"
  // passes, "application/+json" does not.
  return subtype.size() > 5 && ends_with_ignoring_case(subtype, "+json");
}

HttpAnswer body_too_large_answer() {
  return plain_text_answer(413, "Request body exceeds the limit of 2097152 bytes");
}

std::expected<JsonValue, HttpAnswer> json_body(const HttpRequest& request) {
  const std::optional<std::string_view> content_type = request.headers.first("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(
        plain_text_answer(415, "Unsupported media type: the request body must be JSON (Content-Type: application/json)"));
  }
  // A null body is answered as one over the limit; past this line the body may be dereferenced.
  if (!request.body) return std::unexpected(body_too_large_answer());
  auto value = parse_json(*request.body);
  if (!value) {
    return std::unexpected(
        plain_text_answer(400, "Failed to parse the request body as JSON: " + value.error().to_string()));
  }
  return std::move(*value);
}

}  // namespace marnivole
