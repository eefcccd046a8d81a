// JwtKeys: the keys that verify bearer tokens, built once from the settings
// (AuthConfig::prepare_keys) so that no request parses a key again. A key
// that cannot be built keeps its failure, answered on every request that
// reaches it, in the order verification asks (step 4 of jwt_verifier.h):
//
// - jwt_jwks_json present (even empty): the JSON Web Key Set (RFC 7517). The
//   token must name a "kid" ("JWT kid is required", asked before the set's
//   own failure); the text must be a JSON object whose "keys" is an array of
//   objects, each with "kid" and "alg" strings or absent ("Invalid JWKS
//   JSON"); the first key with that kid is used ("JWT kid is not trusted");
//   a key naming another "alg" than the configured one, compared exactly,
//   gives "JWT JWK algorithm mismatch"; the key must be a "kty" "oct" with
//   its secret in "k", or "RSA" with "n" and "e", each in base64url, any
//   other "kty" or a malformed member "Invalid JWK". jwt_secret is not
//   consulted.
// - else no jwt_secret: "JWT verification key is not configured".
// - else RS256: jwt_secret is a PEM RSA public key ("Invalid RSA public
//   key"); HS256: its bytes are the HMAC key.
//
// A key verifies only the algorithm of its family: an "oct" key never
// verifies RS256 nor an RSA key HS256 (the signature check fails).
//
// `shortfall()` tells, before any token comes, whether some token can get
// past step 4 to a key that verifies jwt_alg, and if none can, why: no key
// setting, a secret that is no key for the algorithm (RS256 and not a PEM
// RSA public key, or an algorithm the verifier does not take), a key set
// that cannot be read (empty or not JSON included), a set without keys, or
// a set none of whose keys is reached and verifies it. A key is reached by a
// token when it has a "kid" that no key before it has (the first key with a
// kid is the one used); it verifies when it names no other "alg" and is of
// the algorithm's family. The start names such a setting
// (auth_setting_notices.h); verification is not changed by it.
//
// Thread-safety: immutable after build(); shared by every request.
#ifndef MARNIVOLE_API_AUTH_JWT_KEYS_H_
#define MARNIVOLE_API_AUTH_JWT_KEYS_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/auth/jwt_error.h"
#include "api/auth/rsa_public_key.h"
#include "json/json_value.h"

namespace marnivole {

// One verification key: an HMAC secret or an RSA public key.
class VerificationKey {
 public:
  explicit VerificationKey(std::string hmac_secret) : material_(std::move(hmac_secret)) {}
  explicit VerificationKey(RsaPublicKey rsa) : material_(std::move(rsa)) {}

  // True when `signature` signs `signing_input` under `alg` ("HS256" or
  // "RS256") with this key.
  bool verifies(std::string_view alg, std::string_view signing_input, std::string_view signature) const;

  // True when this key is of `alg`'s family: an HMAC secret for "HS256", an
  // RSA key for "RS256".
  bool of_algorithm(std::string_view alg) const noexcept;

 private:
  std::variant<std::string, RsaPublicKey> material_;
};

// The verification key of one JSON Web Key: "kty" "oct" with its secret in
// "k", or "RSA" with "n" and "e", each in base64url; nullopt for any other
// "kty" or a malformed member.
std::optional<VerificationKey> jwk_verification_key(const JsonObject& jwk);

class JwtKeys {
 public:
  enum class Shortfall { kNoKey, kInvalidSecret, kInvalidKeySet, kEmptyKeySet, kNoUsableKey };

  // From the settings of AuthConfig: jwt_alg, jwt_secret and jwt_jwks_json.
  static std::shared_ptr<const JwtKeys> build(std::string_view alg, const std::optional<std::string>& secret,
                                              const std::optional<std::string>& jwks_json);

  // The key for a token whose header carries `kid` (nullopt: no kid), or the
  // failure of step 4.
  std::expected<const VerificationKey*, JwtError> select(const std::optional<std::string>& kid) const;

  // Why no token can be verified with these keys (see above), or nullopt
  // when some token can. Linear in the set's keys.
  std::optional<Shortfall> shortfall() const;

 private:
  enum class Source { kKeySet, kNoKey, kSecret };
  struct SetEntry {
    std::optional<std::string> kid;
    std::optional<std::string> alg;
    std::optional<VerificationKey> key;  // nullopt: "Invalid JWK"
  };

  JwtKeys() = default;
  void read_key_set(std::string_view text);

  Source source_ = Source::kNoKey;
  std::string alg_;
  std::optional<JwtError> failure_;  // of the whole set, or of the secret
  std::vector<SetEntry> set_;
  std::optional<VerificationKey> secret_key_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_JWT_KEYS_H_
