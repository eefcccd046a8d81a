#include "api/viz/visualization_shell.h"

#include <string>

#include "api/viz/page_template.h"
#include "api/viz/visualization_templates.h"

namespace marnivole {

std::optional<ApiEffectResponse> visualization_page_effect(std::string_view method, std::string_view path) {
  if (method != "GET") return std::nullopt;
  const std::string_view route = path.substr(0, path.find('?'));
  std::string_view stored;
  if (route == "/viz/go") return html_effect(std::string(kGoPage));
  if (route == "/viz/cytoscape") {
    stored = kCytoscapePageTemplate;
  } else if (route == "/viz/d3") {
    stored = kD3PageTemplate;
  } else {
    return std::nullopt;
  }
  std::string page = fill_page_template(stored, page_query(path));
  if (has_template_drift(page)) {
    return effect_error(500, "MARNIVOLE_TEMPLATE_DRIFT",
                        std::string("Unhandled visualization template expression in ").append(route));
  }
  return html_effect(std::move(page));
}

std::optional<ApiEffectResponse> visualization_shell_effect(const ApiEffectRequest& request) {
  return visualization_page_effect(request.method, request.path);
}

}  // namespace marnivole
