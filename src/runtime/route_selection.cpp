/*
 * Chooses the next nodes by passing one decision object through the phases in a fixed order; each
 * appends what it looked at and what it took, and the first that takes an edge ends the selection.
 * A phase that does not end it has matched nothing, so it leaves only unmatched evaluations
 * behind, and the `selected` entries of a decision come from one phase. Each phase tests
 * `has_target` before it uses an edge, because the helpers read the first target unchecked.
 */
#include "runtime/route_selection.h"

#include <algorithm>
#include <utility>

namespace marnivole {

namespace {

constexpr std::string_view kMany = "many";

bool is_many(const RuntimeRouteEdge& edge) { return edge.multiplicity == kMany; }

bool has_target(const RuntimeRouteEdge& edge) { return !edge.target_ids.empty(); }

// Pushes to both lists together, so position i of one belongs to position i of the other; only the
// default phase under fanout departs from this.
void take(RuntimeRouteDecision& decision, std::size_t index, const std::string& target) {
  decision.selected_edge_indices.push_back(index);
  decision.next_node_ids.push_back(target);
}

void record_match(RuntimeRouteDecision& decision, const RuntimeRouteEdge& edge, std::string_view reason) {
  decision.selected.push_back(
      RuntimeRouteMatch{edge.edge_id, edge.target_ids.front(), std::string(reason)});
}

// Phase 1. Answers true when it ends the selection.
bool explicit_phase(const RuntimeRouteRequest& request, RuntimeRouteDecision& decision) {
  for (const std::string& name : request.explicit_next) {
    const auto& edges = request.edges;
    // The first edge in request order with this exact alias wins; priority, predicate and outcomes
    // play no part. A name asked for twice takes its edge twice.
    auto found = std::find_if(edges.begin(), edges.end(), [&](const RuntimeRouteEdge& edge) {
      return has_target(edge) && std::find(edge.aliases.begin(), edge.aliases.end(), name) != edge.aliases.end();
    });
    std::string label = "_route_next:";
    label += name;
    decision.evaluated.push_back(RuntimeRouteEvaluation{std::move(label), found != edges.end()});
    if (found == edges.end()) continue;
    record_match(decision, *found, "explicit");
    take(decision, static_cast<std::size_t>(found - edges.begin()), found->target_ids.front());
  }
  return !decision.next_node_ids.empty();
}

// Phase 2. Answers true when it ends the selection.
bool predicate_phase(const RuntimeRouteRequest& request, RuntimeRouteDecision& decision) {
  std::vector<std::size_t> candidates;
  candidates.reserve(request.edges.size());
  for (std::size_t index = 0; index < request.edges.size(); ++index) {
    const RuntimeRouteEdge& edge = request.edges[index];
    if (!edge.predicate.has_value() || !has_target(edge)) continue;
    // An absent outcome compares unequal to true, so it counts as unmatched.
    const bool matched = edge.predicate_result == true;
    std::string label = edge.edge_id;
    label += ':';
    label += *edge.predicate;
    decision.evaluated.push_back(RuntimeRouteEvaluation{std::move(label), matched});
    if (!matched) continue;
    // Recorded in edge order before sorting, so `selected` also lists matches that the walk below
    // leaves untaken.
    record_match(decision, edge, "predicate");
    candidates.push_back(index);
  }
  // Highest priority first; the stable sort keeps edge order among equals.
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    return request.edges[a].priority > request.edges[b].priority;
  });
  bool taken = false;
  // With a "many" edge at 200 and a plain one at 50, the first is taken and the second ends the
  // walk untaken. With the priorities swapped, the plain edge is taken alone.
  for (std::size_t index : candidates) {
    const RuntimeRouteEdge& edge = request.edges[index];
    if (request.fanout || is_many(edge)) {
      take(decision, index, edge.target_ids.front());
      taken = true;
      continue;
    }
    // A plain candidate ends the walk; it is taken only as the first one.
    if (!taken) {
      take(decision, index, edge.target_ids.front());
      taken = true;
    }
    break;
  }
  return taken;
}

// Phase 4. Answers true when it ends the selection.
bool base_phase(const RuntimeRouteRequest& request, RuntimeRouteDecision& decision) {
  std::vector<std::size_t> kept;
  for (std::size_t index = 0; index < request.edges.size(); ++index) {
    const RuntimeRouteEdge& edge = request.edges[index];
    // An edge with a predicate stays out even when its `base_result` is true.
    if (edge.predicate.has_value() || !has_target(edge)) continue;
    const bool matched = edge.base_result == true;
    std::string label = edge.edge_id;
    label += ":<base>";
    decision.evaluated.push_back(RuntimeRouteEvaluation{std::move(label), matched});
    if (!matched) continue;
    record_match(decision, edge, "base");
    if (!request.fanout && !is_many(edge)) {
      // A plain edge stops at once, alone; "many" edges kept before it are
      // not taken.
      take(decision, index, edge.target_ids.front());
      return true;
    }
    kept.push_back(index);
  }
  for (std::size_t index : kept) take(decision, index, request.edges[index].target_ids.front());
  return !kept.empty();
}

// Phase 5.
void default_phase(const RuntimeRouteRequest& request, RuntimeRouteDecision& decision) {
  const auto& edges = request.edges;
  // Outcomes are ignored here, so a default edge whose predicate was unmatched can still be
  // chosen. No evaluation is added.
  auto found = std::find_if(edges.begin(), edges.end(),
                            [](const RuntimeRouteEdge& edge) { return edge.is_default && has_target(edge); });
  if (found == edges.end()) return;
  // One index goes in even when fanout adds several targets.
  decision.selected_edge_indices.push_back(static_cast<std::size_t>(found - edges.begin()));
  if (request.fanout) {
    decision.next_node_ids.insert(decision.next_node_ids.end(), found->target_ids.begin(), found->target_ids.end());
  } else {
    decision.next_node_ids.push_back(found->target_ids.front());
  }
  record_match(decision, *found, "default");
}

}  // namespace

RuntimeRouteDecision select_runtime_route(const RuntimeRouteRequest& request) {
  RuntimeRouteDecision decision;
  // Every phase appends at most one evaluation per edge or name.
  decision.evaluated.reserve(request.explicit_next.size() + request.edges.size());
  if (explicit_phase(request, decision)) return decision;
  if (predicate_phase(request, decision)) return decision;
  if (request.failure_only) return decision;
  if (base_phase(request, decision)) return decision;
  default_phase(request, decision);
  return decision;
}

}  // namespace marnivole
