// The router: (method, path) → the handler of the route.
//
// Path templates are split at "/"; a segment written in braces ("{run_id}")
// captures exactly one non-empty path segment, every other segment matches
// itself byte for byte (":" and "." included). Where a literal segment and a
// capture could both match, the literal wins; a path that the literal branch
// cannot finish is tried on the capture branch. Matching is exact: no
// trailing-slash redirect, no case folding, no decoding.
//
// A path without route is "not found" (404); a routed path whose route lacks
// the method is "method not allowed" (405, with the methods the route has).
// HEAD falls back to the route's GET handler (the answer then carries no
// body).
//
// Thread-safety: built once, then read-only; `find` is safe from any number
// of threads.
#ifndef MARNIVOLE_API_ROUTES_ROUTER_H_
#define MARNIVOLE_API_ROUTES_ROUTER_H_

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/route_table.h"

namespace marnivole {

// The methods a route can be registered under, in the order of an Allow
// header.
enum class RouteMethod : std::uint8_t { kGet, kPut, kPost, kHead, kPatch, kDelete, kOptions };
inline constexpr std::size_t kRouteMethodCount = 7;
std::optional<RouteMethod> route_method_from_text(std::string_view text);
std::string_view route_method_text(RouteMethod method);

struct RouteLookup {
  enum class Outcome : std::uint8_t { kFound, kNotFound, kMethodNotAllowed };
  Outcome outcome = Outcome::kNotFound;
  RouteHandler handler = RouteHandler::kEffect;  // when found: match.row->handler
  RouteMatch match;                              // when found: the row and its captures
  std::string allow;                             // when not allowed: "GET, POST"
};

class Router {
 public:
  // Registers `row` under its method text ("GET", "PUT", "POST", "HEAD",
  // "PATCH", "DELETE" or "OPTIONS") and path template; the row must outlive
  // the router (the route table's rows do). A path registered before under
  // another method gains the method. Any other method text fails with
  // "unsupported frozen OpenAPI method {}". At most kMaxRouteCaptures
  // braced segments.
  std::expected<void, std::string> add(const RouteRow& row);

  // `path` is the request path without its query.
  RouteLookup find(std::string_view method, std::string_view path) const;

  // The lookup of a request made inside the server (an MCP tool call): a
  // path whose literal route lacks the method goes on through the capture
  // of its siblings, as it would for any other segment, and a route that
  // lacks the method is not found (no 405, no HEAD fallback).
  RouteLookup find_call(std::string_view method, std::string_view path) const;

  // Number of (method, path) pairs and of paths registered.
  std::size_t route_count() const;
  std::size_t path_count() const { return routes_.size(); }

 private:
  struct Node {
    std::vector<std::pair<std::string, std::uint32_t>> literals;
    std::int32_t capture = -1;  // child node of a braced segment
    std::int32_t route = -1;    // index into routes_ when a path ends here
  };
  using Route = std::array<const RouteRow*, kRouteMethodCount>;

  // The route `rest` (what follows a "/" at `offset` in the path) reaches
  // from `node`, recording captures from `depth` on; with `need` set, only a
  // route with that method counts.
  std::int32_t match(std::int32_t node, std::string_view rest, std::uint32_t offset, std::optional<RouteMethod> need,
                     RouteMatch& found, std::size_t depth) const;

  std::vector<Node> nodes_{Node{}};
  std::vector<Route> routes_;
};

// The router of the server: every row of the route table the HTTP frame
// serves (the published and the frame's own).
std::expected<Router, std::string> frame_router();

// The router of requests made inside the server: every row that hands its
// request to the application, whatever its surface. Built once.
const Router& call_router();

}  // namespace marnivole

#endif  // MARNIVOLE_API_ROUTES_ROUTER_H_
