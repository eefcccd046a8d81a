// The compact serialisation of a signed JSON Web Token, read without
// verifying it: shared by bearer-token verification (jwt_verifier.h) and the
// ID tokens of an OIDC login (oidc_id_token.h).
//
// split_compact_jws: exactly three dot-separated parts, views into the token.
// decode_jose_header: the first part decodes (unpadded base64url) to a JSON
//   object whose "alg" is a string naming a registered JWS algorithm (HS/RS/PS
//   256/384/512, ES256/384/512, EdDSA, "none"), whose "kid", when present
//   and not null, is a string, and that has no "crit" member; nullopt
//   otherwise. "crit" lists extensions a recipient must understand to
//   accept the token (RFC 7515, 4.1.11); this server understands none, so
//   any "crit" refuses it: one listing an unknown extension as the RFC
//   demands, and the forms a producer must not send (an empty list, a
//   registered parameter's name, anything but an array of names) as it
//   allows.
// decode_jws_object: a part that decodes to a JSON object.
// jwt_expiry_holds: a numeric "exp" (integer or not) no more than
//   kJwtExpiryLeewaySeconds before `now`; false when absent or not a number.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_AUTH_COMPACT_JWS_H_
#define MARNIVOLE_API_AUTH_COMPACT_JWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace marnivole {

// Leeway of the "exp" check, in seconds.
inline constexpr std::int64_t kJwtExpiryLeewaySeconds = 60;

struct CompactJws {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signing_input;  // "header.payload"
};

struct JoseHeader {
  std::string alg;
  std::optional<std::string> kid;
};

std::optional<CompactJws> split_compact_jws(std::string_view token);
std::optional<JoseHeader> decode_jose_header(std::string_view part);
std::optional<JsonObject> decode_jws_object(std::string_view part);
bool jwt_expiry_holds(const JsonValue* exp, std::int64_t now);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_COMPACT_JWS_H_
