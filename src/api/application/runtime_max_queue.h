// The run-queue bound of an application service, MARNIVOLE_RUNTIME_MAX_QUEUE:
// an unsigned 64-bit decimal ("+" allowed, nothing else around the digits).
// Unset, not UTF-8, unparsable or 0 gives 128. Each service reads it once,
// when it is built.
//
// Thread-safety: reads the environment (see environment_variable.h).
#ifndef MARNIVOLE_API_APPLICATION_RUNTIME_MAX_QUEUE_H_
#define MARNIVOLE_API_APPLICATION_RUNTIME_MAX_QUEUE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace marnivole {

inline constexpr std::uint64_t kDefaultRuntimeMaxQueue = 128;

// The bound a variable value gives (nullopt: unset or not UTF-8).
std::uint64_t runtime_max_queue_from(std::optional<std::string_view> value) noexcept;

std::uint64_t runtime_max_queue();

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_RUNTIME_MAX_QUEUE_H_
