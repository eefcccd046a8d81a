// The run-queue bound of an application service, MARNIVOLE_RUNTIME_MAX_QUEUE:
// a whole number read by the rule of api/config/number_setting.h ("+"
// allowed, nothing else around the digits). Unset, unparsable, past
// 18446744073709551615 or 0 gives 128. Each service reads it once, when it
// is built.
//
// Thread-safety: reads the environment (see environment_variable.h).
#ifndef MARNIVOLE_API_APPLICATION_RUNTIME_MAX_QUEUE_H_
#define MARNIVOLE_API_APPLICATION_RUNTIME_MAX_QUEUE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace marnivole {

// The bound a variable value gives (nullopt: unset).
std::uint64_t runtime_max_queue_from(std::optional<std::string_view> value);

std::uint64_t runtime_max_queue();

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_RUNTIME_MAX_QUEUE_H_
