// The longest lease a worker claim may ask for, in seconds,
// MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS: a positive_decimal
// (server_environment.h: an unsigned 64-bit decimal, "+" allowed, nothing
// else around the digits). Unset, not UTF-8, unparsable or 0 gives
// kDefaultRuntimeMaxLeaseSeconds (an hour); a value above
// kRuntimeMaxLeaseCeilingSeconds (a week) gives the ceiling. Each service
// reads it once, when it is built, and its claim endpoint refuses a longer
// lease (runtime_claim.h): without a bound a worker could hold the lane's
// messages out of every other worker's reach for ever (and, since the run
// queue counts them, stop every submission).
//
// Thread-safety: reads the environment (see environment_variable.h).
#ifndef MARNIVOLE_API_APPLICATION_RUNTIME_MAX_LEASE_H_
#define MARNIVOLE_API_APPLICATION_RUNTIME_MAX_LEASE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace marnivole {

inline constexpr std::int64_t kDefaultRuntimeMaxLeaseSeconds = 3600;
inline constexpr std::int64_t kRuntimeMaxLeaseCeilingSeconds = 7 * 86400;

// The bound a variable value gives (nullopt: unset or not UTF-8).
std::int64_t runtime_max_lease_seconds_from(std::optional<std::string_view> value) noexcept;

std::int64_t runtime_max_lease_seconds();

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_RUNTIME_MAX_LEASE_H_
