// Random (version 4) UUIDs from OpenSSL's cryptographically secure
// generator: login secrets, message and run ids.
//
// Throws std::runtime_error only when the generator cannot be seeded.
//
// Thread-safety: reentrant (OpenSSL's generator is thread-safe).
#ifndef MARNIVOLE_CONTRACTS_RANDOM_UUID_H_
#define MARNIVOLE_CONTRACTS_RANDOM_UUID_H_

#include "contracts/stable_id.h"

namespace marnivole {

// 122 random bits with the version (4) and variant (RFC 4122) bits set.
Uuid uuid_v4();

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_RANDOM_UUID_H_
