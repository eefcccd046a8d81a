/*
 * Tests the real route table and the two routers built from it, so the expected counts and paths
 * below follow the table's contents. The first tests check the table's order and its families, the
 * next ones that each published row can be reached, and the rest run lists of cases through the
 * lookups. Rows are compared by address where the exact row matters, which works because the
 * routers store pointers into the same table. One test builds a small router of its own to try the
 * registration rules.
 */
#include "api/routes/router.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/routes/route_table.h"

namespace marnivole {
namespace router_test {

// Built on first use and shared by the tests, which just read from it.
const Router& router() {
  static const Router built = *frame_router();
  return built;
}

// Returns addresses within the table, in table order, so that callers can check both position and
// identity.
std::vector<const RouteRow*> published() {
  std::vector<const RouteRow*> rows;
  for (const RouteRow& row : route_table()) {
    if (row.surface == RouteSurface::kPublished) rows.push_back(&row);
  }
  return rows;
}

TEST(RouteTable, PublishedRowsSortedByMethodThenPathWithoutRepeats) {
  const std::vector<const RouteRow*> rows = published();
  // Changes with each published row added or removed. It is an ASSERT because the loops below make
  // little sense on a wrong set of rows.
  ASSERT_EQ(rows.size(), 84u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const RouteRow& a = *rows[i - 1];
    const RouteRow& b = *rows[i];
    // The strict comparison on paths also rules out repeats: two rows with the same method and
    // path satisfy neither half of the condition.
    EXPECT_TRUE(a.method < b.method || (a.method == b.method && a.path < b.path)) << b.method << " " << b.path;
  }
  // The published rows come first.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], &route_table()[i]);
}

TEST(RouteTable, OnlyEffectRowsNameAFamily) {
  for (const RouteRow& row : route_table()) {
    // A published or frame row of kind kEffect may have no family, since such a row answers 501,
    // so that case is not checked.
    if (row.handler != RouteHandler::kEffect) {
      EXPECT_EQ(row.family, nullptr) << row.method << " " << row.path;
    }
    // Together with the check above this also forces a kCall row to be a kEffect row, because any
    // other handler must have a null family.
    if (row.surface == RouteSurface::kCall) {
      EXPECT_NE(row.family, nullptr) << row.method << " " << row.path;
    }
  }
}

TEST(Router, RegistersNinetyOnePairsOnEightyNinePaths) {
  // Of the 91 pairs, 84 are the published rows and the other 7 come from kFrame rows. There are
  // fewer paths than pairs because a path with several methods, such as /api/conversations with
  // GET and POST, counts once.
  EXPECT_EQ(router().route_count(), 91u);
  EXPECT_EQ(router().path_count(), 89u);
}

TEST(Router, EveryTableRowReachesItsHandler) {
  // The published rows that have a handler of their own; each other published row must go to
  // kEffect. Entries are the method, a space and the template.
  const std::set<std::string> dedicated = {"GET /health", "GET /api/auth/login", "GET /api/auth/callback",
                                           "GET /api/auth/me", "POST /api/auth/logout", "POST /auth/dev-token"};
  for (const RouteRow* published_row : published()) {
    const RouteRow& row = *published_row;
    std::string path(row.path);
    // Fill each capture with a sample segment.
    for (std::size_t open = path.find('{'); open != std::string::npos; open = path.find('{')) {
      // The length covers both braces. In "/api/runs/{run_id}" the braces are at 10 and 17, so 8
      // characters are replaced and the path becomes "/api/runs/x1". The sample has no brace, so
      // the loop ends once each capture is filled.
      path.replace(open, path.find('}', open) - open + 1, "x1");
    }
    const RouteLookup lookup = router().find(row.method, path);
    ASSERT_EQ(lookup.outcome, RouteLookup::Outcome::kFound) << row.method << " " << path;
    const bool is_dedicated = dedicated.contains(std::string(row.method) + " " + std::string(row.path));
    EXPECT_EQ(lookup.handler == RouteHandler::kEffect, !is_dedicated) << row.path;
    // Stricter than the handler check, as most rows share kEffect. It fails if a sibling route
    // takes the sample path or if another row replaced this one in the router.
    EXPECT_EQ(lookup.match.row, &row) << row.path;
  }
}

TEST(Router, Lookups) {
  using Outcome = RouteLookup::Outcome;
  struct Case {
    const char* method;
    const char* path;
    Outcome outcome;
    // Compared for found cases alone; the others repeat the default.
    RouteHandler handler;
    const char* allow;
  };
  // The cases follow the order in which `find` decides: path first, method second. A GET of
  // ".../services/repair" therefore ends in 405 at the literal route although the capture beside
  // it has a GET, and an unknown method such as "BREW" on a known path is 405 as well, not 404.
  // "/", "//health" and "/health/" each contain an empty segment, which no capture accepts and no
  // literal here matches.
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
    if (c.outcome == Outcome::kFound) {
      EXPECT_EQ(lookup.handler, c.handler) << c.path;
    }
    // Checked for every outcome, so a found or missing path must leave the list empty.
    EXPECT_EQ(lookup.allow, c.allow) << c.method << " " << c.path;
  }
}

TEST(Router, RefusesMethodsOutsideTheSeven) {
  Router r;
  // The router keeps the address of a row it accepts, so rows are given static storage to outlive
  // it.
  static constexpr RouteRow kTrace{.method = "TRACE", .path = "/x"};
  static constexpr RouteRow kLower{.method = "get", .path = "/x"};
  EXPECT_EQ(r.add(kTrace).error(), "unsupported frozen OpenAPI method TRACE");
  EXPECT_EQ(r.add(kLower).error(), "unsupported frozen OpenAPI method get");
  static constexpr RouteRow kSeven[] = {{.method = "GET", .path = "/x"},   {.method = "PUT", .path = "/x"},
                                        {.method = "POST", .path = "/x"},  {.method = "HEAD", .path = "/x"},
                                        {.method = "PATCH", .path = "/x"}, {.method = "DELETE", .path = "/x"},
                                        {.method = "OPTIONS", .path = "/x"}};
  for (const RouteRow& row : kSeven) EXPECT_TRUE(r.add(row).has_value()) << row.method;
  // The two refused rows used the same path before these seven. The counts show that they left no
  // pair behind and that seven methods on one path make a single path entry.
  EXPECT_EQ(r.route_count(), 7u);
  EXPECT_EQ(r.path_count(), 1u);
}

TEST(Router, CapturesAndTails) {
  struct Case {
    const char* method;
    const char* path;
    // The template of the expected row; empty means that the lookup must not succeed.
    const char* row;
    std::vector<std::string> captures;
    std::vector<std::string> tail;
    std::vector<std::string> names;  // of the captures
  };
  // "r%2F1" and "+7" must come back exactly as written, since captures taken from a path are not
  // decoded. The HEAD case names a path that exists for internal calls alone, so the frame's
  // router has neither a HEAD nor a GET row to offer.
  const Case cases[] = {
      {"GET", "/api/runs/r1", "/api/runs/{run_id}", {"r1"}, {}, {"run_id"}},
      {"GET", "/api/runs/r%2F1/checkpoints/+7", "/api/runs/{run_id}/checkpoints/{step_seq}", {"r%2F1", "+7"},
       {"checkpoints", "+7"}, {"run_id", "step_seq"}},
      {"HEAD", "/api/workflow/runs/r/events/poll", "", {}, {}, {}},
      {"DELETE", "/api/workflow/design/w/edges/e", "/api/workflow/design/{workflow_id}/edges/{edge_id}", {"w", "e"},
       {"edges", "e"}, {"workflow_id", "edge_id"}},
      // A capture that the literal branch tried first is recorded again.
      {"GET", "/api/workflow/services/repair/events", "/api/workflow/services/{service_id}/events", {"repair"},
       {"events"}, {"service_id"}},
      {"POST", "/api/workflow/services/repair", "/api/workflow/services/repair", {}, {}, {}},
      {"GET", "/health", "/health", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const RouteLookup lookup = router().find(c.method, c.path);
    if (std::string_view(c.row).empty()) {
      EXPECT_NE(lookup.outcome, RouteLookup::Outcome::kFound) << c.path;
      // A failed lookup must not hand out a row, even if the walk had recorded captures on its
      // way.
      EXPECT_EQ(lookup.match.row, nullptr) << c.path;
      continue;
    }
    ASSERT_EQ(lookup.outcome, RouteLookup::Outcome::kFound) << c.path;
    EXPECT_EQ(lookup.match.row->path, c.row);
    std::vector<std::string> captures;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < lookup.match.capture_count; ++i) {
      // Captures are stored as offsets, so they must be read from the very path that was looked
      // up.
      captures.emplace_back(lookup.match.capture(c.path, i));
      names.emplace_back(lookup.match.capture_name(i));
    }
    EXPECT_EQ(captures, c.captures) << c.path;
    EXPECT_EQ(names, c.names) << c.path;
    // An index just past the last capture gives an empty name rather than an error.
    EXPECT_EQ(lookup.match.capture_name(lookup.match.capture_count), "") << c.path;
    // The tail starts after the first capture: "/api/runs/{run_id}/checkpoints/{step_seq}" leaves
    // "checkpoints" and the second value. A template without captures has an empty tail, as
    // "/health" shows.
    EXPECT_EQ(lookup.match.tail(c.path), c.tail) << c.path;
  }
}

// Calls made inside the server: a route lacking the method is not found, and
// a literal route lacking it gives way to its siblings' capture.
TEST(Router, CallLookups) {
  struct Case {
    const char* method;
    const char* path;
    const char* row;  // empty: not found
  };
  // The first two cases share a path and differ in method: GET passes by the literal "repair"
  // route, which lacks it, and lands on the capture, while POST stays on the literal. HEAD finds
  // nothing although the run path exists, because there is no fallback to GET here. "/health" is
  // absent because its handler is not kEffect, and "get" is not a known method text.
  const Case cases[] = {
      {"GET", "/api/workflow/services/repair", "/api/workflow/services/{service_id}"},
      {"POST", "/api/workflow/services/repair", "/api/workflow/services/repair"},
      {"GET", "/api/workflow/runs/r1/events/poll", "/api/workflow/runs/{run_id}/events/poll"},
      {"DELETE", "/api/workflow/runs/r1", ""},
      {"HEAD", "/api/workflow/runs/r1", ""},
      {"GET", "/health", ""},
      {"GET", "/api/workflow/design/w/edges/", ""},
      {"get", "/api/workflow/budget", ""},
      {"GET", "/api/workflow/budget", "/api/workflow/budget"},
  };
  for (const Case& c : cases) {
    const RouteLookup lookup = call_router().find_call(c.method, c.path);
    if (std::string_view(c.row).empty()) {
      // Where the HTTP lookup would answer 405, as for a wrong method on a known path, this lookup
      // must say not found.
      EXPECT_EQ(lookup.outcome, RouteLookup::Outcome::kNotFound) << c.method << " " << c.path;
      continue;
    }
    ASSERT_EQ(lookup.outcome, RouteLookup::Outcome::kFound) << c.method << " " << c.path;
    EXPECT_EQ(lookup.match.row->path, c.row);
    // Holds because the row found is the one stored under the requested method; with a HEAD
    // fallback the two could differ.
    EXPECT_EQ(lookup.match.row->method, c.method);
  }
  // Over HTTP the workflow-runs poll is not routed.
  EXPECT_EQ(router().find("GET", "/api/workflow/runs/r1/events/poll").outcome, RouteLookup::Outcome::kNotFound);
}

}  // namespace router_test
}  // namespace marnivole
