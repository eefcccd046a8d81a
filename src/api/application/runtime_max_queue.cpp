#include "api/application/runtime_max_queue.h"

namespace marnivole {

std::uint64_t runtime_max_queue_from(std::optional<std::string_view> value) {
  return read_number(number_setting_row(NumberSettingId::kRuntimeMaxQueue), value).value.value_or(kDefaultRuntimeMaxQueue);
}

std::uint64_t runtime_max_queue() { return number_setting(NumberSettingId::kRuntimeMaxQueue); }

}  // namespace marnivole
