/*
 * Checks the design graph changes and their events against exact JSON texts. The mutate helper
 * parses a body and a graph, applies one change for workflow "wf1" with a fresh UUID counter, and
 * returns the result together with the changed graph; the tests then compare the result, the
 * entity or the whole graph. Table tests run many bodies through the same checks for defaults,
 * wrong types and refusals. The last test calls the two functions directly, because its events
 * have to share one graph and one UUID counter.
 */
#include "workflow/design/design_mutation.h"

#include <gtest/gtest.h>

#include <string>

#include "workflow/design/design_testing.h"

namespace marnivole {
namespace design_mutation_test {

using testing::compact;
using testing::CountingUuids;
using testing::json;
using testing::json_object;
using testing::route;

// The mentions text shared by the node and the edge expectation, in compact form and exact key
// order. The adjacent raw strings join into one text, and the 1.0 of "score" must keep its decimal
// part.
constexpr std::string_view kMentions =
    R"([{"spans":[{"collection_page_url":"conversation/_conv:_dummy","document_page_url":"conversation/_conv:_dummy",)"
    R"("doc_id":"_conv:_dummy","page_number":1,"insertion_method":"system","start_char":0,"end_char":1,"excerpt":"",)"
    R"("context_before":"","context_after":"","source_cluster_id":null,)"
    R"("verification":{"method":"system","is_verified":true,"score":1.0,"notes":""}}]}])";

// After a refusal `graph` holds unspecified content, so the tests look at it only when `mutation`
// has a value.
struct Mutated {
  std::expected<DesignMutation, DesignAnswer> mutation;
  JsonObject graph;
};

// The UUID counter starts anew on each call, so the first generated id ends in 1 whatever ran
// before. The graph text is parsed anew too, which lets several calls in one test start from the
// same state.
Mutated mutate(const DesignRoute& design_route, std::string_view body, std::string_view graph = R"({"nodes":[],"edges":[]})") {
  CountingUuids uuids;
  JsonObject changed = json_object(graph);
  auto mutation = mutate_design_graph("wf1", design_route, json(body), changed, uuids);
  return Mutated{std::move(mutation), std::move(changed)};
}

// The one node (or edge) the change left in an empty graph.
JsonValue only(const Mutated& mutated, std::string_view list) {
  const JsonArray& entities = mutated.graph.find(list)->as_array();
  // EXPECT rather than ASSERT, since a GoogleTest ASSERT needs a function returning void; the
  // check on the next line then keeps front() off an empty list.
  EXPECT_EQ(entities.size(), 1u);
  return entities.empty() ? JsonValue() : entities.front();
}

// White space around label and node_id is cut: "  Start  " becomes "Start" in both label and
// summary, and " A " becomes the id "A".
TEST(DesignMutationTest, NodeEntityIsByteExact) {
  Mutated mutated = mutate(route(DesignTarget::kNodes), R"({"designer_id":"alice","label":"  Start  ","node_id":" A "})");
  ASSERT_TRUE(mutated.mutation);
  EXPECT_EQ(*mutated.mutation, (DesignMutation{.action = DesignAction::kNodeUpsert, .entity_id = "A", .deleted = false}));
  EXPECT_EQ(compact_json(only(mutated, "nodes")),
            std::string(R"({"id":"A","label":"Start","type":"entity","summary":"workflow node Start",)"
                        R"("doc_id":"workflow:wf1","mentions":)") +
                std::string(kMentions) +
                R"(,"properties":{},"metadata":{"entity_type":"workflow_node","workflow_id":"wf1","wf_op":"noop",)"
                R"("wf_start":false,"wf_terminal":false,"wf_fanout":false,"designer_id":"alice"},)"
                R"("level_from_root":0,"domain_id":null,"canonical_entity_id":null,"embedding":null})");
  EXPECT_EQ(compact(mutated.graph).substr(0, 10), R"({"nodes":[)");
}

TEST(DesignMutationTest, EdgeEntityIsByteExact) {
  Mutated mutated =
      mutate(route(DesignTarget::kEdges), R"({"designer_id":"alice","src":" A ","dst":"B\u00a0","edge_id":"e1"})");
  ASSERT_TRUE(mutated.mutation);
  EXPECT_EQ(*mutated.mutation, (DesignMutation{.action = DesignAction::kEdgeUpsert, .entity_id = "e1", .deleted = false}));
  // None of the optional members except the id and designer_id was sent, so this text pins the
  // defaults: relation and label "wf_next", priority 100, not default, multiplicity "one", and a
  // null predicate.
  EXPECT_EQ(compact_json(only(mutated, "edges")),
            std::string(R"({"id":"e1","source_ids":["A"],"target_ids":["B"],"relation":"wf_next","label":"wf_next",)"
                        R"("type":"relationship","summary":"workflow edge A -> B","doc_id":"workflow:wf1","mentions":)") +
                std::string(kMentions) +
                R"(,"properties":{},"metadata":{"entity_type":"workflow_edge","workflow_id":"wf1","wf_predicate":null,)"
                R"("wf_priority":100,"wf_is_default":false,"wf_multiplicity":"one","designer_id":"alice"},)"
                R"("source_edge_ids":[],"target_edge_ids":[],"domain_id":null,"canonical_entity_id":null,"embedding":null})");
}

TEST(DesignMutationTest, NodeFields) {
  struct Case {
    std::string_view body;
    std::string_view id;
    // The compact text of the whole metadata object, so the place of each key counts as well as
    // its value.
    std::string_view metadata;
  };
  // Flags must be JSON booleans: "terminal":"yes" and "fanout":1 read as false, and with the
  // number 7 as op the result is "noop", not "end". designer_id is different, as it is copied
  // whatever its type: 7 stays 7, and a missing one becomes null.
  const Case cases[] = {
      // Generated ids: a node_id that is blank, null or not a text.
      {R"({"label":"x","node_id":"  "})", "wf|wf1|n|00000000-0000-4000-8000-000000000001",
       R"({"entity_type":"workflow_node","workflow_id":"wf1","wf_op":"noop","wf_start":false,"wf_terminal":false,"wf_fanout":false,"designer_id":null})"},
      {R"({"label":"x","node_id":null})", "wf|wf1|n|00000000-0000-4000-8000-000000000001",
       R"({"entity_type":"workflow_node","workflow_id":"wf1","wf_op":"noop","wf_start":false,"wf_terminal":false,"wf_fanout":false,"designer_id":null})"},
      {R"({"label":"x","node_id":7,"designer_id":7})", "wf|wf1|n|00000000-0000-4000-8000-000000000001",
       R"({"entity_type":"workflow_node","workflow_id":"wf1","wf_op":"noop","wf_start":false,"wf_terminal":false,"wf_fanout":false,"designer_id":7})"},
      // wf_op: the op text when given (even empty), else "end" for a terminal.
      {R"({"label":"x","node_id":"n","terminal":true})", "n",
       R"({"entity_type":"workflow_node","workflow_id":"wf1","wf_op":"end","wf_start":false,"wf_terminal":true,"wf_fanout":false,"designer_id":null})"},
      {R"({"label":"x","node_id":"n","terminal":true,"op":""})", "n",
       R"({"entity_type":"workflow_node","workflow_id":"wf1","wf_op":"","wf_start":false,"wf_terminal":true,"wf_fanout":false,"designer_id":null})"},
      {R"({"label":"x","node_id":"n","terminal":"yes","op":7,"start":true,"fanout":1})", "n",
       R"({"entity_type":"workflow_node","workflow_id":"wf1","wf_op":"noop","wf_start":true,"wf_terminal":false,"wf_fanout":false,"designer_id":null})"},
      // Request metadata first; a key it holds keeps its place.
      {R"({"label":"x","node_id":"n","designer_id":"Al","metadata":{"own":1,"entity_type":"mine","wf_fanout":"?"}})", "n",
       R"({"own":1,"entity_type":"workflow_node","wf_fanout":false,"workflow_id":"wf1","wf_op":"noop","wf_start":false,"wf_terminal":false,"designer_id":"Al"})"},
      {R"({"label":"x","node_id":"n","metadata":[1]})", "n",
       R"({"entity_type":"workflow_node","workflow_id":"wf1","wf_op":"noop","wf_start":false,"wf_terminal":false,"wf_fanout":false,"designer_id":null})"},
  };
  for (const Case& c : cases) {
    Mutated mutated = mutate(route(DesignTarget::kNodes), c.body);
    ASSERT_TRUE(mutated.mutation) << c.body;
    EXPECT_EQ(mutated.mutation->entity_id, c.id) << c.body;
    JsonValue node = only(mutated, "nodes");
    EXPECT_EQ(node.find("id")->as_string(), c.id) << c.body;
    EXPECT_EQ(compact_json(*node.find("metadata")), c.metadata) << c.body;
  }
}

TEST(DesignMutationTest, EdgeFields) {
  struct Case {
    std::string_view body;
    // Expected for "relation" and also for "label"; null falls back to "wf_next", while empty and
    // padded texts stay as sent.
    std::string_view relation;
    std::string_view metadata;
  };
  // The priorities include the i64 limit: 9223372036854775807 is the largest value and is kept,
  // one more falls back to 100, as do 2.5, "3" and true. In the last row the request's own
  // wf_priority 1 keeps its first place but becomes 100, since the body has no "priority" outside
  // its metadata.
  const Case cases[] = {
      {R"({"src":"a","dst":"b","priority":2.5,"multiplicity":3,"relation":null})", "wf_next",
       R"({"entity_type":"workflow_edge","workflow_id":"wf1","wf_predicate":null,"wf_priority":100,"wf_is_default":false,"wf_multiplicity":"one","designer_id":null})"},
      {R"({"src":"a","dst":"b","priority":"3","is_default":"true","relation":""})", "",
       R"({"entity_type":"workflow_edge","workflow_id":"wf1","wf_predicate":null,"wf_priority":100,"wf_is_default":false,"wf_multiplicity":"one","designer_id":null})"},
      {R"({"src":"a","dst":"b","priority":true,"relation":" go "})", " go ",
       R"({"entity_type":"workflow_edge","workflow_id":"wf1","wf_predicate":null,"wf_priority":100,"wf_is_default":false,"wf_multiplicity":"one","designer_id":null})"},
      {R"({"src":"a","dst":"b","priority":-3,"is_default":true,"multiplicity":"","predicate":{"x":[1]}})", "wf_next",
       R"({"entity_type":"workflow_edge","workflow_id":"wf1","wf_predicate":{"x":[1]},"wf_priority":-3,"wf_is_default":true,"wf_multiplicity":"","designer_id":null})"},
      {R"({"src":"a","dst":"b","priority":9223372036854775807})", "wf_next",
       R"({"entity_type":"workflow_edge","workflow_id":"wf1","wf_predicate":null,"wf_priority":9223372036854775807,"wf_is_default":false,"wf_multiplicity":"one","designer_id":null})"},
      {R"({"src":"a","dst":"b","priority":9223372036854775808,"predicate":"p"})", "wf_next",
       R"({"entity_type":"workflow_edge","workflow_id":"wf1","wf_predicate":"p","wf_priority":100,"wf_is_default":false,"wf_multiplicity":"one","designer_id":null})"},
      {R"({"src":"a","dst":"b","metadata":{"wf_priority":1,"z":null}})", "wf_next",
       R"({"wf_priority":100,"z":null,"entity_type":"workflow_edge","workflow_id":"wf1","wf_predicate":null,"wf_is_default":false,"wf_multiplicity":"one","designer_id":null})"},
  };
  for (const Case& c : cases) {
    Mutated mutated = mutate(route(DesignTarget::kEdges), c.body);
    ASSERT_TRUE(mutated.mutation) << c.body;
    // No body names an edge_id, so each case gets the first id of its own counter.
    EXPECT_EQ(mutated.mutation->entity_id, "wf|wf1|e|00000000-0000-4000-8000-000000000001") << c.body;
    JsonValue edge = only(mutated, "edges");
    EXPECT_EQ(edge.find("relation")->as_string(), c.relation) << c.body;
    EXPECT_EQ(edge.find("label")->as_string(), c.relation) << c.body;
    EXPECT_EQ(compact_json(*edge.find("metadata")), c.metadata) << c.body;
  }
}

TEST(DesignMutationTest, Refusals) {
  struct Case {
    DesignRoute design_route;
    std::string_view body;
    std::string_view answer;
    std::uint16_t status;
  };
  // A body that is an array has no members, so ["label"] is refused like a missing label. For
  // edges one bad endpoint is enough, whether blank, missing or a number.
  const Case cases[] = {
      {route(DesignTarget::kNodes), R"({"designer_id":"a"})",
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"label is required"})", 422},
      {route(DesignTarget::kNodes), R"({"label":" \t "})",
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"label is required"})", 422},
      {route(DesignTarget::kNodes), R"({"label":5})",
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"label is required"})", 422},
      {route(DesignTarget::kNodes), R"(["label"])",
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"label is required"})", 422},
      {route(DesignTarget::kEdges), R"({"src":"  ","dst":"b"})",
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"src and dst are required"})", 422},
      {route(DesignTarget::kEdges), R"({"src":"a","dst":1})",
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"src and dst are required"})", 422},
      {route(DesignTarget::kEdges), R"({"dst":"b"})",
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"src and dst are required"})", 422},
      {route(DesignTarget::kNode, "B"), "{}",
       R"({"code":"MARNIVOLE_NODE_NOT_FOUND","message":"Unknown node_id: B"})", 404},
      // Ids compare byte for byte.
      {route(DesignTarget::kNode, "a "), "{}",
       R"({"code":"MARNIVOLE_NODE_NOT_FOUND","message":"Unknown node_id: a "})", 404},
      {route(DesignTarget::kEdge, "A"), "{}",
       R"({"code":"MARNIVOLE_EDGE_NOT_FOUND","message":"Unknown edge_id: A"})", 404},
  };
  for (const Case& c : cases) {
    // Node ids "a" and "A" and edge id "a" exist here. That makes "a " a miss for want of
    // trimming, and the edge delete of "A" a miss although a node has that id, since each delete
    // looks for its id in its own list.
    Mutated mutated = mutate(c.design_route, c.body, R"({"nodes":[{"id":"a"},{"id":"A"}],"edges":[{"id":"a"}]})");
    // Must stop the test on a success, because calling error() on a std::expected that holds a
    // value is undefined behaviour.
    ASSERT_FALSE(mutated.mutation) << c.body;
    EXPECT_EQ(mutated.mutation.error().status, c.status) << c.body;
    EXPECT_EQ(compact_json(mutated.mutation.error().body), c.answer) << c.body;
  }
}

