/*
 * Fills a UUID with random bytes from OpenSSL, then overwrites the six bits that mark version and
 * variant.
 */
#include "contracts/random_uuid.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace marnivole {

Uuid uuid_v4() {
  Uuid id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    throw std::runtime_error("OpenSSL random generator failed");
  }
  // The high four bits become 0100 and the low four stay random: 0xAB turns into 0x4B.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  // The top two bits become 10 and six stay random: 0xFF turns into 0xBF.
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace marnivole
