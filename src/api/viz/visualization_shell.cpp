/*
 * Answers a GET for one of three fixed page paths, sending one page as stored and filling the
 * other two from the query.
 */
#include "api/viz/visualization_shell.h"

#include <string>

#include "api/routes/route_values.h"
#include "api/viz/page_template.h"
#include "api/viz/visualization_templates.h"

namespace marnivole {

ApiEffectResponse visualization_page_answer(std::string_view page, std::string_view path) {
  if (page == "/viz/go") return html_effect(std::string(kGoPage));
  // Any page but "/viz/d3" falls through to the Cytoscape template, so callers must pass a known
  // path.
  const std::string_view stored = page == "/viz/d3" ? kD3PageTemplate : kCytoscapePageTemplate;
  std::string filled = fill_page_template(stored, page_query(path));
  if (has_template_drift(filled)) {
    return effect_error(500, "MARNIVOLE_TEMPLATE_DRIFT",
                        std::string("Unhandled visualization template expression in ").append(page));
  }
  return html_effect(std::move(filled));
}

std::optional<ApiEffectResponse> visualization_shell_effect(const ApiEffectRequest& request) {
  if (request.method != "GET") return std::nullopt;
  const std::string_view route = route_path(request.path);
  for (std::string_view page : {"/viz/cytoscape", "/viz/d3", "/viz/go"}) {
    // The full request path is handed on because route has lost the query that fills the page.
    if (route == page) return visualization_page_answer(page, request.path);
  }
  return std::nullopt;
}

}  // namespace marnivole
