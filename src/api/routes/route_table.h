// The route table: every route the server knows, one row each. A row holds
// the method and path template, the frame's handler, the family handler of
// the application (route_families.h) and what the OpenAPI document says of
// the operation: its snake-case name, its tag, its query parameters, its
// request body schema and its response media type.
//
// Everything that routes reads this table: the frame's router (router.h)
// registers the rows it serves, the OpenAPI document describes the
// published rows, and the effect handler calls the family the found row
// names. Adding a route is adding its row (and its family's handler).
//
// Braced segments of a template ("{run_id}") capture one path segment. The
// published rows are sorted by method and then by path (byte order), as the
// contract lists them.
//
// Thread-safety: constant data.
#ifndef MARNIVOLE_API_ROUTES_ROUTE_TABLE_H_
#define MARNIVOLE_API_ROUTES_ROUTE_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/route_families.h"

namespace marnivole {

// The handlers of the frame.
enum class RouteHandler : std::uint8_t {
  kEvents,        // GET /api/events
  kMcp,           // the three MCP endpoints
  kEffect,        // the application effect envelope: the row's family
  kHealth,        // GET /health
  kAuthLogin,     // GET /api/auth/login
  kAuthCallback,  // GET /api/auth/callback
  kAuthMe,        // GET /api/auth/me
  kAuthLogout,    // POST /api/auth/logout
  kDevToken,      // POST /auth/dev-token
  kOpenapi,       // GET /openapi.json
};

// Who reaches a row.
enum class RouteSurface : std::uint8_t {
  kPublished,  // the HTTP router and the OpenAPI document
  kFrame,      // the HTTP router only (the frame's own and internal routes)
  kCall,       // only calls mapped inside the server (MCP tools)
};

enum class OpenapiParameterType : std::uint8_t { kString, kInteger };

// A query parameter: optional unless `required`; `default_json` is the JSON
// text of its default (empty: none).
struct OpenapiQueryParameter {
  std::string_view name;
  OpenapiParameterType type = OpenapiParameterType::kString;
  std::string_view default_json;
  bool required = false;
};

struct RouteRow {
  std::string_view method;
  std::string_view path;
  RouteHandler handler = RouteHandler::kEffect;
  FamilyHandler family = nullptr;  // kEffect rows: nullptr answers 501
  RouteSurface surface = RouteSurface::kPublished;
  // The OpenAPI operation (published rows).
  std::string_view name{};       // snake case: "get_run"
  std::string_view tag{};        // empty: untagged
  std::string_view query{};      // names of the query parameter set (below)
  std::string_view body_schema{};  // empty: no request body
  bool html = false;             // the 200 answer is text/html
  std::string_view description{};  // empty: none
};

// A `RouteMatch` is the row found and where its captures lie in the path it
// was found in; the request's path starts with that path (the frame may add
// a query), so the captures are read from `request.path`:
//
//   capture(path, i)  the i-th braced segment of the template, as the path
//                     has it (no decoding, no trimming)
//   capture(request, i)  the same of the request's path, decoded when the
//                     request's values are encoded (api_effect.h): what a
//                     route reads as its ids
//   capture_name(i)   its name in the template: "run_id" for "{run_id}"
//   tail(path)        the template's segments after its first capture, each
//                     capture replaced by its value: "/api/runs/{run_id}/
//                     checkpoints/{step_seq}" with "r1", "7" gives
//                     ["checkpoints", "7"]
inline constexpr std::size_t kMaxRouteCaptures = 4;

struct RouteCapture {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct RouteMatch {
  const RouteRow* row = nullptr;
  std::array<RouteCapture, kMaxRouteCaptures> captures{};
  std::size_t capture_count = 0;

  std::string_view capture(std::string_view path, std::size_t index) const noexcept;
  std::string capture(const ApiEffectRequest& request, std::size_t index) const;
  std::string_view capture_name(std::size_t index) const noexcept;
  std::vector<std::string> tail(std::string_view path) const;
  std::vector<std::string> tail(const ApiEffectRequest& request) const;
};

// Every row: the published ones first, in contract order.
std::span<const RouteRow> route_table() noexcept;

// The query parameters of a parameter set named in `RouteRow::query`.
std::span<const OpenapiQueryParameter> openapi_query_parameters(std::string_view set);

}  // namespace marnivole

#endif  // MARNIVOLE_API_ROUTES_ROUTE_TABLE_H_
