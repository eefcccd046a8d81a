/*
 * Takes request paths apart for the dispatcher: fixed paths are looked up in small tables, the
 * others are split after a known prefix into ids and actions. The optional-returning matchers cut
 * the query off themselves through route_path, while the two is_ predicates expect a route without
 * one. Nothing is percent-decoded, so ids and names keep the characters they had in the path. A
 * path that does not fit gives nullopt or false, which lets the dispatcher try the next family.
 */
#include "api/application/application_routes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "json/unicode_text.h"

namespace marnivole {

namespace {

// The closing "/" keeps the bare list path "/api/workflow/services" from matching.
constexpr std::string_view kServicePrefix = "/api/workflow/services/";
constexpr std::string_view kServiceRepairAllPath = "/api/workflow/services/repair";

// Returns the table's entry rather than the argument, so the view refers to a string literal and
// stays valid after the request is gone.
template <std::size_t N>
std::optional<std::string_view> one_of(std::string_view route, const std::array<std::string_view, N>& paths) noexcept {
  for (std::string_view candidate : paths) {
    if (route == candidate) return candidate;
  }
  return std::nullopt;
}

// The segments of `text` split at every "/", empty ones included.
std::vector<std::string> segments(std::string_view text) {
  // The result has at least one element, since a piece is stored before the loop can end: "" gives
  // {""} and "a//b" gives {"a", "", "b"}. run_route_under relies on this when it calls front().
  std::vector<std::string> out;
  for (;;) {
    const std::size_t slash = text.find('/');
    out.emplace_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    text.remove_prefix(slash + 1);
  }
}

// The run route under one prefix: a non-empty first segment is the run id.
std::optional<RunRoute> run_route_under(std::string_view route, std::string_view prefix) {
  if (!route.starts_with(prefix)) return std::nullopt;
  std::vector<std::string> parts = segments(route.substr(prefix.size()));
  if (parts.front().empty()) return std::nullopt;
  RunRoute run{.run_id = std::move(parts.front()), .tail = {}};
  // Only the segments after the first are moved, as the first already went into run_id:
  // "r1/checkpoints/" leaves the tail {"checkpoints", ""}.
  run.tail.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return run;
}

// (id, action) of "/api/workflow/services/{id}/{action}"; the id may be
// empty. Nothing when the route has no "/" after the prefix.
struct ServiceAction {
  // Both views point into the path given to service_action, so callers copy the id into a string
  // before returning it.
  std::string_view id;
  std::string_view action;
};
std::optional<ServiceAction> service_action(std::string_view path) {
  const std::string_view route = route_path(path);
  if (!route.starts_with(kServicePrefix)) return std::nullopt;
  const std::string_view rest = route.substr(kServicePrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The action is all that follows the first "/", further slashes included, so "s1/enable/x" has
  // the action "enable/x" and matches no known name.
  return ServiceAction{.id = rest.substr(0, slash), .action = rest.substr(slash + 1)};
}

}  // namespace

// Without a "?" find gives npos, and substr then keeps the whole path. The result is a view into
// the argument.
std::string_view route_path(std::string_view path) noexcept { return path.substr(0, path.find('?')); }

std::optional<RunRoute> runtime_run_route(std::string_view path) {
  const std::string_view route = route_path(path);
  if (std::optional<RunRoute> run = run_route_under(route, "/api/runs/")) return run;
  return run_route_under(route, "/api/workflow/runs/");
}

std::optional<ServiceRoute> service_route(std::string_view path) {
  const std::string_view route = route_path(path);
  if (!route.starts_with(kServicePrefix)) return std::nullopt;
  const std::string_view rest = route.substr(kServicePrefix.size());
  const std::size_t slash = rest.find('/');
  // With no "/" the position is npos and the id is the whole rest; the piece after it is read only
  // once npos has been ruled out.
  const std::string_view id = rest.substr(0, slash);
  if (id.empty()) return std::nullopt;
  ServiceRoute found{.service_id = std::string(id), .target = ServiceRouteTarget::kService};
  if (slash == std::string_view::npos) return found;
  const std::string_view piece = rest.substr(slash + 1);
  if (piece == "events") {
    found.target = ServiceRouteTarget::kEvents;
  } else if (piece == "repair") {
    found.target = ServiceRouteTarget::kRepair;
  } else {
    return std::nullopt;  // another piece, an empty one, or several
  }
  return found;
}

std::optional<ServiceRepairRoute> service_repair_route(std::string_view path) {
  // This comes first because service_route would read the same path as a service with the id
  // "repair" and the target kService, which the test below refuses.
  if (route_path(path) == kServiceRepairAllPath) return ServiceRepairRoute{};
  std::optional<ServiceRoute> route = service_route(path);
  if (!route || route->target != ServiceRouteTarget::kRepair) return std::nullopt;
  return ServiceRepairRoute{.service_id = std::move(route->service_id)};
}

std::optional<ServiceEnabledRoute> service_enabled_route(std::string_view path) {
  const std::optional<ServiceAction> found = service_action(path);
  if (!found || found->id.empty()) return std::nullopt;
  if (found->action == "enable") return ServiceEnabledRoute{.service_id = std::string(found->id), .enabled = true};
  if (found->action == "disable") return ServiceEnabledRoute{.service_id = std::string(found->id), .enabled = false};
  return std::nullopt;
}

std::optional<std::string> service_trigger_route(std::string_view path) {
  const std::optional<ServiceAction> found = service_action(path);
  if (!found || found->id.empty() || found->action != "trigger") return std::nullopt;
  return std::string(found->id);
}

std::optional<std::string> service_heartbeat_route(std::string_view path) {
  const std::optional<ServiceAction> found = service_action(path);
  // An empty id is let through here, unlike in the trigger and enable matchers.
  if (!found || found->action != "heartbeat") return std::nullopt;
  return std::string(found->id);
}

std::optional<std::string> syscall_operation(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/syscall/v1/";
  const std::string_view route = route_path(path);
  if (!route.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = route.substr(kPrefix.size());
  // Emptiness is tested before trimming, so a segment of white space alone still counts as an
  // operation, with an empty name.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return ascii_lowercase(trim_unicode_white_space(rest));
}

std::optional<std::string> dead_letter_replay_run_id(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/workflow/dead-letters/";
  constexpr std::string_view kSuffix = "/replay";
  const std::string_view route = route_path(path);
  // 34 is the prefix (27) plus the suffix (7). "/api/workflow/dead-letters/replay" has 33
  // characters and passes both other tests by sharing one "/"; without the size test the length
  // below would wrap around and "replay" would be taken as the run id.
  if (route.size() < 34 || !route.starts_with(kPrefix) || !route.ends_with(kSuffix)) return std::nullopt;
  const std::string_view run_id = route.substr(kPrefix.size(), route.size() - kPrefix.size() - kSuffix.size());
  if (run_id.empty() || run_id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(run_id);
}

std::optional<std::string_view> operational_path(std::string_view path) noexcept {
  static constexpr std::array<std::string_view, 8> kViews = {
      "/api/workflow/budget",         "/api/workflow/resources",        "/api/workflow/catalog/ops",
      "/api/workflow/dead-letters",   "/api/workflow/lane/progress",    "/api/workflow/budget/history",
      "/api/workflow/operator/dashboard", "/api/workflow/scheduler/timeline"};
  return one_of(route_path(path), kViews);
}

std::optional<std::string_view> visualization_page(std::string_view path) noexcept {
  static constexpr std::array<std::string_view, 3> kPages = {"/viz/cytoscape", "/viz/d3", "/viz/go"};
  return one_of(route_path(path), kPages);
}

// The argument must already be free of its query, since it is compared as it stands.
bool is_capability_path(std::string_view route) noexcept {
  static constexpr std::array<std::string_view, 4> kPaths = {
      "/api/workflow/capabilities", "/api/workflow/visibility", "/api/workflow/capabilities/approve",
      "/api/workflow/capabilities/revoke"};
  return one_of(route, kPaths).has_value();
}

bool is_syscall_read_path(std::string_view route) noexcept {
  static constexpr std::array<std::string_view, 2> kPaths = {"/api/syscall/v1", "/api/syscall/v1/audit"};
  return one_of(route, kPaths).has_value();
}

}  // namespace marnivole
