/*
 * Turns a provider's key document into a JwkSet and checks one token against it. verify_id_token
 * reads the header first, only to choose a key, and decodes the payload after the signature over
 * it has verified, so no claim affects the outcome before that. The helpers answer plain true or
 * false, and verify_id_token picks the status and text. Nothing is kept between calls.
 */
#include "api/auth/oidc_id_token.h"

#include "api/auth/base64url.h"
#include "api/auth/compact_jws.h"
#include "api/auth/jwt_keys.h"
#include "json/json_reader.h"

namespace marnivole {

namespace {

std::unexpected<AuthFailure> unauthorized(std::string_view detail) {
  return std::unexpected(AuthFailure{401, std::string(detail)});
}

// A JSON null counts as missing, so "iat":null fails just as a token without iat does.
bool present(const JsonObject& claims, std::string_view name) {
  const JsonValue* value = claims.find(name);
  return value != nullptr && !value->is_null();
}

bool string_equals(const JsonValue* value, std::string_view wanted) {
  return value != nullptr && value->is_string() && value->as_string() == wanted;
}

// A match does not end the loop: a later element that is not a string still refuses the whole
// list, so ["app",1] fails for client "app". An empty array holds nobody.
bool audience_holds(const JsonValue& aud, std::string_view client_id) {
  if (aud.is_string()) return aud.as_string() == client_id;
  if (!aud.is_array()) return false;
  bool found = false;
  for (const JsonValue& element : aud.as_array()) {
    if (!element.is_string()) return false;
    found = found || element.as_string() == client_id;
  }
  return found;
}

bool claims_hold(const JsonObject& claims, const IdTokenExpectations& expected, std::int64_t now) {
  for (std::string_view name : {"exp", "iat", "iss", "aud", "sub"}) {
    if (!present(claims, name)) return false;
  }
  // The presence loop has to run first, since *claims.find("aud") is dereferenced here without a
  // check. The issuer is dereferenced too, so the caller must have ruled out nullopt.
  return jwt_expiry_holds(claims.find("exp"), now) && string_equals(claims.find("iss"), *expected.issuer) &&
         audience_holds(*claims.find("aud"), expected.client_id);
}

}  // namespace

std::optional<JwkSet> parse_jwk_set(std::string_view body) {
  std::expected<JsonValue, JsonError> document = parse_json(body);
  const JsonValue* keys = document && document->is_object() ? document->find("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return std::nullopt;
  JwkSet set;
  for (const JsonValue& element : keys->as_array()) {
    const JsonObject* jwk = element.if_object();
    if (jwk == nullptr) return std::nullopt;
    const JsonValue* kid = jwk->find("kid");
    if (kid != nullptr && !kid->is_null() && !kid->is_string()) return std::nullopt;
    // The object is copied, so the set outlives the parsed document.
    set.keys.push_back(*jwk);
  }
  return set;
}

std::expected<JsonObject, AuthFailure> verify_id_token(std::string_view id_token, const JwkSet& keys,
                                                       const IdTokenExpectations& expected, std::int64_t now) {
  std::optional<CompactJws> parts = split_compact_jws(id_token);
  std::optional<JoseHeader> header = parts ? decode_jose_header(parts->header) : std::nullopt;
  if (!header || header->alg == "none") return unauthorized("Invalid id_token");
  if (header->alg != "RS256") return unauthorized("Invalid id_token algorithm");
  if (!header->kid) return unauthorized("id_token missing kid");
  const JsonObject* jwk = nullptr;
  for (const JsonObject& candidate : keys.keys) {
    if (string_equals(candidate.find("kid"), *header->kid)) {
      jwk = &candidate;
      break;
    }
  }
  if (jwk == nullptr) return unauthorized("id_token kid is not trusted");
  std::optional<VerificationKey> key = jwk_verification_key(*jwk);
  if (!key) return unauthorized("Invalid id_token key");
  // Has to stay ahead of claims_hold, which dereferences the issuer.
  if (!expected.issuer) return std::unexpected(AuthFailure{502, "OIDC discovery response is invalid"});

  std::optional<std::string> signature = base64url_decode(parts->signature);
  if (!signature || !key->verifies("RS256", parts->signing_input, *signature)) return unauthorized("Invalid id_token");
  std::optional<JsonObject> claims = decode_jws_object(parts->payload);
  if (!claims || !claims_hold(*claims, expected, now)) return unauthorized("Invalid id_token");

  if (!string_equals(claims->find("nonce"), expected.nonce)) return unauthorized("Invalid nonce");
  // Not null here, because claims_hold has required aud. A one-element array skips the azp rule:
  // ["app"] passes whatever azp says.
  const JsonValue* aud = claims->find("aud");
  if (aud->is_array() && aud->as_array().size() >= 2 && !string_equals(claims->find("azp"), expected.client_id)) {
    return unauthorized("id_token azp does not match client_id");
  }
  return std::move(*claims);
}

}  // namespace marnivole
