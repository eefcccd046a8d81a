// The ID token of an OIDC login: the provider's key set, and the checks that
// turn the token into verified claims (the callback's steps between the
// token answer and the userinfo request).
//
// parse_jwk_set(body): a JSON object whose "keys" is an array of objects,
// each with a "kid" that is a string, null or absent; nullopt otherwise
// ("OIDC JWKS is invalid"). A key that cannot be used shows only when the
// token names it.
//
// verify_id_token, in this order, the first failure answering:
//   401 "Invalid id_token"             the header does not decode
//                                      (compact_jws.h: "crit" too; "alg"
//                                      "none" too)
//   401 "Invalid id_token algorithm"   the header's alg is not RS256
//   401 "id_token missing kid"
//   401 "id_token kid is not trusted"  no key of the set has that kid
//   401 "Invalid id_token key"         the first key with it is not an RSA
//                                      or oct JSON Web Key (jwt_keys.h)
//   502 "OIDC discovery response is invalid"  no issuer (the caller's
//                                      `issuer` is nullopt)
//   401 "Invalid id_token"             the RS256 signature does not verify
//                                      with that key, or the claims fail:
//                                      exp, iat, iss, aud, sub all present
//                                      (not null); exp a number no more
//                                      than 60 s past `now`; iss the string
//                                      `issuer`; aud the string client_id or
//                                      an array of strings holding it. nbf
//                                      is not checked; iat only present.
//   401 "Invalid nonce"                nonce not a string equal to `nonce`
//   401 "id_token azp does not match client_id"  aud an array of two or
//                                      more and azp not the string client_id
// and answers the claims object.
//
// Thread-safety: pure functions of their arguments.
#ifndef MARNIVOLE_API_AUTH_OIDC_ID_TOKEN_H_
#define MARNIVOLE_API_AUTH_OIDC_ID_TOKEN_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/auth_failure.h"
#include "json/json_value.h"

namespace marnivole {

struct JwkSet {
  std::vector<JsonObject> keys;
};

std::optional<JwkSet> parse_jwk_set(std::string_view body);

struct IdTokenExpectations {
  std::optional<std::string> issuer;  // the provider's, nullopt: none known
  std::string client_id;
  std::string nonce;  // the auth_nonce cookie
};

std::expected<JsonObject, AuthFailure> verify_id_token(std::string_view id_token, const JwkSet& keys,
                                                       const IdTokenExpectations& expected, std::int64_t now);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_OIDC_ID_TOKEN_H_