TEST(DesignMutationTest, UpsertReplacesInPlaceOrAppends) {
  // Two entities share the id "B", and only the first may be replaced. The number 2 is no text id
  // and so never matches.
  const std::string_view graph = R"({"nodes":[{"id":"A"},{"id":"B","extra":1},{"id":"B"},{"id":2}],"edges":[]})";
  Mutated replaced = mutate(route(DesignTarget::kNodes), R"({"label":"b","node_id":"B"})", graph);
  ASSERT_TRUE(replaced.mutation);
  const JsonArray& nodes = replaced.graph.find("nodes")->as_array();
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[1].find("label")->as_string(), "b");
  // The new entity takes the place of the old one whole; members are not merged, so "extra" is
  // gone.
  EXPECT_EQ(nodes[1].find("extra"), nullptr);
  EXPECT_EQ(nodes[2], json(R"({"id":"B"})"));

  Mutated appended = mutate(route(DesignTarget::kNodes), R"({"label":"c","node_id":"C"})", graph);
  ASSERT_TRUE(appended.mutation);
  EXPECT_EQ(appended.graph.find("nodes")->as_array().back().find("id")->as_string(), "C");

  // An edge may name nodes that do not exist.
  Mutated dangling = mutate(route(DesignTarget::kEdges), R"({"src":"X","dst":"Y","edge_id":"e"})", graph);
  ASSERT_TRUE(dangling.mutation);
  EXPECT_EQ(dangling.graph.find("edges")->as_array().size(), 1u);
}

