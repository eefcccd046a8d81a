/*
 * Answers two reachability questions about a directed graph whose nodes are named by strings:
 * which joins each node can reach, and whether some terminal can be reached from a start node.
 * Both parse the request, map ids to positions and pack the edges into successor lists. The first
 * question then merges cycles into components and passes join lists from successors to
 * predecessors; the second is a plain depth-first search. The ids are views into the parsed
 * document held by the request, so the request must outlive the index, the graph lookups and the
 * answers built from them.
 */
#include "contracts/workflow_topology.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {

namespace {

// Marks a node without a discovery index or component, and a mark slot not used yet. Positions and
// component numbers must therefore stay below it.
constexpr std::uint32_t kUnvisited = std::numeric_limits<std::uint32_t>::max();

using IdIndex = std::unordered_map<std::string_view, std::uint32_t>;

// The views returned point into the request's strings, so the request has to outlive them. An
// absent key, a wrong type and a single item that is not a string give the same error, naming the
// key.
std::expected<std::vector<std::string_view>, ContractError> string_array(const JsonValue& request,
                                                                         std::string_view key) {
  const JsonValue* member = request.find(key);
  if (member == nullptr || !member->is_array()) {
    return std::unexpected(ContractError::WorkflowTopologyStringArray(std::string(key)));
  }
  std::vector<std::string_view> items;
  items.reserve(member->as_array().size());
  for (const JsonValue& item : member->as_array()) {
    if (!item.is_string()) return std::unexpected(ContractError::WorkflowTopologyStringArray(std::string(key)));
    items.push_back(item.as_string());
  }
  return items;
}

// Id -> last position in `ids`.
IdIndex index_ids(std::span<const std::string_view> ids) {
  IdIndex index;
  index.reserve(ids.size());
  // A repeated id overwrites its earlier position: ["a", "b", "a"] gives a = 2 and b = 1. Position
  // 0 is then still a node, but no edge starts or ends there.
  for (std::uint32_t i = 0; i < ids.size(); ++i) index.insert_or_assign(ids[i], i);
  return index;
}

// Successor lists in compressed form, in edge order; edges with an end
// outside node_ids are left out.
struct Graph {
  // There is one offset more than there are nodes; the successors of u are targets[offsets[u]] up
  // to, but not including, targets[offsets[u + 1]].
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> targets;
};

// A counting sort by source. With three nodes and the edges 0-1, 0-2 and 2-0, the counts are [0,
// 2, 0, 1], the running sums [0, 2, 2, 3] and the targets [1, 2, 0].
Graph build_graph(std::size_t n, std::span<const std::pair<std::string_view, std::string_view>> edges,
                  const IdIndex& nodes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
  kept.reserve(edges.size());
  Graph graph;
  graph.offsets.assign(n + 1, 0);
  for (const auto& [source, target] : edges) {
    const auto from = nodes.find(source);
    if (from == nodes.end()) continue;
    const auto to = nodes.find(target);
    if (to == nodes.end()) continue;
    kept.emplace_back(from->second, to->second);
    // Counted one slot further on, so that the sums below turn slot u into the start of u's list.
    ++graph.offsets[from->second + 1];
  }
  for (std::size_t u = 0; u < n; ++u) graph.offsets[u + 1] += graph.offsets[u];
  graph.targets.resize(kept.size());
  // A copy of the start positions moves forward while writing; offsets itself must stay unchanged
  // for the readers.
  std::vector<std::uint32_t> fill(graph.offsets.begin(), graph.offsets.end() - 1);
  for (const auto& [from, to] : kept) graph.targets[fill[from]++] = to;
  return graph;
}

}  // namespace

