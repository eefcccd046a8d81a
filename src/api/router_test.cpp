/*
 * Tests the route tree at three levels: the order of the frozen table, the router that
 * frame_router() builds from it, and add() on an empty router. The tests of the built router share
 * one const instance, while the last test registers routes and so makes its own. Lookups are
 * checked by outcome, handler and allow text together, which also pins the order in which methods
 * are listed.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/frozen_routes.h"

namespace marnivole {
namespace {

// Built on the first call and then kept for the whole run; being const, it cannot be changed by
// one test under another.
const Router& router() {
  static const Router built = *frame_router();
  return built;
}

// Each row is compared with the one before it, hence the start at 1. The comparison is strict, so
// a repeated pair fails as well as a misplaced one.
TEST(FrozenRoutes, SortedByMethodThenPathWithoutRepeats) {
  for (std::size_t i = 1; i < kFrozenOpenapiRoutes.size(); ++i) {
    const FrozenRoute& a = kFrozenOpenapiRoutes[i - 1];
    const FrozenRoute& b = kFrozenOpenapiRoutes[i];
    EXPECT_TRUE(a.method < b.method || (a.method == b.method && a.path < b.path)) << b.method << " " << b.path;
  }
}

// Two more pairs than paths, because a path with several methods counts once as a path but once
// per method as a route. These totals must be changed along with the frozen table or the fixed
// routes of frame_router().
TEST(Router, RegistersNinetyOnePairsOnEightyNinePaths) {
  EXPECT_EQ(router().route_count(), 91u);
  EXPECT_EQ(router().path_count(), 89u);
}

TEST(Router, EveryTableRowReachesItsHandler) {
  // Must list the same pairs as the dedicated routes in frame_router(); a pair missing here is
  // expected to reach kEffect.
  const std::set<std::string> dedicated = {"GET /health", "GET /api/auth/login", "GET /api/auth/callback",
                                           "GET /api/auth/me", "POST /api/auth/logout", "POST /auth/dev-token"};
  for (const FrozenRoute& row : kFrozenOpenapiRoutes) {
    std::string path(row.path);
    // Fill each capture with a sample segment.
    for (std::size_t open = path.find('{'); open != std::string::npos; open = path.find('{')) {
      // The sample text has no brace, so each round removes one capture and the search ends. A
      // template "/a/{b}/c" is looked up as "/a/x1/c".
      path.replace(open, path.find('}', open) - open + 1, "x1");
    }
    const RouteLookup lookup = router().find(row.method, path);
    ASSERT_EQ(lookup.outcome, RouteLookup::Outcome::kFound) << row.method << " " << path;
    const bool is_dedicated = dedicated.contains(std::string(row.method) + " " + std::string(row.path));
    // Compares two truth values, which checks both directions at once: a dedicated row must not
    // reach kEffect, and every other row must.
    EXPECT_EQ(lookup.handler == RouteHandler::kEffect, !is_dedicated) << row.path;
  }
}

// A table of single lookups around the edges of matching: literal against capture, empty segments,
// letter case, the implied HEAD and the allow text.
TEST(Router, Lookups) {
  using Outcome = RouteLookup::Outcome;
  // In rows that expect no match, `handler` is only a filler and is not compared.
  struct Case {
    const char* method;
    const char* path;
    Outcome outcome;
    RouteHandler handler;
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/api/conversations", Outcome::kFound, RouteHandler::kEffect, ""},
      {"POST", "/api/conversations", Outcome::kFound, RouteHandler::kEffect, ""},
      {"PUT", "/api/conversations", Outcome::kMethodNotAllowed, RouteHandler::kEffect, "GET, HEAD, POST"},
      // The literal route wins over the capture of its siblings.
      {"GET", "/api/workflow/services/repair", Outcome::kMethodNotAllowed, RouteHandler::kEffect, "POST"},
      {"GET", "/api/workflow/services/other", Outcome::kFound, RouteHandler::kEffect, ""},
      // A path the literal branch cannot finish goes on through the capture.
      {"GET", "/api/workflow/services/repair/events", Outcome::kFound, RouteHandler::kEffect, ""},
      {"GET", "/internal/runtime/claim", Outcome::kMethodNotAllowed, RouteHandler::kEffect, "POST"},
      {"GET", "/health", Outcome::kFound, RouteHandler::kHealth, ""},
      {"HEAD", "/health", Outcome::kFound, RouteHandler::kHealth, ""},
      {"GET", "/health/", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"GET", "/Health", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"GET", "/nope", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"GET", "/", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"GET", "", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"GET", "//health", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"GET", "/api/events", Outcome::kFound, RouteHandler::kEvents, ""},
      {"GET", "/api/runs/abc/events", Outcome::kFound, RouteHandler::kEffect, ""},
      {"POST", "/mcp/workflow", Outcome::kFound, RouteHandler::kMcp, ""},
      {"GET", "/openapi.json", Outcome::kFound, RouteHandler::kOpenapi, ""},
      {"POST", "/auth/dev-token", Outcome::kFound, RouteHandler::kDevToken, ""},
      {"POST", "/api/auth/logout", Outcome::kFound, RouteHandler::kAuthLogout, ""},
      // One segment per capture: empty or several segments do not match.
      {"GET", "/api/runs/", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"GET", "/api/runs//events", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"GET", "/api/runs/a/b", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"GET", "/api/runs/a%2Fb", Outcome::kFound, RouteHandler::kEffect, ""},
      // ":" and "." are literal characters of their segments.
      {"POST", "/api/conversations/c1/turns:answer", Outcome::kFound, RouteHandler::kEffect, ""},
      {"POST", "/api/conversations/c1/turns", Outcome::kMethodNotAllowed, RouteHandler::kEffect, "GET, HEAD"},
      {"POST", "/api/conversations/c1/turns:other", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"POST", "/api/document.upsert_tree", Outcome::kFound, RouteHandler::kEffect, ""},
      {"POST", "/api/documentXupsert_tree", Outcome::kNotFound, RouteHandler::kEffect, ""},
      {"GET", "/api/viz/d3.json", Outcome::kFound, RouteHandler::kEffect, ""},
      {"GET", "/viz/d3.bundle", Outcome::kFound, RouteHandler::kEffect, ""},
      // Methods outside the seven, and methods in another case.
      {"BREW", "/health", Outcome::kMethodNotAllowed, RouteHandler::kEffect, "GET, HEAD"},
      {"get", "/health", Outcome::kMethodNotAllowed, RouteHandler::kEffect, "GET, HEAD"},
      {"DELETE", "/admin/doc/d1", Outcome::kFound, RouteHandler::kEffect, ""},
  };
  for (const Case& c : cases) {
    const RouteLookup lookup = router().find(c.method, c.path);
    EXPECT_EQ(lookup.outcome, c.outcome) << c.method << " " << c.path;
    // `allow` is compared below for every row, so a found or unknown path must leave it empty.
    if (c.outcome == Outcome::kFound) {
      EXPECT_EQ(lookup.handler, c.handler) << c.path;
    }
    EXPECT_EQ(lookup.allow, c.allow) << c.method << " " << c.path;
  }
}

// A refused method must be named in the error as it was given. The seven accepted ones go on the
// same path, which must yield seven routes but one path, showing that add() finds the existing
// nodes again instead of making new ones.
TEST(Router, RefusesMethodsOutsideTheSeven) {
  Router r;
  EXPECT_EQ(r.add("TRACE", "/x", RouteHandler::kEffect).error(), "unsupported frozen OpenAPI method TRACE");
  EXPECT_EQ(r.add("get", "/x", RouteHandler::kEffect).error(), "unsupported frozen OpenAPI method get");
  for (const char* method : {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE", "OPTIONS"}) {
    EXPECT_TRUE(r.add(method, "/x", RouteHandler::kEffect).has_value()) << method;
  }
  EXPECT_EQ(r.route_count(), 7u);
  EXPECT_EQ(r.path_count(), 1u);
}

}  // namespace
}  // namespace marnivole
