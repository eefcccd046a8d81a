// The runtime graph plan: the frozen graph of a run (start node, join nodes,
// route table, node operations) derived from a ready, current workflow
// design, and the test of a submitted frozen graph against it.
//
// runtime_graph_plan_from_snapshot(payload_json) reads a design snapshot's
// payload ({"nodes": [...], "edges": [...]}, other keys ignored; a key of
// another JSON type than expected counts as absent, and so do all metadata
// keys when "metadata" is no object):
//   - start node: the first node whose metadata wf_start is true (the JSON
//     boolean); its id must be a string, else there is no plan;
//   - node_ops: for each node with a string id, metadata wf_op if a string
//     (empty included), else metadata op if a string, else "noop";
//   - join_node_ids: ids of the nodes with metadata wf_join true, sorted by
//     byte order; 64 or more give no plan (bit i of a mask is join i);
//   - routes: each edge yields one route per (source, target) pair of its
//     string source_ids and target_ids, source-major, in edge order; aliases
//     are the target node's (its id, the id's part after the last "|", a
//     non-empty label, a non-empty wf_op) or, for a target that names no
//     node, the target and its part after the last "|"; plus the edge's
//     non-empty label; sorted, without repeats. Metadata wf_predicate
//     (non-empty), wf_multiplicity (default "one"), wf_is_default (default
//     false), wf_priority (an i64, else 100); source_fanout when the source
//     has metadata wf_fanout true; join_mask the joins reachable from the
//     target (workflow_may_reach_join_from_str, the node's own strongly
//     connected component included);
//   - start_join_mask: the joins reachable from the start node.
// Anything unreadable gives no plan.
//
// exact_runtime_graph_plan(projection, snapshot): the plan of the snapshot
// when the "workflow_design" projection is "ready", its payload's
// current_version is an i64 equal to the snapshot's version and its
// snapshot_schema_version, when an i64, equals the snapshot's schema
// version; else none.
//
// submitted_runtime_graph_conflicts(plan, submission): a submission whose
// start_node_id is absent or blank, or whose node_ops is empty, carries no
// frozen graph and never conflicts. Otherwise it conflicts when the trimmed
// start node, the join_node_ids (in order), the start_join_mask, the routes
// (compared as sorted lists of keys: each route's compact JSON with its
// aliases sorted and without repeats) or node_ops differ from the plan's.
//
// Thread-safety: pure functions; no state, no lock, no error reported.
#ifndef MARNIVOLE_WORKFLOW_RUNS_RUNTIME_GRAPH_PLAN_H_
#define MARNIVOLE_WORKFLOW_RUNS_RUNTIME_GRAPH_PLAN_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/static_route.h"
#include "store/design_records.h"
#include "store/event_records.h"
#include "workflow/runs/runtime_requests.h"

namespace marnivole {

struct RuntimeGraphPlan {
  std::string start_node_id;
  std::vector<std::string> join_node_ids;  // byte order, at most 63
  std::vector<RuntimeStaticRoute> static_routes;
  std::int64_t start_join_mask = 0;
  std::map<std::string, std::string> node_ops;

  friend bool operator==(const RuntimeGraphPlan&, const RuntimeGraphPlan&) = default;
};

std::optional<RuntimeGraphPlan> runtime_graph_plan_from_snapshot(std::string_view payload_json);

std::optional<RuntimeGraphPlan> exact_runtime_graph_plan(std::optional<NamedProjection> projection,
                                                         std::optional<WorkflowDesignSnapshot> snapshot);

bool submitted_runtime_graph_conflicts(const RuntimeGraphPlan& plan, const RuntimeSubmitRun& submission);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_RUNS_RUNTIME_GRAPH_PLAN_H_
