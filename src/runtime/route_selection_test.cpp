/*
 * Checks the selection phase by phase on hand-built edges, then through the JSON entry point.
 * Small builders set up an edge for one phase each, and the tests look at the next nodes, the
 * indices taken, the conditions evaluated and the matches. Matches and taken edges are checked
 * separately because an edge can match without being taken. The JSON tests compare whole texts, so
 * key order and spacing count too.
 */
#include "runtime/route_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marnivole {
namespace route_selection_test {

using Strings = std::vector<std::string>;
using Indices = std::vector<std::size_t>;
using Evaluated = std::vector<RuntimeRouteEvaluation>;
using Selected = std::vector<RuntimeRouteMatch>;

RuntimeRouteEdge predicate_edge(std::string id, std::string target, bool outcome, std::int64_t priority = 100,
                                std::string multiplicity = "one") {
  RuntimeRouteEdge edge;
  edge.edge_id = std::move(id);
  edge.target_ids = {std::move(target)};
  // The selection never interprets this text; it only shows up in the label, as in `e:p`.
  edge.predicate = "p";
  edge.predicate_result = outcome;
  edge.priority = priority;
  edge.multiplicity = std::move(multiplicity);
  return edge;
}

// The predicate stays unset, which is what sends the edge to the base phase; an empty `outcome`
// counts there as unmatched.
RuntimeRouteEdge base_edge(std::string id, std::string target, std::optional<bool> outcome,
                           std::string multiplicity = "one") {
  RuntimeRouteEdge edge;
  edge.edge_id = std::move(id);
  edge.target_ids = {std::move(target)};
  edge.base_result = outcome;
  edge.multiplicity = std::move(multiplicity);
  return edge;
}

// With targets and no outcome, the edge also shows up as an unmatched base edge before it can
// serve as the default.
RuntimeRouteEdge default_edge(std::string id, Strings targets) {
  RuntimeRouteEdge edge;
  edge.edge_id = std::move(id);
  edge.target_ids = std::move(targets);
  edge.is_default = true;
  return edge;
}

TEST(RouteSelection, EmptyRequestSelectsNothing) {
  EXPECT_EQ(select_runtime_route({}), RuntimeRouteDecision{});
}

// No alias matches `later`, so the predicates decide. e2 and e3 both match; sorted, e3 (200,
// "many") is taken and e2 (50, plain) ends the walk untaken. That ends the selection, so e4 is
// neither taken nor evaluated.
TEST(RouteSelection, WorkedExample) {
  RuntimeRouteRequest request;
  RuntimeRouteEdge e1 = predicate_edge("e1", "b", false);
  e1.predicate = "p1";
  RuntimeRouteEdge e2 = predicate_edge("e2", "c", true, 50);
  e2.predicate = "p2";
  RuntimeRouteEdge e3 = predicate_edge("e3", "d", true, 200, "many");
  e3.predicate = "p3";
  request.edges = {e1, e2, e3, default_edge("e4", {"z"})};
  request.explicit_next = {"later"};

  const RuntimeRouteDecision decision = select_runtime_route(request);
  EXPECT_EQ(decision.next_node_ids, Strings{"d"});
  EXPECT_EQ(decision.selected_edge_indices, Indices{2});
  EXPECT_EQ(decision.evaluated,
            (Evaluated{{"_route_next:later", false}, {"e1:p1", false}, {"e2:p2", true}, {"e3:p3", true}}));
  EXPECT_EQ(decision.selected, (Selected{{"e2", "c", "predicate"}, {"e3", "d", "predicate"}}));
}

// The wanted edge stands last, at index 2. The edges before it must be passed over: one has the
// alias but no target, the other has `go` only as its id. The wanted edge's false predicate does
// not matter when it is asked for by name.
TEST(RouteSelection, ExplicitPhase) {
  RuntimeRouteEdge aliased = predicate_edge("a", "ta", false);
  aliased.aliases = {"go", "again"};
  aliased.is_default = true;
  aliased.multiplicity = "many";
  RuntimeRouteEdge named_like_request = base_edge("go", "tg", true);  // id is not an alias
  RuntimeRouteEdge no_target;
  no_target.edge_id = "n";
  no_target.aliases = {"go"};

  RuntimeRouteRequest request;
  request.edges = {no_target, named_like_request, aliased};
  request.explicit_next = {"go", "missing", "again", "go"};
  const RuntimeRouteDecision decision = select_runtime_route(request);
  EXPECT_EQ(decision.next_node_ids, (Strings{"ta", "ta", "ta"}));
  EXPECT_EQ(decision.selected_edge_indices, (Indices{2, 2, 2}));
  EXPECT_EQ(decision.evaluated, (Evaluated{{"_route_next:go", true},
                                           {"_route_next:missing", false},
                                           {"_route_next:again", true},
                                           {"_route_next:go", true}}));
  EXPECT_EQ(decision.selected.size(), 3u);
  EXPECT_EQ(decision.selected[0], (RuntimeRouteMatch{"a", "ta", "explicit"}));

  // A name nobody has falls through to the next phases and stays traced.
  request.explicit_next = {"GO"};
  // Aliases are compared with case, so `GO` misses `go`; the predicate of `a` is false and the
  // base edge decides.
  const RuntimeRouteDecision fallen = select_runtime_route(request);
  EXPECT_EQ(fallen.next_node_ids, Strings{"tg"});
  EXPECT_EQ(fallen.evaluated.front(), (RuntimeRouteEvaluation{"_route_next:GO", false}));
  EXPECT_EQ(fallen.selected, (Selected{{"go", "tg", "base"}}));
}

// `selected` counts the matching edges, taken or not; `next` and `indices` hold just those taken.
struct WalkCase {
  const char* name;
  std::vector<RuntimeRouteEdge> edges;
  bool fanout;
  Strings next;
  Indices indices;
  std::size_t selected;
};

// In the first row the plain edge at 10 comes first and is taken alone, yet all three edges match.
// In the fanout row the plain edge at 9 does not stop the walk, so the one at 1 follows it; the
// unmatched edge at 50 is no candidate despite its higher priority.
TEST(RouteSelection, PredicateWalk) {
  const WalkCase cases[] = {
      {"plain first ends the walk",
       {predicate_edge("p10", "a", true, 10), predicate_edge("m5", "b", true, 5, "many"),
        predicate_edge("p1", "c", true, 1)},
       false, {"a"}, {0}, 3},
      {"many taken, plain stops untaken",
       {predicate_edge("p5", "a", true, 5), predicate_edge("m10", "b", true, 10, "many")},
       false, {"b"}, {1}, 2},
      {"equal priority keeps edge order",
       {predicate_edge("x", "a", true), predicate_edge("y", "b", true)}, false, {"a"}, {0}, 2},
      {"negative priority sorts below the default",
       {predicate_edge("neg", "a", true, -1), predicate_edge("def", "b", true)}, false, {"b"}, {1}, 2},
      {"fanout takes all, highest first",
       {predicate_edge("lo", "a", true, 1), predicate_edge("hi", "b", true, 9),
        predicate_edge("off", "c", false, 50)},
       true, {"b", "a"}, {1, 0}, 2},
      {"unmatched predicates fall through to nothing", {predicate_edge("x", "a", false)}, false, {}, {}, 0},
  };
  for (const WalkCase& c : cases) {
    RuntimeRouteRequest request;
    request.edges = c.edges;
    request.fanout = c.fanout;
    const RuntimeRouteDecision decision = select_runtime_route(request);
    EXPECT_EQ(decision.next_node_ids, c.next) << c.name;
    EXPECT_EQ(decision.selected_edge_indices, c.indices) << c.name;
    EXPECT_EQ(decision.selected.size(), c.selected) << c.name;
  }
}

// An edge that has a predicate belongs to the predicate phase alone: the true `base_result` set
// here must change nothing, and the edge is evaluated just once.
TEST(RouteSelection, PredicateEdgeWithAbsentOutcomeIsFalseAndNeverBase) {
  RuntimeRouteEdge edge = predicate_edge("e", "t", false);
  edge.predicate_result.reset();
  edge.base_result = true;
  RuntimeRouteRequest request;
  request.edges = {edge};
  const RuntimeRouteDecision decision = select_runtime_route(request);
  EXPECT_TRUE(decision.next_node_ids.empty());
  EXPECT_EQ(decision.evaluated, (Evaluated{{"e:p", false}}));
}

TEST(RouteSelection, FailureOnlyStopsBeforeBaseAndDefault) {
  RuntimeRouteRequest request;
  // The base edge would match, so only the switch can explain an empty answer; neither it nor the
  // default edge leaves an evaluation.
  request.edges = {base_edge("b", "tb", true), default_edge("d", {"td"}), predicate_edge("p", "tp", false)};
  request.failure_only = true;
  const RuntimeRouteDecision decision = select_runtime_route(request);
  EXPECT_TRUE(decision.next_node_ids.empty());
  EXPECT_TRUE(decision.selected_edge_indices.empty());
  EXPECT_EQ(decision.evaluated, (Evaluated{{"p:p", false}}));
}

// A is kept, then the plain B matches and is taken alone, which drops A from the answer but not
// from the matches. C comes after B and is never looked at.
TEST(RouteSelection, BasePhase) {
  RuntimeRouteRequest request;
  request.edges = {base_edge("A", "a", true, "many"), base_edge("B", "b", true), base_edge("C", "c", true, "many")};
  RuntimeRouteDecision decision = select_runtime_route(request);
  EXPECT_EQ(decision.next_node_ids, Strings{"b"});
  EXPECT_EQ(decision.selected_edge_indices, Indices{1});
  EXPECT_EQ(decision.selected, (Selected{{"A", "a", "base"}, {"B", "b", "base"}}));
  EXPECT_EQ(decision.evaluated, (Evaluated{{"A:<base>", true}, {"B:<base>", true}}));

  request.fanout = true;
  decision = select_runtime_route(request);
  EXPECT_EQ(decision.next_node_ids, (Strings{"a", "b", "c"}));
  EXPECT_EQ(decision.selected_edge_indices, (Indices{0, 1, 2}));

  request.fanout = false;
  request.edges = {base_edge("A", "a", true, "many"), base_edge("B", "b", false), base_edge("C", "c", true, "Many")};
  decision = select_runtime_route(request);
  // "Many" is not "many": C is plain and stops the phase with itself alone.
  EXPECT_EQ(decision.next_node_ids, Strings{"c"});
  EXPECT_EQ(decision.selected_edge_indices, Indices{2});
  EXPECT_EQ(decision.selected.size(), 2u);
}

// The targetless default edge is passed over without a trace, and of the two others the first in
// edge order wins.
TEST(RouteSelection, DefaultPhase) {
  RuntimeRouteRequest request;
  request.edges = {default_edge("empty", {}), base_edge("b", "tb", false), default_edge("d", {"x", "y", "z"}),
                   default_edge("later", {"w"})};
  RuntimeRouteDecision decision = select_runtime_route(request);
  EXPECT_EQ(decision.next_node_ids, Strings{"x"});
  EXPECT_EQ(decision.selected_edge_indices, Indices{2});
  EXPECT_EQ(decision.selected, (Selected{{"d", "x", "default"}}));
  // Default edges without a predicate are also (unmatched) base edges.
  EXPECT_EQ(decision.evaluated, (Evaluated{{"b:<base>", false}, {"d:<base>", false}, {"later:<base>", false}}));

  // All three targets follow, but there is still one index and one match, which names the first
  // target.
  request.fanout = true;
  decision = select_runtime_route(request);
  EXPECT_EQ(decision.next_node_ids, (Strings{"x", "y", "z"}));
  EXPECT_EQ(decision.selected_edge_indices, Indices{2});
  EXPECT_EQ(decision.selected, (Selected{{"d", "x", "default"}}));
}

}  // namespace route_selection_test
}  // namespace marnivole

