// HMAC-SHA-256 (RFC 2104) over OpenSSL: the signature of HS256 tokens.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_AUTH_HMAC_SHA256_H_
#define MARNIVOLE_API_AUTH_HMAC_SHA256_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace marnivole {

inline constexpr std::size_t kHmacSha256Size = 32;
using HmacSha256 = std::array<std::uint8_t, kHmacSha256Size>;

// The MAC of `message` under `key` (any length, empty included). Throws
// std::runtime_error only when OpenSSL itself fails.
HmacSha256 hmac_sha256(std::string_view key, std::string_view message);

// True when `mac` is the MAC of `message` under `key`; compared in constant
// time (the length first: a MAC of another length never matches).
bool hmac_sha256_matches(std::string_view key, std::string_view message, std::string_view mac);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_HMAC_SHA256_H_
