// The visualization pages: GET "/viz/cytoscape", "/viz/d3" and "/viz/go".
//
// `visualization_shell_effect` claims a request only when its method is
// exactly "GET" and its route path (up to the first "?") is exactly one of
// the three page paths (case kept); any other request is left to the caller.
// `visualization_page_answer` answers a page the router found already:
//   /viz/go                  the stored GoJS page, unchanged, never checked.
//   /viz/cytoscape, /viz/d3  the stored page filled from the query of the
//                            request path (page_template.h); 200 "text/html;
//                            charset=utf-8", or 500 "MARNIVOLE_TEMPLATE_DRIFT"
//                            "Unhandled visualization template expression in
//                            <page>" when "{{" or "{%" is left.
// No capability check and no store: pure functions of the request.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_VIZ_VISUALIZATION_SHELL_H_
#define MARNIVOLE_API_VIZ_VISUALIZATION_SHELL_H_

#include <optional>
#include <string_view>

#include "api/routes/api_effect.h"

namespace marnivole {

// `page` is one of the three page paths; `path` the request path with its
// query.
ApiEffectResponse visualization_page_answer(std::string_view page, std::string_view path);

std::optional<ApiEffectResponse> visualization_shell_effect(const ApiEffectRequest& request);

}  // namespace marnivole

#endif  // MARNIVOLE_API_VIZ_VISUALIZATION_SHELL_H_