namespace marnivole {
namespace route_selection_test {

// Same request as the worked example above, with some keys left out of the text: e1 has no
// priority and e2 no multiplicity.
TEST(RouteSelectionJson, WorkedExampleText) {
  const auto answer = select_runtime_route_from_str(
      R"({"edges":[{"edge_id":"e1","target_ids":["b"],"predicate":"p1","predicate_result":false},)"
      R"({"edge_id":"e2","target_ids":["c"],"predicate":"p2","predicate_result":true,"priority":50},)"
      R"({"edge_id":"e3","target_ids":["d"],"predicate":"p3","predicate_result":true,"multiplicity":"many","priority":200},)"
      R"({"edge_id":"e4","target_ids":["z"],"is_default":true}],"explicit_next":["later"]})");
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer,
            R"({"next_node_ids":["d"],"selected_edge_indices":[2],)"
            R"("evaluated":[["_route_next:later",false],["e1:p1",false],["e2:p2",true],["e3:p3",true]],)"
            R"("selected":[["e2","c","predicate"],["e3","d","predicate"]]})");
}

TEST(RouteSelectionJson, ReadingFormsAndErrors) {
  EXPECT_EQ(select_runtime_route_from_str(" {} ").value(),
            R"({"next_node_ids":[],"selected_edge_indices":[],"evaluated":[],"selected":[]})");
  // Array forms, null for the optional outcome.
  EXPECT_EQ(select_runtime_route_from_str(R"([[["e","x",["t"],[],null,"one",true,100,null,true]]])").error().display(),
            "invalid type: string \"x\", expected a sequence");
  // The request array may stop after its third element; `failure_only` then reads as false.
  EXPECT_EQ(select_runtime_route_from_str(R"([[["e",["t"],[],null,"one",false,1,null,true]], [], true])").value(),
            R"({"next_node_ids":["t"],"selected_edge_indices":[0],"evaluated":[["e:<base>",true]],)"
            R"("selected":[["e","t","base"]]})");
  // Column 12 is the closing brace of the edge, where the missing key becomes certain.
  EXPECT_EQ(select_runtime_route_from_str(R"({"edges":[{}]})").error().to_string(),
            "missing field `edge_id` at line 1 column 12");
  // Column 23 is the closing quote of the second key, so the repeat is refused before its value is
  // read.
  EXPECT_EQ(select_runtime_route_from_str(R"({"fanout":true,"fanout":false})").error().to_string(),
            "duplicate field `fanout` at line 1 column 23");
}

}  // namespace route_selection_test
}  // namespace marnivole
