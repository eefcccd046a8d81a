// One change of a workflow design graph, and the entity event that records
// it in the design stream "wf_design:{workflow_id}".
//
// DESIGN GRAPH: a JSON object {"nodes": [...], "edges": [...]}; a missing or
// non-array member holds no entities. Entities keep the order of their first
// addition and are found by their text "id".
//
// mutate_design_graph(workflow_id, route, body, graph, uuids) applies the
// change that `route` names (kNodes, kNode, kEdges or kEdge; any other target
// is a programming error and aborts):
//   kNodes  node upsert: "label" (trimmed, required), "node_id" (trimmed; a
//           generated "wf|{wf}|n|{uuid}" when not a non-blank text), "op",
//           "start", "terminal", "fanout", "metadata", "designer_id";
//   kEdges  edge upsert: "src", "dst" (trimmed, required), "edge_id"
//           (trimmed, else "wf|{wf}|e|{uuid}"), "relation" (untrimmed, else
//           "wf_next"), "predicate", "priority" (an i64 integer, else 100),
//           "is_default", "multiplicity" (text, else "one"), "metadata",
//           "designer_id"; the endpoints need not exist;
//   kNode   node delete: every node with that id, then every edge whose
//           "source_ids" or "target_ids" holds it;
//   kEdge   edge delete: every edge with that id.
// An upsert replaces the first entity of that id wholly at its position, or
// appends. Entities are built byte-exact (node 12 keys, edge 16, the fixed
// placeholder span with "score" the float 1.0); the metadata starts from the
// request's metadata object, its keys kept in place, and the wf_ keys are set
// after it. On success "nodes" then "edges" are the graph's last two
// members. Refusals: 422 "MARNIVOLE_INVALID_REQUEST" ("label is required",
// "src and dst are required"), 404 "MARNIVOLE_NODE_NOT_FOUND" ("Unknown
// node_id: {}"), 404 "MARNIVOLE_EDGE_NOT_FOUND" ("Unknown edge_id: {}");
// after a refusal the graph is left in an unspecified state for the caller
// to drop.
//
// design_entity_event(action, entity_id, graph, uuids): the event of an
// applied change: entity_kind "node"/"edge", op "ADD" with a copy of the
// first entity of that id in the graph (null when none) or "TOMBSTONE" with
// {"entity_id", "reason": "workflow_design_delete"}, a fresh event id,
// namespace empty and seq 0 (the appending store supplies both).
//
// UUIDs (version 4, lower-case hyphenated) come from `uuids`, the project's
// random source (uuid_v4) in service, a fixed sequence in tests.
//
// Thread-safety: pure functions of their arguments (and of `uuids`).
#ifndef MARNIVOLE_WORKFLOW_DESIGN_DESIGN_MUTATION_H_
#define MARNIVOLE_WORKFLOW_DESIGN_DESIGN_MUTATION_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "contracts/stable_id.h"
#include "json/json_value.h"
#include "store/entity_event_envelope.h"
#include "store/function_ref.h"
#include "workflow/design/design_answer.h"
#include "workflow/design/design_route.h"

namespace marnivole {

using UuidSource = FunctionRef<Uuid()>;

enum class DesignAction : std::uint8_t { kNodeUpsert, kNodeDelete, kEdgeUpsert, kEdgeDelete };

// "node_upsert", "node_delete", "edge_upsert", "edge_delete".
std::string_view design_action_text(DesignAction action) noexcept;
inline bool design_action_is_node(DesignAction action) noexcept {
  return action == DesignAction::kNodeUpsert || action == DesignAction::kNodeDelete;
}

struct DesignMutation {
  DesignAction action = DesignAction::kNodeUpsert;
  std::string entity_id;
  bool deleted = false;

  friend bool operator==(const DesignMutation&, const DesignMutation&) = default;
};

std::expected<DesignMutation, DesignAnswer> mutate_design_graph(std::string_view workflow_id, const DesignRoute& route,
                                                                const JsonValue& body, JsonObject& graph,
                                                                UuidSource uuids);

EntityEventEnvelope design_entity_event(DesignAction action, std::string_view entity_id, const JsonObject& graph,
                                        UuidSource uuids);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_DESIGN_DESIGN_MUTATION_H_
