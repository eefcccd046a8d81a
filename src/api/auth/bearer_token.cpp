#include "api/auth/bearer_token.h"

#include "json/unicode_text.h"

namespace marnivole {

std::expected<std::string_view, JwtError> bearer_token(const RequestHeaders& headers) {
  const std::optional<std::string_view> value = headers.first("authorization");
  if (!value || !is_visible_ascii_header_value(*value)) return std::unexpected(JwtError::MissingBearerToken);
  const std::size_t space = value->find(' ');
  if (space == std::string_view::npos || !ascii_equal_ignoring_case(value->substr(0, space), "bearer")) {
    return std::unexpected(JwtError::MissingBearerToken);
  }
  return trim_unicode_white_space(value->substr(space + 1));
}

}  // namespace marnivole
