/*
 * Checks the component search and the join reachability built on it. Hand-made graphs pin down
 * component numbering and the rules for repeated and unknown ids, and a very long cycle tests the
 * search at depth. Random graphs go through the JSON entry point, whose answer must equal, byte
 * for byte, the text built by a plain search from each node. The index-based tests get their graph
 * from a helper that packs an edge list into offsets and targets.
 */
#include "contracts/workflow_topology.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/json_reader.h"

namespace marnivole {
namespace workflow_topology_test {

struct Edges {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> targets;
};

// Counting sort by source: out-degrees are counted one slot to the right, then summed into start
// offsets. The five edges of the first test give offsets {0,1,2,4,5,5} and targets {1,2,0,3,3}.
// Both ends of an edge must be below n.
Edges compress(std::size_t n, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
  Edges g;
  g.offsets.assign(n + 1, 0);
  for (const auto& [u, v] : edges) ++g.offsets[u + 1];
  for (std::size_t u = 0; u < n; ++u) g.offsets[u + 1] += g.offsets[u];
  g.targets.resize(edges.size());
  // Write cursors, one per node, copied so that offsets keeps the row starts while the rows fill.
  // Edges of one source stay in input order, the order in which the search takes successors.
  std::vector<std::uint32_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (const auto& [u, v] : edges) g.targets[fill[u]++] = v;
  return g;
}

TEST(TarjanTest, ComponentsInCompletionOrder) {
  // 0 -> 1 -> 2 -> 0 (one component), 2 -> 3, 4 alone, 3 -> 3.
  const Edges g = compress(5, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 3}});
  std::uint32_t count = 0;
  const std::vector<std::uint32_t> component = Tarjan{g.offsets, g.targets}.visit(count);
  EXPECT_EQ(count, 3u);
  // Node 3 completes first and gets 0, the cycle 0-1-2 closes after it as 1, and the isolated node
  // 4 is visited last as 2.
  EXPECT_EQ(component, (std::vector<std::uint32_t>{1, 1, 1, 0, 2}));
}

TEST(TarjanTest, LongChainDoesNotUseTheMachineStack) {
  // A chain this long would overflow a recursive search.
  constexpr std::uint32_t kNodes = 500'000;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  edges.reserve(kNodes);
  for (std::uint32_t u = 0; u + 1 < kNodes; ++u) edges.emplace_back(u, u + 1);
  edges.emplace_back(kNodes - 1, 0);  // closes one big cycle
  const Edges g = compress(kNodes, edges);
  std::uint32_t count = 0;
  const std::vector<std::uint32_t> component = Tarjan{g.offsets, g.targets}.visit(count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(component.front(), 0u);
  EXPECT_EQ(component.back(), 0u);
}

// Reference: joins reachable from each node by plain search from each node.
std::string reference_answer(std::size_t n, std::size_t joins,
                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
  std::vector<std::vector<std::uint32_t>> succ(n);
  for (const auto& [u, v] : edges) succ[u].push_back(v);
  std::string out = "{";
  // Node ids "n<i>" with i zero-padded sort in index order.
  for (std::size_t s = 0; s < n; ++s) {
    std::vector<bool> seen(n, false);
    std::vector<std::uint32_t> stack{static_cast<std::uint32_t>(s)};
    // The start counts as reached, so a join node lists its own index even without edges.
    seen[s] = true;
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      for (std::uint32_t v : succ[u]) {
        if (!seen[v]) {
          seen[v] = true;
          stack.push_back(v);
        }
      }
    }
    if (s != 0) out += ',';
    char name[32];
    std::snprintf(name, sizeof name, "\"n%03zu\":[", s);
    out += name;
    bool first = true;
    // Ascending j yields the indices already sorted, as the answer under test lists them.
    for (std::size_t j = 0; j < joins; ++j) {
      if (seen[j]) {  // node j is join j
        if (!first) out += ',';
        first = false;
        out += std::to_string(j);
      }
    }
    out += ']';
  }
  out += '}';
  return out;
}

TEST(WorkflowTopologyTest, ReachableJoinsMatchPlainSearchOnRandomGraphs) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // At least one node, so the remainders by n and 3 * n below are defined; joins and edges may
    // both be zero.
    const std::size_t n = 1 + random() % 30;
    const std::size_t joins = random() % (n + 1);
    const std::size_t m = random() % (3 * n);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    std::string request = "{\"node_ids\":[";
    for (std::size_t i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%s\"n%03zu\"", i ? "," : "", i);
      request += name;
    }
    request += "],\"join_ids\":[";
    // Joins are the first nodes in order, which makes join index j equal node index j, as the
    // reference assumes.
    for (std::size_t j = 0; j < joins; ++j) {
      char name[32];
      std::snprintf(name, sizeof name, "%s\"n%03zu\"", j ? "," : "", j);
      request += name;
    }
    request += "],\"edges\":[";
    for (std::size_t e = 0; e < m; ++e) {
      const auto u = static_cast<std::uint32_t>(random() % n);
      const auto v = static_cast<std::uint32_t>(random() % n);
      edges.emplace_back(u, v);
      char edge[64];
      std::snprintf(edge, sizeof edge, "%s[\"n%03u\",\"n%03u\"]", e ? "," : "", u, v);
      request += edge;
    }
    request += "]}";
    auto answer = workflow_may_reach_join_from_str(request);
    ASSERT_TRUE(answer.has_value()) << request;
    EXPECT_EQ(*answer, reference_answer(n, joins, edges)) << request;
  }
}

// The typed form: a repeated node id stands for its last position, an
// edge with an end outside the nodes counts for nothing, and an id that
// names no node has no answer.
TEST(WorkflowTopologyTest, JoinReachOverViews) {
  const std::vector<std::string_view> nodes = {"a", "b", "j", "a", "k"};
  const std::vector<std::string_view> joins = {"k", "j"};
  const std::vector<std::pair<std::string_view, std::string_view>> edges = {
      {"a", "b"}, {"b", "j"}, {"x", "k"}, {"j", "a"}};
  const WorkflowJoinReach reach({nodes, joins, edges});
  using Joins = std::vector<std::uint32_t>;
  // Joins are numbered by their place in the list: k is 0, j is 1. The cycle a-b-j gives its nodes
  // {1}; the edge from x is dropped, so k has just itself.
  EXPECT_EQ(*reach.joins_from("a"), Joins{1});
  EXPECT_EQ(*reach.joins_from("b"), Joins{1});
  EXPECT_EQ(*reach.joins_from("k"), Joins{0});
  EXPECT_EQ(reach.joins_from("x"), nullptr);
  EXPECT_EQ(reach.nodes().at("a"), 3u);
}

}  // namespace workflow_topology_test
}  // namespace marnivole
