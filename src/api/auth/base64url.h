// Base64url (RFC 4648 section 5) without padding, as JSON Web Tokens and
// PKCE write it.
//
// Decoding is strict: only the 64 URL-safe characters, no padding, no white
// space, a length that is not 1 modulo 4, and unused low bits of the last
// character zero (so every byte string has exactly one accepted text).
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_AUTH_BASE64URL_H_
#define MARNIVOLE_API_AUTH_BASE64URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace marnivole {

std::string base64url_encode(std::string_view bytes);
void push_base64url(std::string& out, std::string_view bytes);

// The decoded bytes, or nullopt when `text` is not strict unpadded base64url.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_BASE64URL_H_
