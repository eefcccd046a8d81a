// GET /api/auth/me: who the caller's token says it is.
//
// 401 "Not authenticated" outside token mode, when the token does not verify,
// or when no user id is found: the claims' "user_id" when a string (taken
// even when empty), else "sub" when a string; an empty id refuses. The answer,
// keys in order: "user_id"; "email" ("email" when a string, else "sub" when a
// string, else null); "display_name" ("name" as it is, null when missing);
// "is_active" true (the user store is not consulted); "role" and "ns" as
// they are, null when missing.
//
// Thread-safety: pure functions of their arguments and the wall clock.
#ifndef MARNIVOLE_API_AUTH_ME_ANSWER_H_
#define MARNIVOLE_API_AUTH_ME_ANSWER_H_

#include <expected>

#include "api/auth/auth_config.h"
#include "api/auth/auth_failure.h"
#include "api/auth/request_headers.h"
#include "json/json_value.h"

namespace marnivole {

// From verified claims (the part after verification).
std::expected<JsonObject, AuthFailure> me_answer_from_claims(const JsonObject& claims);

std::expected<JsonObject, AuthFailure> me_answer(const RequestHeaders& headers, const AuthConfig& config);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_ME_ANSWER_H_
