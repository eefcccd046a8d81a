// The path matchers of the application dispatcher: which request paths
// address which route family, and what each family gets out of the path.
//
// Every matcher first cuts the path at its first "?" (the route path) and
// then compares bytes: case-sensitive, no percent-decoding, no trimming, no
// folding of repeated "/". Ids taken from a path are copied byte for byte.
// The methods are not looked at here; the dispatcher checks them
// (application_dispatch.h).
//
//   runtime_run_route          /api/runs/{run_id}[/tail...] (at least 10
//                              bytes), else /api/workflow/runs/{run_id}[...]
//                              (at least 19); run_id non-empty; the tail is
//                              every further segment, empty ones included
//   service_route              /api/workflow/services/{id}, .../{id}/events,
//                              .../{id}/repair; id non-empty, no "/"
//   service_repair_route       /api/workflow/services/repair (all), or
//                              service_route's Repair target (one)
//   service_enabled_route      /api/workflow/services/{id}/enable|disable
//   service_trigger_route      /api/workflow/services/{id}/trigger
//   service_heartbeat_route    /api/workflow/services/{id}/heartbeat; the
//                              only service route whose id may be empty
//   syscall_operation          /api/syscall/v1/{op}: op non-empty without
//                              "/", then trimmed of Unicode white space and
//                              ASCII lower-cased
//   dead_letter_replay_run_id  /api/workflow/dead-letters/{run_id}/replay:
//                              at least 34 bytes, run_id non-empty, no "/"
//   operational_path           one of the eight operator views exactly
//   visualization_page         /viz/cytoscape, /viz/d3, /viz/go
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_APPLICATION_APPLICATION_ROUTES_H_
#define MARNIVOLE_API_APPLICATION_APPLICATION_ROUTES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnivole {

// The request path up to its first "?" (the whole path without one).
std::string_view route_path(std::string_view path) noexcept;

struct RunRoute {
  std::string run_id;
  std::vector<std::string> tail;

  friend bool operator==(const RunRoute&, const RunRoute&) = default;
};
std::optional<RunRoute> runtime_run_route(std::string_view path);

enum class ServiceRouteTarget : std::uint8_t { kService, kEvents, kRepair };
struct ServiceRoute {
  std::string service_id;
  ServiceRouteTarget target = ServiceRouteTarget::kService;

  friend bool operator==(const ServiceRoute&, const ServiceRoute&) = default;
};
std::optional<ServiceRoute> service_route(std::string_view path);

// nullopt: not a repair path; a repair with no service id: repair all.
struct ServiceRepairRoute {
  std::optional<std::string> service_id;

  friend bool operator==(const ServiceRepairRoute&, const ServiceRepairRoute&) = default;
};
std::optional<ServiceRepairRoute> service_repair_route(std::string_view path);

struct ServiceEnabledRoute {
  std::string service_id;
  bool enabled = true;

  friend bool operator==(const ServiceEnabledRoute&, const ServiceEnabledRoute&) = default;
};
std::optional<ServiceEnabledRoute> service_enabled_route(std::string_view path);
std::optional<std::string> service_trigger_route(std::string_view path);
std::optional<std::string> service_heartbeat_route(std::string_view path);

std::optional<std::string> syscall_operation(std::string_view path);
std::optional<std::string> dead_letter_replay_run_id(std::string_view path);
std::optional<std::string_view> operational_path(std::string_view path) noexcept;
std::optional<std::string_view> visualization_page(std::string_view path) noexcept;

// The fixed paths of the dispatch table.
inline constexpr std::string_view kServicesPath = "/api/workflow/services";
inline constexpr std::string_view kDocumentValidationPath = "/api/document.validate_graph";
inline constexpr std::string_view kDesignerCapabilitiesPath = "/designer/capabilities";
inline constexpr std::string_view kOrphanRepairPath = "/api/workflow/messages/repair-orphans";
inline constexpr std::string_view kWorkerClaimPath = "/internal/runtime/claim";
inline constexpr std::string_view kWorkerResultsPath = "/internal/runtime/results";
inline constexpr std::string_view kRunSubmissionPath = "/api/workflow/runs";

// The four capability routes (any method) and the two syscall reads (GET).
bool is_capability_path(std::string_view route) noexcept;
bool is_syscall_read_path(std::string_view route) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_APPLICATION_ROUTES_H_