TEST(DesignMutationTest, NodeDeleteCascadesToItsEdges) {
  // e1 names A as source and e3 as its second target, so both must go. e4 has a plain text where a
  // list belongs and a number in the other list, and e5 mentions A in its metadata alone, so
  // neither counts as joined to A.
  const std::string_view graph =
      R"({"edges":[{"id":"e1","source_ids":["A"],"target_ids":["B"]},{"id":"e2","source_ids":["B"],"target_ids":["C"]},)"
      R"({"id":"e3","source_ids":["C"],"target_ids":["X","A"]},{"id":"e4","source_ids":"A","target_ids":[1]},)"
      R"({"id":"e5","source_ids":["B"],"target_ids":["C"],"metadata":{"about":"A"}}],)"
      R"("kept":true,"nodes":[{"id":"A"},{"id":"B"},{"id":"A","second":true}]})";
  Mutated mutated = mutate(route(DesignTarget::kNode, "A"), "{}", graph);
  ASSERT_TRUE(mutated.mutation);
  EXPECT_EQ(*mutated.mutation, (DesignMutation{.action = DesignAction::kNodeDelete, .entity_id = "A", .deleted = true}));
  // Both nodes with id A are gone, "kept" survives, and the two lists have moved behind it
  // although edges came first in the input.
  EXPECT_EQ(compact(mutated.graph),
            R"({"kept":true,"nodes":[{"id":"B"}],"edges":[{"id":"e2","source_ids":["B"],"target_ids":["C"]},)"
            R"({"id":"e4","source_ids":"A","target_ids":[1]},)"
            R"({"id":"e5","source_ids":["B"],"target_ids":["C"],"metadata":{"about":"A"}}]})");

  Mutated edge = mutate(route(DesignTarget::kEdge, "e2"), "{}", graph);
  ASSERT_TRUE(edge.mutation);
  EXPECT_EQ(*edge.mutation, (DesignMutation{.action = DesignAction::kEdgeDelete, .entity_id = "e2", .deleted = true}));
  EXPECT_EQ(edge.graph.find("nodes")->as_array().size(), 3u);
  EXPECT_EQ(edge.graph.find("edges")->as_array().size(), 4u);
}

