// Bearer token verification: `jwt_claims`, the claims of a request's token.
//
// After extraction (bearer_token.h) the token goes through these steps in
// order; the first failure ends it with its JwtError:
//
// 1. jwt_alg must be exactly "HS256" or "RS256": UnsupportedAlgorithm.
// 2. The token is exactly three dot-separated parts, each unpadded
//    base64url; the first decodes to a JSON object whose "alg" is a string
//    naming a registered JWS algorithm (HS/RS/PS 256/384/512, ES256/384/512,
//    EdDSA, "none"), whose "kid", when present and not null, is a string,
//    and that has no "crit" (it names no extension this server understands):
//    else InvalidBearerToken.
// 3. The header's "alg" must equal jwt_alg: AlgorithmMismatch.
// 4. The key (jwt_keys.h): KidRequired, InvalidJwksJson, KidNotTrusted,
//    JwkAlgorithmMismatch, InvalidJwk, KeyNotConfigured, InvalidRsaPublicKey.
// 5. InvalidBearerToken unless: the signature (HMAC size, or the RSA modulus
//    size) verifies over "header.payload" with that key; the payload decodes
//    to a JSON object with a numeric "exp" (integer or not) no more than 60
//    seconds in the past; with jwt_iss set, a present "iss" is that string;
//    with jwt_aud set, a present "aud" is that string or an array of strings
//    holding it. "nbf", "iat" and "sub" are not checked; without jwt_iss or
//    jwt_aud the claim is not looked at.
// 6. The claims are the payload object, unchanged.
//
// The keys come from config.keys, built once (or, when the config was never
// prepared, built for this call).
//
// Thread-safety: pure functions of their arguments and the wall clock.
#ifndef MARNIVOLE_API_AUTH_JWT_VERIFIER_H_
#define MARNIVOLE_API_AUTH_JWT_VERIFIER_H_

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "api/auth/auth_config.h"
#include "api/auth/compact_jws.h"
#include "api/auth/jwt_error.h"
#include "api/auth/request_headers.h"
#include "json/json_value.h"

namespace marnivole {

// Step 1's rule: the algorithms the verifier takes as jwt_alg, compared
// exactly.
inline constexpr std::array<std::string_view, 2> kVerifiableJwtAlgorithms = {"HS256", "RS256"};
bool verifiable_jwt_algorithm(std::string_view alg) noexcept;

// Extraction and verification against the wall clock.
std::expected<JsonObject, JwtError> jwt_claims(const RequestHeaders& headers, const AuthConfig& config);

// Steps 1-6 for an extracted token at `now` (Unix seconds).
std::expected<JsonObject, JwtError> verify_bearer_token(std::string_view token, const AuthConfig& config,
                                                        std::int64_t now);

// The wall clock in whole Unix seconds.
std::int64_t unix_now_seconds() noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_JWT_VERIFIER_H_
