/*
 * Keeps the routes as a tree of path segments: a node holds its literal children, at most one
 * capture child and an index into routes_, whose rows have one handler slot per method. add()
 * grows the tree from node 0; match() walks it for a path and find() then picks the method, so an
 * unknown path and a known path with a wrong method end differently. frame_router() fills one
 * router from the frozen table and some fixed routes, and gives back the first error instead if an
 * add fails.
 */
#include "api/router.h"

#include <utility>

#include "api/frozen_routes.h"
#include "json/error_text.h"

namespace marnivole {

namespace {

// The order must follow the RouteMethod enumerators: both conversions below cast between an
// enumerator and its index here, and the handler slots use the same index.
constexpr std::array<std::string_view, kRouteMethodCount> kMethodTexts = {"GET",   "PUT",    "POST",   "HEAD",
                                                                           "PATCH", "DELETE", "OPTIONS"};

// Only a whole segment counts, and the name inside the braces is not kept: "{a}" and "{b}" at the
// same place share one node.
bool is_capture(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Splits off the first segment of `rest` (which follows a "/"); `rest`
// keeps what follows the next "/", or nothing (`more` false).
std::string_view next_segment(std::string_view& rest, bool& more) {
  const std::size_t slash = rest.find('/');
  std::string_view segment = rest.substr(0, slash);
  // `more` tells "a/" from "a": the first still has an empty segment to match, the second has
  // none.
  more = slash != std::string_view::npos;
  rest = more ? rest.substr(slash + 1) : std::string_view();
  return segment;
}

}  // namespace

std::optional<RouteMethod> route_method_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kMethodTexts.size(); ++i) {
    if (kMethodTexts[i] == text) return static_cast<RouteMethod>(i);
  }
  return std::nullopt;
}

std::string_view route_method_text(RouteMethod method) { return kMethodTexts[static_cast<std::size_t>(method)]; }

std::expected<void, std::string> Router::add(std::string_view method, std::string_view path_template,
                                             RouteHandler handler) {
  const std::optional<RouteMethod> route_method = route_method_from_text(method);
  if (!route_method) return std::unexpected(error_text("unsupported frozen OpenAPI method {}", {method}));
  std::int32_t node = 0;
  // An empty template needs its own case, as substr(1) on it would throw; the loop is then skipped
  // and the route lands on node 0.
  std::string_view rest = path_template.substr(path_template.empty() ? 0 : 1);  // after the leading "/"
  bool more = !path_template.empty();
  while (more) {
    const std::string_view segment = next_segment(rest, more);
    std::int32_t child = -1;
    if (is_capture(segment)) {
      child = nodes_[node].capture;
      if (child < 0) {
        // Nodes are linked by index, not by pointer, because emplace_back may move them all.
        child = static_cast<std::int32_t>(nodes_.size());
        nodes_[node].capture = child;
        nodes_.emplace_back();
      }
    } else {
      for (const auto& [text, index] : nodes_[node].literals) {
        if (text == segment) child = static_cast<std::int32_t>(index);
      }
      if (child < 0) {
        child = static_cast<std::int32_t>(nodes_.size());
        nodes_[node].literals.emplace_back(std::string(segment), static_cast<std::uint32_t>(child));
        nodes_.emplace_back();
      }
    }
    node = child;
  }
  // Only a node where some template ends gets a row; the nodes on the way keep a negative route.
  // Adding the same method and path again replaces the handler.
  if (nodes_[node].route < 0) {
    nodes_[node].route = static_cast<std::int32_t>(routes_.size());
    routes_.emplace_back();
  }
  routes_[nodes_[node].route][static_cast<std::size_t>(*route_method)] = handler;
  return {};
}

// Answers the index of the route row, or -1. The literal child is tried first, and the capture
// only when that branch finds no row, whatever methods the row has.
std::int32_t Router::match(std::int32_t node, std::string_view rest) const {
  // `rest` is what follows a "/" (the path's first one included).
  std::string_view after = rest;
  bool more = false;
  const std::string_view segment = next_segment(after, more);
  const Node& here = nodes_[node];
  for (const auto& [text, index] : here.literals) {
    if (text != segment) continue;
    const std::int32_t child = static_cast<std::int32_t>(index);
    const std::int32_t found = more ? match(child, after) : nodes_[child].route;
    if (found >= 0) return found;
    // add() reuses a literal child of the same text, so no second one can match; the search goes
    // on to the capture.
    break;
  }
  if (here.capture >= 0 && !segment.empty()) {
    return more ? match(here.capture, after) : nodes_[here.capture].route;
  }
  return -1;
}

