// The design routes: which request paths address a workflow design, and the
// capability each route needs.
//
// workflow_design_route(path) reads "/api/workflow/design/{workflow_id}/..."
// (the query after the first "?" ignored):
//   {wf}/graph, {wf}/history, {wf}/nodes, {wf}/edges, {wf}/undo, {wf}/redo
//   {wf}/nodes/{node_id}, {wf}/edges/{edge_id}
// Target words are compared exactly (case-sensitive); the workflow id and the
// entity ids must be non-empty and are taken as they stand (no
// percent-decoding, no trimming). Any other path, a trailing "/" or a
// further piece included, is no design route. The method is not looked at:
// the route table that hands the request over enforces it.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_DESIGN_DESIGN_ROUTE_H_
#define MARNIVOLE_WORKFLOW_DESIGN_DESIGN_ROUTE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marnivole {

enum class DesignTarget : std::uint8_t { kGraph, kHistory, kNodes, kNode, kEdges, kEdge, kUndo, kRedo };

struct DesignRoute {
  DesignTarget target = DesignTarget::kGraph;
  std::string entity_id;  // kNode and kEdge only: the id from the path

  // Graph and history read; the other six change the design.
  bool is_read() const noexcept { return target == DesignTarget::kGraph || target == DesignTarget::kHistory; }

  friend bool operator==(const DesignRoute&, const DesignRoute&) = default;
};

struct DesignPath {
  std::string workflow_id;
  DesignRoute route;

  friend bool operator==(const DesignPath&, const DesignPath&) = default;
};

std::optional<DesignPath> workflow_design_route(std::string_view path);

inline constexpr std::string_view kDesignInspectCapability = "workflow.design.inspect";
inline constexpr std::string_view kDesignWriteCapability = "workflow.design.write";
// The refusal of the history's second check and of the designer descriptor.
inline constexpr std::string_view kDesignInspectRefusal =
    "Inspecting workflow design requires workflow.design.inspect capability";

// "workflow.design.inspect" for the reads, "workflow.design.write" for the changes.
std::string_view design_route_capability(const DesignRoute& route) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_DESIGN_DESIGN_ROUTE_H_
