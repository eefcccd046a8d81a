// The run-queue bound of an application service, MARNIVOLE_RUNTIME_MAX_QUEUE:
// the step messages of the runtime lane that are open ("pending" or
// "claimed": a queued run's start, a running run's next steps) at which a
// submission is refused (run_submission.h). A whole number read by the rule
// of api/config/number_setting.h (plain ASCII digits). Unset, not a whole
// number or 0 gives 128; a value above 1000000, however long, gives
// 1000000. Each service reads it once, when it is built.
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
