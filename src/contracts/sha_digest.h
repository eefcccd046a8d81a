// SHA-1 and SHA-256 of a byte string, through OpenSSL.
//
// The algorithms are fetched from OpenSSL's default provider once per
// process (a function-local static, immutable afterwards) instead of on every
// call, which keeps small digests cheap. Hashing cannot fail in practice; if
// OpenSSL reports a failure anyway (no provider, out of memory) the functions
// throw std::runtime_error, which the module turns into SystemError.
//
// Thread-safety: reentrant; each call uses its own digest context.
#ifndef MARNIVOLE_CONTRACTS_SHA_DIGEST_H_
#define MARNIVOLE_CONTRACTS_SHA_DIGEST_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marnivole {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-1 of `prefix` followed by `text` (the name-based UUID input is a
// namespace followed by the name).
Sha1Digest sha1(std::string_view prefix, std::string_view text);
Sha256Digest sha256(std::string_view text);

// 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view text);

// Lowercase hexadecimal of `size` bytes appended to `out`.
void push_hex(std::string& out, const std::uint8_t* bytes, std::size_t size);

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_SHA_DIGEST_H_