TEST(DesignMutationTest, MissingListsCountAsEmpty) {
  // "nodes" is an object, not a list, and "edges" is missing: the first is replaced by a list with
  // the new node, the second is written as an empty list.
  Mutated mutated = mutate(route(DesignTarget::kNodes), R"({"label":"x","node_id":"n"})", R"({"nodes":{"id":"n"}})");
  ASSERT_TRUE(mutated.mutation);
  EXPECT_EQ(mutated.graph.find("nodes")->as_array().size(), 1u);
  EXPECT_EQ(*mutated.graph.find("edges"), json("[]"));
}

TEST(DesignMutationTest, EntityEvents) {
  // Shared by the change and the events below. The node brings its own id, so the change draws
  // nothing and the first event gets the UUID ending in 1.
  CountingUuids uuids;
  JsonObject graph = json_object(R"({"nodes":[],"edges":[]})");
  ASSERT_TRUE(mutate_design_graph("wf1", route(DesignTarget::kNodes), json(R"({"label":"Café ü","node_id":"A"})"),
                                  graph, uuids));
  EntityEventEnvelope added = design_entity_event(DesignAction::kNodeUpsert, "A", graph, uuids);
  EXPECT_EQ(added.entity_kind, "node");
  EXPECT_EQ(added.op, "ADD");
  EXPECT_EQ(added.payload, graph.find("nodes")->as_array().front());
  EXPECT_EQ(added.namespace_name, "");
  EXPECT_EQ(added.seq, 0);
  EXPECT_EQ(added.event_id, "00000000-0000-4000-8000-000000000001");
  // Compact text: non-ASCII written raw.
  EXPECT_NE(compact_json(added.payload).find(R"("label":"Café ü")"), std::string::npos);

  // No edge "nope" exists; the event is still built, with a null payload in place of an entity.
  EntityEventEnvelope missing = design_entity_event(DesignAction::kEdgeUpsert, "nope", graph, uuids);
  EXPECT_EQ(missing.entity_kind, "edge");
  EXPECT_TRUE(missing.payload.is_null());

  // The graph still holds A here, which shows that the tombstone is made from the arguments and
  // not from the graph.
  EntityEventEnvelope removed = design_entity_event(DesignAction::kNodeDelete, "A", graph, uuids);
  EXPECT_EQ(removed.entity_kind, "node");
  EXPECT_EQ(removed.op, "TOMBSTONE");
  EXPECT_EQ(compact_json(removed.payload), R"({"entity_id":"A","reason":"workflow_design_delete"})");
  EntityEventEnvelope edge_removed = design_entity_event(DesignAction::kEdgeDelete, "e", graph, uuids);
  EXPECT_EQ(edge_removed.entity_kind, "edge");
  EXPECT_EQ(edge_removed.op, "TOMBSTONE");
  EXPECT_NE(edge_removed.event_id, removed.event_id);
}

}  // namespace design_mutation_test
}  // namespace marnivole
