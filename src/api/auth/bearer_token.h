// Bearer token extraction: the first step of jwt_claims.
//
// 1. The first `authorization` header; none, or a value holding a byte other
//    than tab or 0x20-0x7E: "Missing bearer token".
// 2. The value splits at its first space (0x20); no space: missing.
// 3. The part before it must be "bearer" in any ASCII case; else missing.
// 4. The token is the rest, trimmed of Unicode white space. An empty token is
//    returned as it is (verification refuses it).
//
// Thread-safety: pure function.
#ifndef MARNIVOLE_API_AUTH_BEARER_TOKEN_H_
#define MARNIVOLE_API_AUTH_BEARER_TOKEN_H_

#include <expected>
#include <string_view>

#include "api/auth/jwt_error.h"
#include "api/auth/request_headers.h"

namespace marnivole {

// The token, a view into the header value; the only error is
// JwtError::MissingBearerToken.
std::expected<std::string_view, JwtError> bearer_token(const RequestHeaders& headers);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_BEARER_TOKEN_H_
