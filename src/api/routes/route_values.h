// The values the route families take from a found route: the run a run
// route addresses and the service registry's targets. The frame builds
// none of them; each family builds its own from the row and the captures
// (route_families.h).
//
// Thread-safety: plain values; pure functions.
#ifndef MARNIVOLE_API_ROUTES_ROUTE_VALUES_H_
#define MARNIVOLE_API_ROUTES_ROUTE_VALUES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnivole {

// The request path up to its first "?" (the whole path without one).
std::string_view route_path(std::string_view path) noexcept;

// /api/runs/{run_id}[/tail...] or /api/workflow/runs/{run_id}[/tail...].
struct RunRoute {
  std::string run_id;
  std::vector<std::string> tail;

  friend bool operator==(const RunRoute&, const RunRoute&) = default;
};

// What a service read reads: the list (no id), one service, or its events.
struct ServiceRead {
  enum class Kind : std::uint8_t { kList, kService, kEvents };
  Kind kind = Kind::kList;
  std::string service_id;  // empty for kList

  friend bool operator==(const ServiceRead&, const ServiceRead&) = default;
};

// A repair with no service id repairs all.
struct ServiceRepairRoute {
  std::optional<std::string> service_id;

  friend bool operator==(const ServiceRepairRoute&, const ServiceRepairRoute&) = default;
};

struct ServiceEnabledRoute {
  std::string service_id;
  bool enabled = true;

  friend bool operator==(const ServiceEnabledRoute&, const ServiceEnabledRoute&) = default;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_ROUTES_ROUTE_VALUES_H_
