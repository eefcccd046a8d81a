#include "api/application/runtime_max_lease.h"

#include <algorithm>
#include <string>

#include "api/config/environment_variable.h"
#include "api/server/server_environment.h"

namespace marnivole {

std::int64_t runtime_max_lease_seconds_from(std::optional<std::string_view> value) noexcept {
  const std::optional<std::uint64_t> seconds = positive_decimal(value);
  if (!seconds) return kDefaultRuntimeMaxLeaseSeconds;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*seconds, kRuntimeMaxLeaseCeilingSeconds));
}

std::int64_t runtime_max_lease_seconds() {
  const std::optional<std::string> value = environment_variable("MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS");
  return runtime_max_lease_seconds_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

}  // namespace marnivole
