/*
 * Turns the configured algorithm, secret and key-set text into ready keys and answers lookups from
 * them. build() picks one source and stores its keys or a failure. select() hands out a pointer
 * into that state, and VerificationKey::verifies() then checks a signature according to the kind
 * of key it holds. shortfall() repeats the matching rules of select() without a token, so the two
 * must change together.
 */
#include "api/auth/jwt_keys.h"

#include <unordered_set>

#include "api/auth/base64url.h"
#include "api/auth/hmac_sha256.h"
#include "json/json_reader.h"
#include "json/json_value.h"

namespace marnivole {

namespace {

// A member that must be a string when present: nullopt inside for an absent
// (or null) member, nullopt outside for a member of another type.
std::optional<std::optional<std::string>> optional_string_member(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  // `"kid": null` and a missing kid both read as no kid, while `"kid": 5` ends in the outer
  // nullopt, which read_key_set takes as a failure of the whole set.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (const std::string* text = value->if_string()) return std::optional<std::string>(*text);
  return std::nullopt;
}

// The bytes of a base64url string member, or nullopt.
std::optional<std::string> base64url_member(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return base64url_decode(value->as_string());
}

}  // namespace

std::optional<VerificationKey> jwk_verification_key(const JsonObject& jwk) {
  const JsonValue* kty = jwk.find("kty");
  if (kty == nullptr || !kty->is_string()) return std::nullopt;
  if (kty->as_string() == "oct") {
    std::optional<std::string> secret = base64url_member(jwk, "k");
    if (!secret) return std::nullopt;
    return VerificationKey(std::move(*secret));
  }
  if (kty->as_string() == "RSA") {
    std::optional<std::string> modulus = base64url_member(jwk, "n");
    std::optional<std::string> exponent = base64url_member(jwk, "e");
    if (!modulus || !exponent) return std::nullopt;
    std::optional<RsaPublicKey> key = RsaPublicKey::from_components(*modulus, *exponent);
    if (!key) return std::nullopt;
    return VerificationKey(std::move(*key));
  }
  return std::nullopt;
}

bool VerificationKey::of_algorithm(std::string_view alg) const noexcept {
  if (alg == "HS256") return std::holds_alternative<std::string>(material_);
  if (alg == "RS256") return std::holds_alternative<RsaPublicKey>(material_);
  return false;
}

bool VerificationKey::verifies(std::string_view alg, std::string_view signing_input,
                               std::string_view signature) const {
  // This also makes the std::get below sound: once the family matches, a key that is not a string
  // must hold the RSA alternative.
  if (!of_algorithm(alg)) return false;
  if (const std::string* secret = std::get_if<std::string>(&material_)) {
    return hmac_sha256_matches(*secret, signing_input, signature);
  }
  return std::get<RsaPublicKey>(material_).verify_sha256(signing_input, signature);
}

std::shared_ptr<const JwtKeys> JwtKeys::build(std::string_view alg, const std::optional<std::string>& secret,
                                               const std::optional<std::string>& jwks_json) {
  // The constructor is private, so std::make_shared cannot reach it. The object is filled through
  // this non-const pointer and handed out as const.
  std::shared_ptr<JwtKeys> keys(new JwtKeys());
  keys->alg_ = alg;
  if (jwks_json) {
    keys->source_ = Source::kKeySet;
    keys->read_key_set(*jwks_json);
  } else if (!secret) {
    keys->source_ = Source::kNoKey;
  } else {
    keys->source_ = Source::kSecret;
    if (alg == "RS256") {
      std::optional<RsaPublicKey> key = RsaPublicKey::from_pem(*secret);
      if (key) {
        keys->secret_key_.emplace(std::move(*key));
      } else {
        keys->failure_ = JwtError::InvalidRsaPublicKey;
      }
    } else if (alg == "HS256") {
      // An empty secret still counts as present and becomes an empty HMAC key, not kNoKey.
      keys->secret_key_.emplace(*secret);
    } else {
      keys->failure_ = JwtError::UnsupportedAlgorithm;  // never asked: verification stops at step 1
    }
  }
  return keys;
}

// The shape of the set is all or nothing, the key material is not: a non-object element or a
// numeric "alg" fails everything, while an entry with unusable key members is stored without a key
// and affects just the tokens that select it.
void JwtKeys::read_key_set(std::string_view text) {
  auto fail = [this] {
    failure_ = JwtError::InvalidJwksJson;
    // Drops the entries read so far, so a set that fails at its third element does not keep the
    // first two.
    set_.clear();
  };
  std::expected<JsonValue, JsonError> document = parse_json(text);
  const JsonValue* keys = document ? document->find("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return fail();
  set_.reserve(keys->as_array().size());
  for (const JsonValue& element : keys->as_array()) {
    const JsonObject* jwk = element.if_object();
    if (jwk == nullptr) return fail();
    auto kid = optional_string_member(*jwk, "kid");
    auto alg = optional_string_member(*jwk, "alg");
    if (!kid || !alg) return fail();
    set_.push_back(SetEntry{std::move(*kid), std::move(*alg), jwk_verification_key(*jwk)});
  }
}

// The returned pointer aims into this object, so the caller must keep the JwtKeys alive while
// using it.
std::expected<const VerificationKey*, JwtError> JwtKeys::select(const std::optional<std::string>& kid) const {
  switch (source_) {
    case Source::kKeySet: {
      if (!kid) return std::unexpected(JwtError::KidRequired);
      if (failure_) return std::unexpected(*failure_);
      for (const SetEntry& entry : set_) {
        // `kid` is engaged here, so an entry without a kid cannot match.
        if (entry.kid != kid) continue;
        // The first entry with the kid settles the answer. With two entries "a", the first naming
        // RS256 and the second HS256, an HS256 setting gets JwkAlgorithmMismatch and the second is
        // not tried.
        if (entry.alg && *entry.alg != alg_) return std::unexpected(JwtError::JwkAlgorithmMismatch);
        if (!entry.key) return std::unexpected(JwtError::InvalidJwk);
        return &*entry.key;
      }
      return std::unexpected(JwtError::KidNotTrusted);
    }
    case Source::kNoKey:
      return std::unexpected(JwtError::KeyNotConfigured);
    case Source::kSecret:
      if (failure_) return std::unexpected(*failure_);
      // With kSecret, build() sets either failure_ or secret_key_, so past the check above the key
      // is present.
      return &*secret_key_;
  }
  return std::unexpected(JwtError::KeyNotConfigured);
}

std::optional<JwtKeys::Shortfall> JwtKeys::shortfall() const {
  switch (source_) {
    case Source::kKeySet: {
      if (failure_) return Shortfall::kInvalidKeySet;
      if (set_.empty()) return Shortfall::kEmptyKeySet;
      std::unordered_set<std::string_view> kids;
      for (const SetEntry& entry : set_) {
        // The kid is recorded before the entry is judged, because an unusable entry still hides
        // later ones: an "EC" key "a" followed by a good "oct" key "a" gives kNoUsableKey.
        if (!entry.kid || !kids.insert(*entry.kid).second) continue;  // reached by no token
        if (entry.alg && *entry.alg != alg_) continue;
        if (entry.key && entry.key->of_algorithm(alg_)) return std::nullopt;
      }
      return Shortfall::kNoUsableKey;
    }
    case Source::kNoKey:
      return Shortfall::kNoKey;
    case Source::kSecret:
      if (failure_) return Shortfall::kInvalidSecret;
      return std::nullopt;
  }
  return Shortfall::kNoKey;
}

}  // namespace marnivole
