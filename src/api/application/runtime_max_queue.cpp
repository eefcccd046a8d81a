#include "api/application/runtime_max_queue.h"

#include <limits>
#include <string>

#include "api/environment_variable.h"

namespace marnivole {

std::uint64_t runtime_max_queue_from(std::optional<std::string_view> value) noexcept {
  if (!value) return kDefaultRuntimeMaxQueue;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultRuntimeMaxQueue;
  std::uint64_t bound = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultRuntimeMaxQueue;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (bound > (kMax - digit) / 10) return kDefaultRuntimeMaxQueue;
    bound = bound * 10 + digit;
  }
  return bound == 0 ? kDefaultRuntimeMaxQueue : bound;
}

std::uint64_t runtime_max_queue() {
  const std::optional<std::string> value = environment_variable("MARNIVOLE_RUNTIME_MAX_QUEUE");
  return runtime_max_queue_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

}  // namespace marnivole
