/*
 * Builds small design streams and graphs in memory and checks what graph_at_version and
 * visible_delta answer against literal JSON. Replay cases record entity events and commits through
 * StreamBuilder, then render the graph of one version with replay(). One table covers the walk
 * along prev_version, another the effect of single entity events; the delta tests pass graphs in
 * directly, without a stream. Each test or table row has its own builder, so seqs start at 1 in
 * each and cases cannot affect one another.
 */
#include "workflow/design/design_replay.h"

#include <gtest/gtest.h>

#include <string>

#include "workflow/design/design_testing.h"

namespace marnivole {
namespace design_replay_test {

using testing::compact;
using testing::json;
using testing::StreamBuilder;

// Comparing text instead of JSON values makes member order count, so a list that a step moved to
// the end of the graph shows up in the expectation.
std::string replay(const StreamBuilder& stream, std::int64_t version) {
  return compact(graph_at_version(stream.events(), version));
}

// Version 1 of a stream without events has no record and so gives the empty graph as well. After
// the commit, 0 and -1 must still answer empty, because they are refused before any record is
// looked up.
TEST(DesignReplayTest, VersionZeroOrBelowIsEmpty) {
  StreamBuilder stream;
  EXPECT_EQ(replay(stream, 0), R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(replay(stream, 1), R"({"nodes":[],"edges":[]})");
  stream.commit_node(1, 0, "A");
  EXPECT_EQ(replay(stream, 0), R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(replay(stream, -1), R"({"nodes":[],"edges":[]})");
}

// The node events stand at seqs 1, 3 and 6, the undo record at 5. Version 3 walks 3, 1 and applies
// seqs 1 and 6, so B is left out without the undo being read; version 2 stays reachable through
// its own record.
TEST(DesignReplayTest, BranchesStayReplayable) {
  // Commits 1 (A), 2 (B), undo to 1, commit 3 on 1 (C).
  StreamBuilder stream;
  stream.commit_node(1, 0, "A");
  stream.commit_node(2, 1, "B");
  stream.undo(1);
  stream.commit_node(3, 1, "C");
  // A node event leaves the lists in the order edges, nodes.
  EXPECT_EQ(replay(stream, 3), R"({"edges":[],"nodes":[{"id":"A","label":""},{"id":"C","label":""}]})");
  EXPECT_EQ(replay(stream, 2), R"({"edges":[],"nodes":[{"id":"A","label":""},{"id":"B","label":""}]})");
  EXPECT_EQ(replay(stream, 1), R"({"edges":[],"nodes":[{"id":"A","label":""}]})");
}

// Each row builds a stream, replays one version and names the rule it checks. The builders are
// lambdas without captures, which is what lets them convert to the plain function pointer in Case.
TEST(DesignReplayTest, Chains) {
  struct Case {
    const char* name;
    void (*build)(StreamBuilder&);
    std::int64_t version;
    std::string_view graph;
  };
  const Case cases[] = {
      {"missing prev version empties the whole chain",
       [](StreamBuilder& s) {
         // The walk goes 3, 2 and finds no record for 2. A is never reached, and C must not appear
         // alone: a broken chain gives no partial graph.
         s.commit_node(1, 0, "A");
         s.commit_node(3, 2, "C");
       },
       3, R"({"nodes":[],"edges":[]})"},
      {"prev_version equal to its own version is one step",
       [](StreamBuilder& s) {
         // The walk from 2 meets 2 again at once and stops, so only B is applied. Version 1 is not
         // an ancestor here, hence no A.
         s.commit_node(1, 0, "A");
         s.commit_node(2, 2, "B");
       },
       2, R"({"edges":[],"nodes":[{"id":"B","label":""}]})"},
      {"a loop is cut at its first repetition",
       [](StreamBuilder& s) {
         // From 2 the walk visits 2, 1 and then meets 2 again. Applied oldest first, version 1
         // adds A and version 2 adds B, which fixes the order in the list.
         s.commit_node(1, 2, "A");
         s.commit_node(2, 1, "B");
       },
       2, R"({"edges":[],"nodes":[{"id":"A","label":""},{"id":"B","label":""}]})"},
      {"the latest record of a version wins",
       [](StreamBuilder& s) {
         // The second record of version 1 points at seq 3, the bare B payload, and replaces the
         // one pointing at seq 1. The expected node has no label because commit_node did not build
         // it.
         s.commit_node(1, 0, "A");
         const std::int64_t b = s.event("node", "B", "ADD", json(R"({"id":"B"})"));
         s.commit(1, 0, b);
       },
       1, R"({"edges":[],"nodes":[{"id":"B"}]})"},
      {"a commit that is not an object is passed over",
       [](StreamBuilder& s) {
         // The payload [1] defines no version, so it must neither hide the earlier record of
         // version 1 nor make the replay fail.
         s.commit_node(1, 0, "A");
         s.control("MUTATION_COMMITTED", R"([1])");
       },
       1, R"({"edges":[],"nodes":[{"id":"A","label":""}]})"},
      {"malformed integers count as 0",
       [](StreamBuilder& s) {
         // The text "0" reads as 0 and ends the chain. The target 1.0 also reads as 0, although A
         // stands at seq 1, so no event is applied. The lists keep the order nodes, edges because
         // no step touched them.
         s.event("node", "A", "ADD", json(R"({"id":"A"})"));
         s.control("MUTATION_COMMITTED", R"({"version":1,"prev_version":"0","target_seq":1.0})");
       },
       1, R"({"nodes":[],"edges":[]})"},
      {"a target on a control record changes nothing",
       [](StreamBuilder& s) {
         // Seq 2 is the commit record of version 1, not a node or edge event. The step is still
         // part of the chain, so version 2 equals version 1.
         s.commit_node(1, 0, "A");
         s.commit(2, 1, 2);
       },
       2, R"({"edges":[],"nodes":[{"id":"A","label":""}]})"},
      {"a snapshot stands in when no entity event is at the target",
       [](StreamBuilder& s) {
         // No event stands at seq 99, so the snapshot replaces the whole graph: A disappears and
         // the extra member x is kept. Version 3 then adds T to the snapshot's nodes.
         s.commit_node(1, 0, "A");
         s.control("MUTATION_COMMITTED",
                   R"({"version":2,"prev_version":1,"target_seq":99,"graph":{"x":1,"nodes":[{"id":"S"}]}})");
         s.commit_node(3, 2, "T");
       },
       3, R"({"x":1,"nodes":[{"id":"S"},{"id":"T","label":""}]})"},
      {"a snapshot whose lists are not lists",
       [](StreamBuilder& s) {
         // The node event turns the non-list 7 into an empty list. Its TOMBSTONE would also filter
         // edges, but that member is an object, not a list, and is left as it stands.
         s.control("MUTATION_COMMITTED",
                   R"({"version":1,"prev_version":0,"target_seq":99,"graph":{"edges":{"e":1},"nodes":7}})");
         const std::int64_t t = s.event("node", "T", "TOMBSTONE", json("null"));
         s.commit(2, 1, t);
       },
       2, R"({"edges":{"e":1},"nodes":[]})"},
      {"a snapshot that is not an object is passed over",
       [](StreamBuilder& s) {
         // The step does nothing but does not break the chain, so A from version 1 remains.
         s.commit_node(1, 0, "A");
         s.control("MUTATION_COMMITTED", R"({"version":2,"prev_version":1,"target_seq":99,"graph":[1]})");
       },
       2, R"({"edges":[],"nodes":[{"id":"A","label":""}]})"},
      {"an entity event at the target wins over the snapshot",
       [](StreamBuilder& s) {
         // The snapshot holds an empty node list, so A in the answer proves that the event was
         // used. The seq is taken from the builder to keep the target right if events are added
         // before it.
         const std::int64_t a = s.event("node", "A", "ADD", json(R"({"id":"A"})"));
         s.control("MUTATION_COMMITTED",
                   R"({"version":1,"prev_version":0,"target_seq":)" + std::to_string(a) + R"(,"graph":{"nodes":[]}})");
       },
       1, R"({"edges":[],"nodes":[{"id":"A"}]})"},
  };
  for (const Case& c : cases) {
    StreamBuilder stream;
    c.build(stream);
    EXPECT_EQ(replay(stream, c.version), c.graph) << c.name;
  }
}

// One commit per event, each on the one before.
StreamBuilder linear(std::initializer_list<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>> events) {
  // The nth entity event gets seq 2n-1 and its commit seq 2n, so a stream of n events holds 2n
  // records and ends at version n.
  StreamBuilder stream;
  std::int64_t version = 0;
  for (const auto& [kind, id, op, payload] : events) {
    const std::int64_t seq = stream.event(kind, id, op, json(payload));
    stream.commit(version + 1, version, seq);
    ++version;
  }
  return stream;
}

// Every row replays the last version of a linear stream, so all its events are applied in order.
// The last list touched ends up as the last member: after node, edge, node the order is edges,
// nodes, while a final edge event gives nodes, edges.
TEST(DesignReplayTest, EntityEvents) {
  struct Case {
    const char* name;
    StreamBuilder stream;
    std::string_view graph;
  };
  // In the renaming row the list is A, B; the third event finds A and puts a payload with id B in
  // its place, giving two Bs. The fourth then replaces only the first of them. In the row of
  // joined edges, e1 goes by its source and e2 by the "A" after the 7 in its targets, while e3
  // stays because its source_ids is a text, not a list.
  const Case cases[] = {
      {"ADD replaces the first of an id in place, appends a new id",
       linear({{"node", "A", "ADD", R"({"id":"A"})"},
               {"node", "B", "ADD", R"({"id":"B"})"},
               {"node", "A", "ADD", R"({"id":"A","v":2})"},
               {"node", "C", "REPLACE", R"({"id":"C"})"}}),
       R"({"edges":[],"nodes":[{"id":"A","v":2},{"id":"B"},{"id":"C"}]})"},
      {"ADD replaces only the first of two, TOMBSTONE removes both",
       linear({{"node", "A", "ADD", R"({"id":"A","n":1})"},
               {"node", "X", "ADD", R"({"id":"A","n":2})"},
               {"node", "A", "ADD", R"({"id":"A","n":3})"}}),
       R"({"edges":[],"nodes":[{"id":"A","n":3},{"id":"A","n":2}]})"},
      {"TOMBSTONE of a duplicated id",
       linear({{"node", "A", "ADD", R"({"id":"A","n":1})"},
               {"node", "X", "ADD", R"({"id":"A","n":2})"},
               {"node", "B", "ADD", R"({"id":"B"})"},
               {"node", "A", "TOMBSTONE", "null"}}),
       R"({"edges":[],"nodes":[{"id":"B"}]})"},
      {"a node TOMBSTONE takes the edges that join it",
       linear({{"node", "A", "ADD", R"({"id":"A"})"},
               {"edge", "e1", "ADD", R"({"id":"e1","source_ids":["A"],"target_ids":["B"]})"},
               {"edge", "e2", "ADD", R"({"id":"e2","source_ids":["B"],"target_ids":[7,"A"]})"},
               {"edge", "e3", "ADD", R"({"id":"e3","source_ids":"A","target_ids":["B"]})"},
               {"edge", "e4", "ADD", R"({"id":"e4","source_ids":["B"],"target_ids":["C"]})"},
               {"node", "A", "DELETE", "{}"}}),
       R"({"edges":[{"id":"e3","source_ids":"A","target_ids":["B"]},{"id":"e4","source_ids":["B"],"target_ids":["C"]}],"nodes":[]})"},
      {"an edge TOMBSTONE removes that edge only",
       linear({{"node", "A", "ADD", R"({"id":"A"})"},
               {"edge", "e1", "ADD", R"({"id":"e1","source_ids":["A"],"target_ids":["A"]})"},
               {"edge", "e2", "ADD", R"({"id":"e2","source_ids":["A"],"target_ids":["A"]})"},
               {"edge", "e1", "TOMBSTONE", "{}"}}),
       R"({"nodes":[{"id":"A"}],"edges":[{"id":"e2","source_ids":["A"],"target_ids":["A"]}]})"},
      {"other ops and lower case change nothing but move the list last",
       linear({{"node", "A", "ADD", R"({"id":"A"})"},
               {"edge", "e1", "ADD", R"({"id":"e1"})"},
               {"node", "B", "UPSERT", R"({"id":"B"})"},
               {"node", "C", "add", R"({"id":"C"})"}}),
       R"({"edges":[{"id":"e1"}],"nodes":[{"id":"A"}]})"},
      {"entities without a text id are never matched",
       linear({{"node", "1", "ADD", R"({"id":1})"},
               {"node", "1", "ADD", R"({"id":1,"again":true})"},
               {"node", "1", "TOMBSTONE", "{}"},
               {"node", "n", "ADD", "null"}}),
       R"({"edges":[],"nodes":[{"id":1},{"id":1,"again":true},null]})"},
      {"an ADD whose payload carries another id is found by that id",
       linear({{"node", "A", "ADD", R"({"id":"B"})"},
               {"node", "A", "ADD", R"({"id":"A"})"},
               {"node", "B", "ADD", R"({"id":"B","second":true})"},
               {"node", "A", "TOMBSTONE", "{}"}}),
       R"({"edges":[],"nodes":[{"id":"B","second":true}]})"},
      {"an ADD that renames the entity it replaces",
       linear({{"node", "A", "ADD", R"({"id":"A"})"},
               {"node", "B", "ADD", R"({"id":"B"})"},
               {"node", "A", "ADD", R"({"id":"B","renamed":true})"},
               {"node", "B", "ADD", R"({"id":"B","third":true})"}}),
       R"({"edges":[],"nodes":[{"id":"B","third":true},{"id":"B"}]})"},
  };
  // Half the number of records is the last version, since linear() writes one commit per entity
  // event. Adding any other record to these streams would break this.
  for (const Case& c : cases) EXPECT_EQ(replay(c.stream, static_cast<std::int64_t>(c.stream.events().size() / 2)), c.graph) << c.name;
}

// All four members are expected even when nothing changed, so a reader of the delta can rely on
// them being present.
TEST(DesignReplayTest, VisibleDelta) {
  const JsonValue empty = json(R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(compact(visible_delta(empty, empty)),
            R"({"upsert_nodes":[],"delete_node_ids":[],"upsert_edges":[],"delete_edge_ids":[]})");

  // Ids in byte order; entities without a text id are left out.
  const JsonValue added = json(R"({"nodes":[{"id":"b"},{"id":"a"},{"id":"B"},{"x":1},{"id":2}],"edges":[]})");
  // "B" is byte 0x42 and sorts before "a" (0x61). The entities {"x":1} and {"id":2} have no text
  // id and appear in neither direction.
  EXPECT_EQ(compact(visible_delta(empty, added)),
            R"({"upsert_nodes":[{"id":"B"},{"id":"a"},{"id":"b"}],"delete_node_ids":[],"upsert_edges":[],"delete_edge_ids":[]})");
  EXPECT_EQ(compact(visible_delta(added, empty)),
            R"({"upsert_nodes":[],"delete_node_ids":["B","a","b"],"upsert_edges":[],"delete_edge_ids":[]})");

  // JSON equality: member order does not count, 1 and 1.0 differ; the last of an id counts.
  const JsonValue before = json(R"({"nodes":[{"id":"a","m":{"x":1,"y":2}},{"id":"n","v":1}],"edges":[{"id":"e","w":1}]})");
  // Edge e occurs twice; its last entry has w 1 and equals the one in `before`, so it is not
  // reported. Node a differs in member order only, and n alone is upserted for 1 against 1.0.
  const JsonValue after = json(R"({"edges":[{"id":"e","w":0},{"id":"e","w":1}],"nodes":[{"m":{"y":2,"x":1},"id":"a"},{"id":"n","v":1.0}]})");
  EXPECT_EQ(compact(visible_delta(before, after)),
            R"({"upsert_nodes":[{"id":"n","v":1.0}],"delete_node_ids":[],"upsert_edges":[],"delete_edge_ids":[]})");

  // A graph that is not an object, or lists that are not lists, count as empty.
  EXPECT_EQ(compact(visible_delta(json("[1]"), json(R"({"nodes":{"id":"a"},"edges":[{"id":"e"}]})"))),
            R"({"upsert_nodes":[],"delete_node_ids":[],"upsert_edges":[{"id":"e"}],"delete_edge_ids":[]})");
}

// Swapping the arguments gives the delta that takes the change back: the deleted node and its edge
// return as whole entities, not just ids. B is in both graphs unchanged and so appears in neither
// delta. These calls also use the JsonObject overload.
TEST(DesignReplayTest, InverseDeltaOfANodeDelete) {
  const JsonObject before =
      testing::json_object(R"({"nodes":[{"id":"A"},{"id":"B"}],"edges":[{"id":"e","source_ids":["A"],"target_ids":["B"]}]})");
  const JsonObject after = testing::json_object(R"({"nodes":[{"id":"B"}],"edges":[]})");
  EXPECT_EQ(compact(visible_delta(before, after)),
            R"({"upsert_nodes":[],"delete_node_ids":["A"],"upsert_edges":[],"delete_edge_ids":["e"]})");
  EXPECT_EQ(compact(visible_delta(after, before)),
            R"({"upsert_nodes":[{"id":"A"}],"delete_node_ids":[],"upsert_edges":[{"id":"e","source_ids":["A"],"target_ids":["B"]}],"delete_edge_ids":[]})");
}

}  // namespace design_replay_test
}  // namespace marnivole
