/*
 * Splits a request path into a workflow id and a design route, and maps a route to the capability
 * it needs. The parser strips the query, checks the prefix and then tells by the slashes left
 * whether the path names a single word or one entity. A path that fits neither form gives nullopt.
 */
#include "workflow/design/design_route.h"

namespace marnivole {
namespace {

constexpr std::string_view kPrefix = "/api/workflow/design/";

std::optional<DesignTarget> single_target(std::string_view word) {
  if (word == "graph") return DesignTarget::kGraph;
  if (word == "history") return DesignTarget::kHistory;
  if (word == "nodes") return DesignTarget::kNodes;
  if (word == "edges") return DesignTarget::kEdges;
  if (word == "undo") return DesignTarget::kUndo;
  if (word == "redo") return DesignTarget::kRedo;
  return std::nullopt;
}

}  // namespace

std::optional<DesignPath> workflow_design_route(std::string_view path) {
  // Without a "?" find answers npos, and substr then keeps the whole path.
  path = path.substr(0, path.find('?'));
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());

  const std::size_t first_slash = rest.find('/');
  if (first_slash == std::string_view::npos) return std::nullopt;  // no target
  std::string_view workflow_id = rest.substr(0, first_slash);
  if (workflow_id.empty()) return std::nullopt;
  rest = rest.substr(first_slash + 1);

  const std::size_t second_slash = rest.find('/');
  if (second_slash == std::string_view::npos) {
    // For "wf1/" the rest is empty and matches no word, so the trailing slash is refused here.
    std::optional<DesignTarget> target = single_target(rest);
    if (!target) return std::nullopt;
    return DesignPath{.workflow_id = std::string(workflow_id), .route = DesignRoute{.target = *target, .entity_id = {}}};
  }
  std::string_view kind = rest.substr(0, second_slash);
  std::string_view id = rest.substr(second_slash + 1);
  // "nodes/" fails on the empty id, "nodes/a/b" on the further slash.
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  DesignTarget target;
  if (kind == "nodes") {
    target = DesignTarget::kNode;
  } else if (kind == "edges") {
    target = DesignTarget::kEdge;
  } else {
    return std::nullopt;
  }
  return DesignPath{.workflow_id = std::string(workflow_id),
                    .route = DesignRoute{.target = target, .entity_id = std::string(id)}};
}

std::string_view design_route_capability(const DesignRoute& route) noexcept {
  return route.is_read() ? kDesignInspectCapability : kDesignWriteCapability;
}

}  // namespace marnivole
