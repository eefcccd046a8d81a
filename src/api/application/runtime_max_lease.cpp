/*
 * Reads the lease bound through the shared number setting and returns it signed; the casts lose
 * nothing, as the value never exceeds 604800.
 */
#include "api/application/runtime_max_lease.h"

#include "api/config/number_setting.h"

namespace marnivole {

std::int64_t runtime_max_lease_seconds_from(std::optional<std::string_view> value) {
  return static_cast<std::int64_t>(number_setting_from(NumberSettingId::kRuntimeMaxLeaseSeconds, value));
}

std::int64_t runtime_max_lease_seconds() {
  return static_cast<std::int64_t>(number_setting(NumberSettingId::kRuntimeMaxLeaseSeconds));
}

}  // namespace marnivole