RouteLookup Router::find(std::string_view method, std::string_view path) const {
  RouteLookup lookup;
  if (path.empty() || path.front() != '/') return lookup;
  const std::int32_t index = match(0, path.substr(1));
  if (index < 0) return lookup;
  const Route& route = routes_[index];
  std::optional<RouteMethod> wanted = route_method_from_text(method);
  // HEAD is served by the GET handler unless the route has a HEAD handler of its own.
  if (wanted == RouteMethod::kHead && !route[static_cast<std::size_t>(RouteMethod::kHead)]) wanted = RouteMethod::kGet;
  if (wanted && route[static_cast<std::size_t>(*wanted)]) {
    lookup.outcome = RouteLookup::Outcome::kFound;
    lookup.handler = *route[static_cast<std::size_t>(*wanted)];
    return lookup;
  }
  // Unknown methods come here too, since `wanted` is then empty.
  lookup.outcome = RouteLookup::Outcome::kMethodNotAllowed;
  for (std::size_t i = 0; i < kRouteMethodCount; ++i) {
    if (!route[i]) continue;
    if (!lookup.allow.empty()) lookup.allow += ", ";
    lookup.allow += kMethodTexts[i];
    // The implied HEAD is named right after GET, so slots for GET and POST give "GET, HEAD, POST".
    // A HEAD slot of its own is named in its own turn.
    if (static_cast<RouteMethod>(i) == RouteMethod::kGet && !route[static_cast<std::size_t>(RouteMethod::kHead)]) {
      lookup.allow += ", HEAD";
    }
  }
  return lookup;
}

// Counts filled slots, so a HEAD answered through GET adds nothing.
std::size_t Router::route_count() const {
  std::size_t count = 0;
  for (const Route& route : routes_) {
    for (const auto& handler : route) count += handler.has_value();
  }
  return count;
}

std::expected<Router, std::string> frame_router() {
  struct Dedicated {
    std::string_view method;
    std::string_view path;
    RouteHandler handler;
  };
  static constexpr Dedicated kDedicated[] = {
      {"GET", "/health", RouteHandler::kHealth},
      {"GET", "/api/auth/login", RouteHandler::kAuthLogin},
      {"GET", "/api/auth/callback", RouteHandler::kAuthCallback},
      {"GET", "/api/auth/me", RouteHandler::kAuthMe},
      {"POST", "/api/auth/logout", RouteHandler::kAuthLogout},
      {"POST", "/auth/dev-token", RouteHandler::kDevToken},
  };
  Router router;
  auto add = [&](std::string_view method, std::string_view path, RouteHandler handler) {
    return router.add(method, path, handler);
  };
  std::expected<void, std::string> added = add("GET", "/api/events", RouteHandler::kEvents);
  for (std::string_view path : {"/mcp", "/mcp/conversation", "/mcp/workflow"}) {
    if (added) added = add("POST", path, RouteHandler::kMcp);
  }
  for (std::string_view path : {"/internal/runtime/claim", "/internal/runtime/results"}) {
    if (added) added = add("POST", path, RouteHandler::kEffect);
  }
  for (const FrozenRoute& row : kFrozenOpenapiRoutes) {
    bool dedicated = false;
    // Both method and path must agree for a row to be left out here; its own handler is added in
    // the next loop.
    for (const Dedicated& d : kDedicated) dedicated = dedicated || (d.method == row.method && d.path == row.path);
    if (!dedicated && added) added = add(row.method, row.path, RouteHandler::kEffect);
  }
  for (const Dedicated& d : kDedicated) {
    if (added) added = add(d.method, d.path, d.handler);
  }
  if (added) added = add("GET", "/openapi.json", RouteHandler::kOpenapi);
  if (!added) return std::unexpected(std::move(added.error()));
  return router;
}

}  // namespace marnivole