// Finds strongly connected components without recursion, so a long chain of nodes cannot exhaust
// the call stack. Components are numbered as they complete, which gives a successor component a
// smaller number than its predecessors. For the edges 0-1, 1-0 and 1-2, node 2 completes first as
// component 0, then nodes 0 and 1 become component 1. offsets must hold at least one entry, even
// for an empty graph.
std::vector<std::uint32_t> Tarjan::visit(std::uint32_t& count) const {
  const std::size_t n = offsets.size() - 1;
  std::vector<std::uint32_t> order(n, kUnvisited);  // discovery index
  std::vector<std::uint32_t> low(n, 0);
  std::vector<std::uint32_t> component(n, kUnvisited);
  std::vector<std::uint32_t> stack;  // nodes of components not yet completed
  struct Frame {
    std::uint32_t node;
    std::uint32_t next;  // position in targets of the next successor
  };
  std::vector<Frame> frames;  // the search path, replacing recursion
  std::uint32_t counter = 0;
  count = 0;

  auto discover = [&](std::uint32_t u) {
    order[u] = low[u] = counter++;
    stack.push_back(u);
    frames.push_back(Frame{u, offsets[u]});
  };

  for (std::uint32_t root = 0; root < n; ++root) {
    if (order[root] != kUnvisited) continue;
    discover(root);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      const std::uint32_t u = frame.node;
      if (frame.next < offsets[u + 1]) {
        // The position moves on before the descent, so the search resumes at the following
        // successor when it comes back to u. A successor whose component is already complete is
        // passed over, as it cannot lie on a cycle with u.
        const std::uint32_t v = targets[frame.next++];
        if (order[v] == kUnvisited) {
          discover(v);  // may reallocate frames; `frame` is not used after
        } else if (component[v] == kUnvisited) {
          low[u] = std::min(low[u], order[v]);  // v is on the stack
        }
        continue;
      }
      frames.pop_back();
      // Nothing found below u leads back to an older open node, so u and whatever lies above it on
      // the stack form one component.
      if (low[u] == order[u]) {
        std::uint32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          component[w] = count;
        } while (w != u);
        ++count;
      }
      // Does what a return from a recursive call would do: the parent learns how far back its
      // child could reach. If u has just closed its own component, low[u] is larger than the
      // parent's value and changes nothing.
      if (!frames.empty()) {
        const std::uint32_t parent = frames.back().node;
        low[parent] = std::min(low[parent], low[u]);
      }
    }
  }
  return component;
}

std::expected<WorkflowTopologyRequest, ContractError> workflow_topology_request(std::string_view text) {
  std::expected<JsonValue, JsonError> parsed = parse_json(text);
  if (!parsed) return std::unexpected(ContractError::InvalidJson(std::move(parsed.error())));
  WorkflowTopologyRequest request;
  // Held on the heap so that the document keeps its address when the request is moved out to the
  // caller; the views collected below would otherwise be at risk.
  request.document = std::make_unique<JsonValue>(std::move(*parsed));
  const JsonValue& document = *request.document;
  if (!document.is_object()) return std::unexpected(ContractError::WorkflowTopologyRequestType());

  auto node_ids = string_array(document, "node_ids");
  if (!node_ids) return std::unexpected(std::move(node_ids.error()));
  auto join_ids = string_array(document, "join_ids");
  if (!join_ids) return std::unexpected(std::move(join_ids.error()));
  const JsonValue* edges = document.find("edges");
  if (edges == nullptr || !edges->is_array()) return std::unexpected(ContractError::WorkflowTopologyEdgesType());
  request.edges.reserve(edges->as_array().size());
  for (const JsonValue& edge : edges->as_array()) {
    const JsonArray* pair = edge.if_array();
    // A wrong shape and a wrong element type give different errors. Ends that name no known node
    // are accepted here and dropped later by build_graph.
    if (pair == nullptr || pair->size() != 2) return std::unexpected(ContractError::WorkflowTopologyEdgesType());
    if (!(*pair)[0].is_string() || !(*pair)[1].is_string()) {
      return std::unexpected(ContractError::WorkflowTopologyStringType("edges"));
    }
    request.edges.emplace_back((*pair)[0].as_string(), (*pair)[1].as_string());
  }
  request.node_ids = std::move(*node_ids);
  request.join_ids = std::move(*join_ids);
  return request;
}

// The index keeps views of the ids, so their text must outlive this object. After construction, a
// lookup goes from id to position, from there to the component and then to its finished list.
WorkflowJoinReach::WorkflowJoinReach(const WorkflowTopologyGraph& topology) : nodes_(index_ids(topology.node_ids)) {
  const Graph graph = build_graph(topology.node_ids.size(), topology.edges, nodes_);
  std::uint32_t count = 0;
  component_ = Tarjan{graph.offsets, graph.targets}.visit(count);
  const std::size_t n = topology.node_ids.size();

  // Nodes grouped by component.
  std::vector<std::uint32_t> member_offsets(count + 1, 0);
  // The same counting sort as in build_graph, with components in place of sources. Every node has
  // a component by now, because the search starts from each node not yet discovered.
  for (std::uint32_t c : component_) ++member_offsets[c + 1];
  for (std::uint32_t c = 0; c < count; ++c) member_offsets[c + 1] += member_offsets[c];
  std::vector<std::uint32_t> members(n);
  {
    std::vector<std::uint32_t> fill(member_offsets.begin(), member_offsets.end() - 1);
    for (std::uint32_t u = 0; u < n; ++u) members[fill[component_[u]]++] = u;
  }

  // Each component's own joins; then, in completion order (every successor
  // component is complete before its predecessors), the union with the
  // successors' lists. This is the same result as a Kahn ordering of the
  // component graph walked backwards.
  const IdIndex joins = index_ids(topology.join_ids);
  reach_.resize(count);
  for (std::uint32_t u = 0; u < n; ++u) {
    // A join belongs to its own list, so a join node reaches itself without any edge. Joins that
    // are not among the nodes are never listed.
    if (const auto join = joins.find(topology.node_ids[u]); join != joins.end()) {
      reach_[component_[u]].push_back(join->second);
    }
  }
  // Marks hold the number of the component that last used them, so they need no clearing between
  // rounds.
  std::vector<std::uint32_t> join_mark(topology.join_ids.size(), kUnvisited);
  std::vector<std::uint32_t> component_mark(count, kUnvisited);
  for (std::uint32_t c = 0; c < count; ++c) {
    std::vector<std::uint32_t>& list = reach_[c];
    std::size_t kept = 0;
    for (std::uint32_t j : list) {
      if (join_mark[j] != c) {
        join_mark[j] = c;
        list[kept++] = j;
      }
    }
    list.resize(kept);
    // Marking the component itself skips its inner edges. Without this, the loop below would read
    // reach_[c] while appending to that same vector.
    component_mark[c] = c;
    for (std::uint32_t m = member_offsets[c]; m < member_offsets[c + 1]; ++m) {
      const std::uint32_t u = members[m];
      for (std::uint32_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) {
        const std::uint32_t d = component_[graph.targets[e]];
        if (component_mark[d] == c) continue;
        component_mark[d] = c;
        // This list is already final, since d is smaller than c. In a chain a-b-j with the join j,
        // j is component 0 with its own join, b copies it from j, and a copies it from b.
        for (std::uint32_t j : reach_[d]) {
          if (join_mark[j] != c) {
            join_mark[j] = c;
            list.push_back(j);
          }
        }
      }
    }
    // The union comes in edge order; sorting makes the answer independent of it.
    std::sort(list.begin(), list.end());
  }
}

