// The longest lease a worker claim may ask for, in seconds,
// MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS: a whole number read by the rule of
// api/config/number_setting.h (plain ASCII digits). Unset, not a whole
// number or 0 gives 3600 (an hour); a value above 604800 (a week), however
// long, gives 604800. Each service reads it once, when it is built, and its
// claim endpoint refuses a longer lease (runtime_claim.h) and gives a claim
// that asks for none the smaller of 60 s and this: without a bound a worker
// could hold the lane's messages out of every other worker's reach for ever
// (and, since the run queue counts them, stop every submission).
//
// Thread-safety: reads the environment (see environment_variable.h).
#ifndef MARNIVOLE_API_APPLICATION_RUNTIME_MAX_LEASE_H_
#define MARNIVOLE_API_APPLICATION_RUNTIME_MAX_LEASE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace marnivole {

// The bound a variable value gives (nullopt: unset).
std::int64_t runtime_max_lease_seconds_from(std::optional<std::string_view> value);

std::int64_t runtime_max_lease_seconds();

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_RUNTIME_MAX_LEASE_H_
