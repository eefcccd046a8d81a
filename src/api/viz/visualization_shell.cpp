#include "api/viz/visualization_shell.h"

#include <string>

#include "api/application/application_routes.h"
#include "api/viz/page_template.h"
#include "api/viz/visualization_templates.h"

namespace marnivole {

ApiEffectResponse visualization_page_answer(std::string_view page, std::string_view path) {
  if (page == "/viz/go") return html_effect(std::string(kGoPage));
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
  const std::optional<std::string_view> page = visualization_page(request.path);
  if (!page) return std::nullopt;
  return visualization_page_answer(*page, request.path);
}

}  // namespace marnivole
