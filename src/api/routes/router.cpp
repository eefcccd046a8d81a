/*
 * Keeps the registered templates as a tree with one node per path segment, stored in a flat vector
 * whose entry 0 is the root. Adding a row walks the tree, creates the nodes it lacks and stores
 * the row's address under its method at the last node. Both lookups share one recursive walk: the
 * HTTP lookup settles the path first and then asks for the method, while the internal lookup makes
 * the method part of the walk. Two factories fill a router from the route table, each with its own
 * choice of rows.
 */
#include "api/routes/router.h"

#include <utility>

#include "json/error_text.h"

namespace marnivole {

namespace {

// Indexed by RouteMethod, so the order must follow the enum: the casts in both directions and the
// order of the Allow header depend on it.
constexpr std::array<std::string_view, kRouteMethodCount> kMethodTexts = {"GET",   "PUT",    "POST",   "HEAD",
                                                                           "PATCH", "DELETE", "OPTIONS"};

bool is_capture(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Splits off the first segment of `rest` (which follows a "/"); `rest`
// keeps what follows the next "/", or nothing (`more` false).
std::string_view next_segment(std::string_view& rest, bool& more) {
  // A trailing slash leaves `more` true with an empty `rest`, so one more, empty segment follows.
  // That keeps "/health/" apart from "/health".
  const std::size_t slash = rest.find('/');
  std::string_view segment = rest.substr(0, slash);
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

std::expected<void, std::string> Router::add(const RouteRow& row) {
  const std::optional<RouteMethod> route_method = route_method_from_text(row.method);
  if (!route_method) return std::unexpected(error_text("unsupported frozen OpenAPI method {}", {row.method}));
  const std::string_view path_template = row.path;
  std::int32_t node = 0;
  std::size_t captures = 0;
  std::string_view rest = path_template.substr(path_template.empty() ? 0 : 1);  // after the leading "/"
  bool more = !path_template.empty();
  while (more) {
    const std::string_view segment = next_segment(rest, more);
    std::int32_t child = -1;
    if (is_capture(segment)) {
      if (++captures > kMaxRouteCaptures) return std::unexpected(error_text("too many captures in {}", {path_template}));
      // A node has one capture child whatever the braces say, so "{a}" and "{b}" in the same place
      // share it. The name is not kept in the tree.
      child = nodes_[node].capture;
      if (child < 0) {
        // The new child's index is the size before the append. Nodes refer to each other by index
        // because emplace_back may move the whole vector.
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
  // All methods of a path share one entry of routes_. Adding the same method and path again
  // replaces the row stored there.
  if (nodes_[node].route < 0) {
    nodes_[node].route = static_cast<std::int32_t>(routes_.size());
    routes_.emplace_back();
  }
  routes_[nodes_[node].route][static_cast<std::size_t>(*route_method)] = &row;
  return {};
}

std::int32_t Router::match(std::int32_t node, std::string_view rest, std::uint32_t offset,
                           std::optional<RouteMethod> need, RouteMatch& found, std::size_t depth) const {
  // `rest` is what follows a "/" (the path's first one included).
  std::string_view after = rest;
  bool more = false;
  const std::string_view segment = next_segment(after, more);
  // The extra 1 steps over the slash. For "/api/runs/r1" the offsets run 1, 5, 10, and "r1" starts
  // at 10.
  const std::uint32_t next_offset = offset + static_cast<std::uint32_t>(segment.size()) + 1;
  const Node& here = nodes_[node];
  // Without `need` a route counts whatever its methods, which lets `find` tell 405 from 404. With
  // `need`, a route lacking the method looks like no route, so the walk can still try a capture.
  auto ends_here = [&](std::int32_t child) {
    const std::int32_t route = nodes_[child].route;
    if (route < 0 || !need) return route;
    return routes_[route][static_cast<std::size_t>(*need)] != nullptr ? route : -1;
  };
  for (const auto& [text, index] : here.literals) {
    if (text != segment) continue;
    const std::int32_t child = static_cast<std::int32_t>(index);
    const std::int32_t route = more ? match(child, after, next_offset, need, found, depth) : ends_here(child);
    if (route >= 0) return route;
    // Texts are unique within a node, so no other literal can match; control falls through to the
    // capture branch.
    break;
  }
  if (here.capture >= 0 && !segment.empty() && depth < kMaxRouteCaptures) {
    // Written before the branch is known to succeed. A failed try may leave old values behind, but
    // a later try overwrites the same slot and capture_count is raised on success alone.
    found.captures[depth] = RouteCapture{.offset = offset, .size = static_cast<std::uint32_t>(segment.size())};
    const std::int32_t route =
        more ? match(here.capture, after, next_offset, need, found, depth + 1) : ends_here(here.capture);
    // The deepest capture returns first and sets the final count; with two captures the inner call
    // sets 2 and the outer one leaves it.
    if (route >= 0 && found.capture_count < depth + 1) found.capture_count = depth + 1;
    return route;
  }
  return -1;
}

RouteLookup Router::find(std::string_view method, std::string_view path) const {
  RouteLookup lookup;
  if (path.empty() || path.front() != '/') return lookup;
  const std::int32_t index = match(0, path.substr(1), 1, std::nullopt, lookup.match, 0);
  if (index < 0) {
    lookup.match = RouteMatch{};
    return lookup;
  }
  const Route& route = routes_[index];
  std::optional<RouteMethod> wanted = route_method_from_text(method);
  // HEAD takes the GET row when the route has no HEAD row of its own, so the row found then says
  // "GET".
  if (wanted == RouteMethod::kHead && !route[static_cast<std::size_t>(RouteMethod::kHead)]) wanted = RouteMethod::kGet;
  if (wanted && route[static_cast<std::size_t>(*wanted)]) {
    lookup.outcome = RouteLookup::Outcome::kFound;
    lookup.match.row = route[static_cast<std::size_t>(*wanted)];
    lookup.handler = lookup.match.row->handler;
    return lookup;
  }
  lookup.match = RouteMatch{};
  lookup.outcome = RouteLookup::Outcome::kMethodNotAllowed;
  for (std::size_t i = 0; i < kRouteMethodCount; ++i) {
    if (!route[i]) continue;
    if (!lookup.allow.empty()) lookup.allow += ", ";
    lookup.allow += kMethodTexts[i];
    // The implied HEAD comes right after GET, giving "GET, HEAD, POST" for a route with GET and
    // POST. A registered HEAD row is listed in its own turn instead.
    if (static_cast<RouteMethod>(i) == RouteMethod::kGet && !route[static_cast<std::size_t>(RouteMethod::kHead)]) {
      lookup.allow += ", HEAD";
    }
  }
  return lookup;
}

RouteLookup Router::find_call(std::string_view method, std::string_view path) const {
  RouteLookup lookup;
  const std::optional<RouteMethod> wanted = route_method_from_text(method);
  if (!wanted || path.empty() || path.front() != '/') return lookup;
  // Passing the method into the walk means a result of 0 or more has a row for it, so the row read
  // below is not null.
  const std::int32_t index = match(0, path.substr(1), 1, wanted, lookup.match, 0);
  if (index < 0) {
    lookup.match = RouteMatch{};
    return lookup;
  }
  lookup.outcome = RouteLookup::Outcome::kFound;
  lookup.match.row = routes_[index][static_cast<std::size_t>(*wanted)];
  lookup.handler = lookup.match.row->handler;
  return lookup;
}

std::size_t Router::route_count() const {
  std::size_t count = 0;
  for (const Route& route : routes_) {
    for (const RouteRow* row : route) count += row != nullptr;
  }
  return count;
}

std::expected<Router, std::string> frame_router() {
  Router router;
  for (const RouteRow& row : route_table()) {
    if (row.surface == RouteSurface::kCall) continue;
    if (std::expected<void, std::string> added = router.add(row); !added) return std::unexpected(std::move(added.error()));
  }
  return router;
}

const Router& call_router() {
  static const Router kRouter = [] {
    Router router;
    for (const RouteRow& row : route_table()) {
      // Selected by handler rather than surface, so kCall rows are included and rows such as
      // /health, which the frame answers itself, are left out.
      if (row.handler == RouteHandler::kEffect) (void)router.add(row);
    }
    return router;
  }();
  return kRouter;
}

}  // namespace marnivole
