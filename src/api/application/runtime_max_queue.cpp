#include "api/application/runtime_max_queue.h"

#include <string>

#include "api/config/environment_variable.h"
#include "api/server/server_environment.h"

namespace marnivole {

std::uint64_t runtime_max_queue_from(std::optional<std::string_view> value) noexcept {
  return positive_decimal(value).value_or(kDefaultRuntimeMaxQueue);
}

std::uint64_t runtime_max_queue() {
  const std::optional<std::string> value = environment_variable("MARNIVOLE_RUNTIME_MAX_QUEUE");
  return runtime_max_queue_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

}  // namespace marnivole