// Null means an unknown id, while a known node that reaches no join gets a pointer to an empty
// list. The pointer is valid as long as this object lives.
const std::vector<std::uint32_t>* WorkflowJoinReach::joins_from(std::string_view node_id) const {
  const auto node = nodes_.find(node_id);
  return node == nodes_.end() ? nullptr : &reach_[component_[node->second]];
}

std::expected<std::string, ContractError> workflow_may_reach_join_from_str(std::string_view text) {
  std::expected<WorkflowTopologyRequest, ContractError> request = workflow_topology_request(text);
  if (!request) return std::unexpected(std::move(request.error()));
  const WorkflowJoinReach reach({request->node_ids, request->join_ids, request->edges});

  // One member per distinct id (its last position), sorted by id bytes.
  std::vector<std::pair<std::string_view, std::uint32_t>> answer(reach.nodes().begin(), reach.nodes().end());
  std::sort(answer.begin(), answer.end());
  std::string out = "{";
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (i != 0) out += ',';
    push_python_json_string(out, answer[i].first, /*ensure_ascii=*/false);
    out += ":[";
    // The id comes from the index itself, so the lookup cannot return null. With the nodes a and
    // j, the join j and the edge a-j, the output is {"a":[0],"j":[0]}; the numbers are positions
    // in join_ids.
    const std::vector<std::uint32_t>& list = *reach.joins_from(answer[i].first);
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (k != 0) out += ',';
      push_u64(out, list[k]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::expected<bool, ContractError> workflow_terminal_reachable_from_str(std::string_view text) {
  std::expected<WorkflowTopologyRequest, ContractError> request = workflow_topology_request(text);
  if (!request) return std::unexpected(std::move(request.error()));
  const JsonValue* start = request->document->find("start_node_id");
  if (start == nullptr || !start->is_string()) {
    return std::unexpected(ContractError::WorkflowTopologyStringType("start_node_id"));
  }
  auto terminal_ids = string_array(*request->document, "terminal_ids");
  if (!terminal_ids) return std::unexpected(std::move(terminal_ids.error()));

  const std::unordered_set<std::string_view> terminals(terminal_ids->begin(), terminal_ids->end());
  // A start that is itself a terminal counts as reached, even when it is not among the node ids.
  if (terminals.contains(start->as_string())) return true;
  const IdIndex nodes = index_ids(request->node_ids);
  const auto start_node = nodes.find(start->as_string());
  if (start_node == nodes.end()) return false;  // no successors
  const Graph graph = build_graph(request->node_ids.size(), request->edges, nodes);

  std::vector<bool> visited(request->node_ids.size(), false);
  std::vector<std::uint32_t> stack{start_node->second};
  while (!stack.empty()) {
    const std::uint32_t u = stack.back();
    stack.pop_back();
    // A node can be pushed several times before it is first taken off, so the test is made here;
    // it also ends the search on cycles.
    if (visited[u]) continue;
    visited[u] = true;
    // Only listed nodes can get here, so a terminal that is missing from node_ids cannot be
    // reached through an edge.
    if (terminals.contains(request->node_ids[u])) return true;
    for (std::uint32_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) stack.push_back(graph.targets[e]);
  }
  return false;
}

}  // namespace marnivole
