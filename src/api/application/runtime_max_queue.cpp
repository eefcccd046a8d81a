/*
 * Reads the queue bound through the shared number setting, either from a given text or from the
 * setting itself.
 */
#include "api/application/runtime_max_queue.h"

#include "api/config/number_setting.h"

namespace marnivole {

std::uint64_t runtime_max_queue_from(std::optional<std::string_view> value) {
  return number_setting_from(NumberSettingId::kRuntimeMaxQueue, value);
}

std::uint64_t runtime_max_queue() { return number_setting(NumberSettingId::kRuntimeMaxQueue); }

}  // namespace marnivole
