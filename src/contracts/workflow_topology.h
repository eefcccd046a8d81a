// Workflow topology checks over a graph given as JSON: node ids, join ids and
// directed edges.
//
// workflow_topology_request reads {"node_ids": [...], "join_ids": [...],
// "edges": [[source, target], ...]} (other keys ignored), checking in this
// order: InvalidJson; WorkflowTopologyRequestType (not an object);
// WorkflowTopologyStringArray "node_ids", then "join_ids" (missing, not an
// array, or a non-string item); WorkflowTopologyEdgesType (edges missing or
// not an array, an edge not a two-item array); WorkflowTopologyStringType
// "edges" (a two-item edge with a non-string item).
//
// An id repeated in node_ids stands for its last position, one repeated in
// join_ids for its last join index. Edges count only when both ends are node
// ids; repeated edges and self-loops are allowed.
//
//  - workflow_may_reach_join_from_str: for every node id, the sorted join
//    indices of the join nodes in its strongly connected component or in a
//    component reachable from it; canonical JSON (ASCII off).
//  - workflow_terminal_reachable_from_str: also reads "start_node_id"
//    (WorkflowTopologyStringType) and "terminal_ids"
//    (WorkflowTopologyStringArray); whether a terminal id is reachable from
//    the start (the start itself counts, node or not).
//
// WorkflowJoinReach is the first one's computation over a graph of views,
// for callers that hold the graph already.
//
// Both run in time linear in the graph: the component search (Tarjan's
// algorithm, visiting nodes in ascending index order and successors in edge
// order) keeps its own explicit stack, so a long chain from a caller cannot
// exhaust the machine stack.
//
// Pure functions; reentrant. A WorkflowJoinReach is immutable once built.
#ifndef MARNIVOLE_CONTRACTS_WORKFLOW_TOPOLOGY_H_
#define MARNIVOLE_CONTRACTS_WORKFLOW_TOPOLOGY_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contracts/contract_error.h"
#include "json/json_value.h"

namespace marnivole {

// The request; the ids are views into `document`, the parsed request, which
// the request owns.
struct WorkflowTopologyRequest {
  std::unique_ptr<JsonValue> document;
  std::vector<std::string_view> node_ids;
  std::vector<std::string_view> join_ids;
  std::vector<std::pair<std::string_view, std::string_view>> edges;
};

std::expected<WorkflowTopologyRequest, ContractError> workflow_topology_request(std::string_view text);

// A graph as views of ids the caller keeps alive.
struct WorkflowTopologyGraph {
  std::span<const std::string_view> node_ids;
  std::span<const std::string_view> join_ids;
  std::span<const std::pair<std::string_view, std::string_view>> edges;
};

// The joins each node of a graph may reach, as workflow_may_reach_join_from_str
// answers them (it is this computation over the request). Keeps views of the
// graph's node ids: they must outlive it.
class WorkflowJoinReach {
 public:
  explicit WorkflowJoinReach(const WorkflowTopologyGraph& graph);

  // The sorted join indices node_id may reach; nullptr when it names no node.
  const std::vector<std::uint32_t>* joins_from(std::string_view node_id) const;
  // Every distinct node id with its last position.
  const std::unordered_map<std::string_view, std::uint32_t>& nodes() const { return nodes_; }

 private:
  std::unordered_map<std::string_view, std::uint32_t> nodes_;
  std::vector<std::uint32_t> component_;           // node position -> component
  std::vector<std::vector<std::uint32_t>> reach_;  // component -> sorted join indices
};

std::expected<std::string, ContractError> workflow_may_reach_join_from_str(std::string_view text);
std::expected<bool, ContractError> workflow_terminal_reachable_from_str(std::string_view text);

// Strongly connected components of a graph of `successors.size()` nodes in
// compressed form: the successors of node u are
// targets[offsets[u] .. offsets[u + 1]). Nodes are visited in ascending
// order, successors in their order; components are numbered in the order in
// which the search completes them, which is a reverse topological order of
// the component graph (a component's successors have smaller numbers).
struct Tarjan {
  std::span<const std::uint32_t> offsets;  // node count + 1 entries
  std::span<const std::uint32_t> targets;

  // component[u] for every node; the number of components in `count`.
  std::vector<std::uint32_t> visit(std::uint32_t& count) const;
};

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_WORKFLOW_TOPOLOGY_H_
