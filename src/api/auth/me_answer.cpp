/*
 * Answers who the caller is from the token alone. me_answer checks the mode, has the token
 * verified and hands the claims to me_answer_from_claims, which only picks and copies fields.
 */
#include "api/auth/me_answer.h"

#include "api/auth/jwt_verifier.h"
#include "json/string_member.h"

namespace marnivole {

namespace {

AuthFailure not_authenticated() { return AuthFailure{401, "Not authenticated"}; }

// Copies the claim with whatever JSON type it has, so "ns" may be a string or an array.
JsonValue claim_or_null(const JsonObject& claims, std::string_view key) {
  const JsonValue* value = claims.find(key);
  return value != nullptr ? *value : JsonValue();
}

}  // namespace

std::expected<JsonObject, AuthFailure> me_answer_from_claims(const JsonObject& claims) {
  const std::string* user_id = string_member(claims, "user_id");
  if (user_id == nullptr) user_id = string_member(claims, "sub");
  if (user_id == nullptr || user_id->empty()) return std::unexpected(not_authenticated());
  const std::string* email = string_member(claims, "email");
  // This fallback does not depend on where the id came from: user_id "u" with sub "s" and no email
  // gives the email "s".
  if (email == nullptr) email = string_member(claims, "sub");
  JsonObject answer;
  answer.insert_or_assign("user_id", JsonValue(*user_id));
  answer.insert_or_assign("email", email != nullptr ? JsonValue(*email) : JsonValue());
  answer.insert_or_assign("display_name", claim_or_null(claims, "name"));
  answer.insert_or_assign("is_active", JsonValue(true));
  answer.insert_or_assign("role", claim_or_null(claims, "role"));
  answer.insert_or_assign("ns", claim_or_null(claims, "ns"));
  return answer;
}

std::expected<JsonObject, AuthFailure> me_answer(const RequestHeaders& headers, const AuthConfig& config) {
  if (!config.token_mode()) return std::unexpected(not_authenticated());
  std::expected<JsonObject, JwtError> claims = jwt_claims(headers, config);
  // The JwtError is dropped, so the caller gets the same 401 whatever was wrong with the token.
  if (!claims) return std::unexpected(not_authenticated());
  return me_answer_from_claims(*claims);
}

}  // namespace marnivole
