#include "api/application/runtime_max_lease.h"

namespace marnivole {

std::int64_t runtime_max_lease_seconds_from(std::optional<std::string_view> value) {
  const NumberSetting& setting = number_setting_row(NumberSettingId::kRuntimeMaxLeaseSeconds);
  return static_cast<std::int64_t>(read_number(setting, value).value.value_or(setting.default_value));
}

std::int64_t runtime_max_lease_seconds() {
  return static_cast<std::int64_t>(number_setting(NumberSettingId::kRuntimeMaxLeaseSeconds));
}

}  // namespace marnivole
