/*
 * Checks the plan derived from a design, the conditions under which a stored design may be used,
 * and the comparison of a submitted graph. Plans are turned into text by plan_text, and route()
 * writes the expected route lines, so a whole plan is compared at once and a failure shows both
 * sides. kDesign and kDesignPlan are the pair shared by the tests: the design text and the plan it
 * must give. The rest is table driven, with each row's name put in the trace.
 */
#include "workflow/runs/runtime_graph_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"

namespace marnivole {
namespace runtime_graph_plan_test {

// A plan as one comparable text: start, joins, start mask, node ops, routes.
std::string plan_text(const std::optional<RuntimeGraphPlan>& plan) {
  if (!plan) return "no plan";
  // Aliases and join ids are printed in the order the plan holds them, so the comparison checks
  // sorting too.
  std::string out = "start=" + plan->start_node_id + " joins=" + record_to_text(plan->join_node_ids) +
                    " mask=" + std::to_string(plan->start_join_mask) + " ops=" + record_to_text(plan->node_ops);
  for (const RuntimeStaticRoute& route : plan->static_routes) out += "\n" + record_to_text(route);
  return out;
}

// A route line: the ten keys of the route's JSON form.
std::string route(const std::string& edge, const std::string& source, const std::string& target,
                  const std::string& aliases, std::int64_t join_mask, const std::string& predicate = "null",
                  const std::string& multiplicity = "one", bool is_default = false, std::int64_t priority = 100,
                  bool fanout = false) {
  // predicate is inserted as raw JSON, so a caller passes null or a string with its own quotes;
  // multiplicity and the ids get their quotes here. The text starts with a newline because
  // plan_text puts one before each route.
  return "\n{\"edge_id\":\"" + edge + "\",\"source_node_id\":\"" + source + "\",\"target_node_id\":\"" + target +
         "\",\"aliases\":" + aliases + ",\"join_mask\":" + std::to_string(join_mask) + ",\"predicate\":" + predicate +
         ",\"multiplicity\":\"" + multiplicity + "\",\"is_default\":" + (is_default ? "true" : "false") +
         ",\"priority\":" + std::to_string(priority) + ",\"source_fanout\":" + (fanout ? "true" : "false") + "}";
}

// One design with many of the special cases: an operation from wf_op, one from op and an empty
// wf_op, an empty label, a number among the source ids that must be skipped, and a target,
// ext|out, that is no node. The edges form the path start, a, j, with j as the only join.
const std::string kDesign = R"({
  "version": 3,
  "nodes": [
    {"id": "wf|start", "label": "Start", "metadata": {"wf_start": true, "wf_op": "begin"}},
    {"id": "wf|a", "metadata": {"op": "work", "wf_fanout": true}},
    {"id": "wf|j", "label": "", "metadata": {"wf_join": true, "wf_op": ""}}
  ],
  "edges": [
    {"id": "e1", "label": "go", "source_ids": ["wf|start"], "target_ids": ["wf|a"], "metadata": {"wf_priority": 5}},
    {"id": "e2", "source_ids": ["wf|a", 7], "target_ids": ["wf|j", "ext|out"],
     "metadata": {"wf_predicate": "p", "wf_multiplicity": "many", "wf_is_default": true}}
  ]
})";

// wf|j is the only join and so bit 0. The start and wf|a reach it and wf|j counts itself, which
// gives mask 1 for each; ext|out leads nowhere and gets 0. The empty label and empty wf_op of wf|j
// add no alias, and both routes leaving wf|a carry its fanout flag.
const std::string kDesignPlan =
    R"(start=wf|start joins=["wf|j"] mask=1 ops={"wf|a":"work","wf|j":"","wf|start":"begin"})" +
    route("e1", "wf|start", "wf|a", R"(["a","go","wf|a"])", 1, "null", "one", false, 5) +
    route("e2", "wf|a", "wf|j", R"(["j","wf|j"])", 1, "\"p\"", "many", true, 100, true) +
    route("e2", "wf|a", "ext|out", R"(["ext|out","out"])", 0, "\"p\"", "many", true, 100, true);

// Also guards the shared pair: the test of stored designs expects the same kDesignPlan text.
TEST(RuntimeGraphPlanFromSnapshot, ADesign) { EXPECT_EQ(plan_text(runtime_graph_plan_from_snapshot(kDesign)), kDesignPlan); }

// payload is the design JSON handed in, and plan the full text expected from plan_text, which is
// "no plan" for a refusal.
struct PlanRow {
  std::string name;
  std::string payload;
  std::string plan;
};

TEST(RuntimeGraphPlanFromSnapshot, Table) {
  // A minimal marked node without an operation, so its entry in the expected operations is "noop".
  const std::string start = R"({"id":"s","metadata":{"wf_start":true}})";
  std::string joins63, joins64;
  for (int i = 0; i < 64; ++i) {
    // Ids below 10 get a leading zero, so byte order equals counting order: j02 sorts before j10,
    // whereas j2 would sort after it. The leading comma lets the text follow the start node.
    std::string node = R"(,{"id":"j)" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                       R"(","metadata":{"wf_join":true}})";
    // Leaves out the last node, so the two strings lie on either side of the limit: 63 joins give
    // a plan, 64 give none.
    if (i < 63) joins63 += node;
    joins64 += node;
  }
  // The masks can be worked out by hand. With joins b and a in the document, sorting makes a bit 0
  // and b bit 1, so the routes get 1 and 2 and the start, which reaches both, gets 3. In the cycle
  // row a leads to j and j back to a, so both have mask 1, while ghost has no way on and gets 0.
  // In the priority row 9223372036854775807 is the largest i64 and is kept, and one more falls
  // back to 100.
  const std::vector<PlanRow> rows{
      {"not JSON", "{", "no plan"},
      {"nodes not an array", R"({"nodes":{},"edges":[]})", "no plan"},
      {"edges missing", R"({"nodes":[)" + start + "]}", "no plan"},
      {"no start", R"({"nodes":[{"id":"s"}],"edges":[]})", "no plan"},
      {"start as the word true", R"({"nodes":[{"id":"s","metadata":{"wf_start":"true"}}],"edges":[]})", "no plan"},
      {"metadata not an object", R"({"nodes":[{"id":"s","metadata":[true]}],"edges":[]})", "no plan"},
      {"first start has a number id",
       R"({"nodes":[{"id":1,"metadata":{"wf_start":true}},{"id":"s","metadata":{"wf_start":true}}],"edges":[]})",
       "no plan"},
      {"first of two starts",
       R"({"nodes":[{"id":"t","metadata":{"wf_start":true}},{"id":"s","metadata":{"wf_start":true}}],"edges":[]})",
       R"(start=t joins=[] mask=0 ops={"s":"noop","t":"noop"})"},
      {"start id untrimmed, ops by kind",
       R"({"nodes":[{"id":" s ","metadata":{"wf_start":true,"wf_op":5,"op":"o"}},{"id":"a","metadata":{"wf_op":""}},)"
       R"({"id":"b","metadata":{"op":7}},{"id":2,"metadata":{"wf_op":"x"}}],"edges":[]})",
       R"(start= s  joins=[] mask=0 ops={" s ":"o","a":"","b":"noop"})"},
      {"63 joins", R"({"nodes":[)" + start + joins63 + R"(],"edges":[]})",
       "start=s joins=" + [] {
         std::vector<std::string> ids;
         // Built with the same zero padding as the input, so the list is already in the order the
         // plan must have.
         for (int i = 0; i < 63; ++i) ids.push_back("j" + std::string(i < 10 ? "0" : "") + std::to_string(i));
         return record_to_text(ids);
       }() + " mask=0 ops=" + [] {
         std::map<std::string, std::string> ops{{"s", "noop"}};
         // The join nodes carry neither wf_op nor op, so each one is expected as "noop".
         for (int i = 0; i < 63; ++i) ops["j" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = "noop";
         return record_to_text(ops);
       }()},
      {"64 joins", R"({"nodes":[)" + start + joins64 + R"(],"edges":[]})", "no plan"},
      {"joins sorted: b then a gives a as bit 0",
       R"({"nodes":[)" + start + R"(,{"id":"b","metadata":{"wf_join":true}},{"id":"a","metadata":{"wf_join":true}}],)"
       R"("edges":[{"source_ids":["s"],"target_ids":["a"]},{"source_ids":["s"],"target_ids":["b"]}]})",
       R"(start=s joins=["a","b"] mask=3 ops={"a":"noop","b":"noop","s":"noop"})" +
           route("", "s", "a", R"(["a"])", 1) + route("", "s", "b", R"(["b"])", 2)},
      {"m sources and n targets, source-major; no targets no route",
       R"({"nodes":[)" + start + R"(],"edges":[{"id":"e","source_ids":["s1","s2"],"target_ids":["t"]},)"
       R"({"id":"f","source_ids":["s"]},{"id":"g","source_ids":[],"target_ids":["t"]}]})",
       R"(start=s joins=[] mask=0 ops={"s":"noop"})" + route("e", "s1", "t", R"(["t"])", 0) +
           route("e", "s2", "t", R"(["t"])", 0)},
      {"priorities and multiplicities",
       R"({"nodes":[)" + start + R"(],"edges":[)"
       R"({"id":"a","source_ids":["s"],"target_ids":["x"],"metadata":{"wf_priority":5.5,"wf_multiplicity":""}},)"
       R"({"id":"b","source_ids":["s"],"target_ids":["x"],"metadata":{"wf_priority":"7","wf_predicate":""}},)"
       R"({"id":"c","source_ids":["s"],"target_ids":["x"],"metadata":{"wf_priority":-3,"wf_is_default":"true"}},)"
       R"({"id":"d","source_ids":["s"],"target_ids":["x"],"metadata":{"wf_priority":9223372036854775808}},)"
       R"({"id":5,"label":"x","source_ids":["s"],"target_ids":["x"],"metadata":{"wf_priority":9223372036854775807}}]})",
       R"(start=s joins=[] mask=0 ops={"s":"noop"})" + route("a", "s", "x", R"(["x"])", 0, "null", "") +
           route("b", "s", "x", R"(["x"])", 0) + route("c", "s", "x", R"(["x"])", 0, "null", "one", false, -3) +
           route("d", "s", "x", R"(["x"])", 0) +
           route("", "s", "x", R"(["x"])", 0, "null", "one", false, 9223372036854775807)},
      {"node aliases: id, last segment, label, wf_op; sorted without repeats",
       R"({"nodes":[)" + start + R"(,{"id":"p|q|n","label":"L","metadata":{"wf_op":"n"}}],)"
       R"("edges":[{"id":"e","label":"L","source_ids":["s"],"target_ids":["p|q|n","u|v"]}]})",
       R"(start=s joins=[] mask=0 ops={"p|q|n":"n","s":"noop"})" + route("e", "s", "p|q|n", R"(["L","n","p|q|n"])", 0) +
           route("e", "s", "u|v", R"(["L","u|v","v"])", 0)},
      {"reachability: a cycle through a join, the start reaching it",
       R"({"nodes":[)" + start + R"(,{"id":"a"},{"id":"j","metadata":{"wf_join":true}}],)"
       R"("edges":[{"source_ids":["s"],"target_ids":["a"]},{"source_ids":["a"],"target_ids":["j"]},)"
       R"({"source_ids":["j"],"target_ids":["a"]},{"source_ids":["j"],"target_ids":["ghost"]}]})",
       R"(start=s joins=["j"] mask=1 ops={"a":"noop","j":"noop","s":"noop"})" + route("", "s", "a", R"(["a"])", 1) +
           route("", "a", "j", R"(["j"])", 1) + route("", "j", "a", R"(["a"])", 1) +
           route("", "j", "ghost", R"(["ghost"])", 0)},
  };
  for (const PlanRow& row : rows) {
    // Names the row in a failure message, since the assertion line is the same for the whole
    // table.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(plan_text(runtime_graph_plan_from_snapshot(row.payload)), row.plan);
  }
}

NamedProjection design_projection(const std::string& status, const std::string& payload) {
  NamedProjection projection;
  projection.namespace_name = "workflow_design";
  projection.key = "wf";
  projection.materialization_status = status;
  // payload has to be the text of a JSON object, because the parse result is used without a check.
  projection.payload = parse_json(payload)->as_object();
  return projection;
}

WorkflowDesignSnapshot design_snapshot(std::int64_t version, std::int64_t schema_version) {
  // The design text is the same for any version asked for. Its own "version" key plays no part,
  // since the check uses the version field of this record.
  return WorkflowDesignSnapshot{.workflow_id = "wf", .version = version, .seq = 9, .payload_json = kDesign,
                                .schema_version = schema_version, .created_at_ms = 0};
}

TEST(ExactRuntimeGraphPlan, OnlyAReadyCurrentDesign) {
  struct Row {
    std::string name;
    // Either side may be absent, and each absence alone must prevent a plan.
    std::optional<NamedProjection> projection;
    std::optional<WorkflowDesignSnapshot> snapshot;
    bool planned;
  };
  // Most refusals change one thing from a ready projection at version 3. The schema version counts
  // only when it is a number: 2 against 1 is refused, while the text "2" against 1 still gives a
  // plan. The current version is stricter, as 3.0 is refused although it equals 3 in value.
  const std::vector<Row> rows{
      {"ready and current", design_projection("ready", R"({"current_version":3,"snapshot_schema_version":1})"),
       design_snapshot(3, 1), true},
      {"no schema version to check", design_projection("ready", R"({"current_version":3})"), design_snapshot(3, 7), true},
      {"schema version as text is not checked",
       design_projection("ready", R"({"current_version":3,"snapshot_schema_version":"2"})"), design_snapshot(3, 1), true},
      {"schema version differs", design_projection("ready", R"({"current_version":3,"snapshot_schema_version":2})"),
       design_snapshot(3, 1), false},
      {"no projection", std::nullopt, design_snapshot(3, 1), false},
      {"no snapshot", design_projection("ready", R"({"current_version":3})"), std::nullopt, false},
      {"not ready", design_projection("stale", R"({"current_version":3})"), design_snapshot(3, 1), false},
      {"Ready", design_projection("Ready", R"({"current_version":3})"), design_snapshot(3, 1), false},
      {"older version", design_projection("ready", R"({"current_version":2})"), design_snapshot(3, 1), false},
      {"version as a float", design_projection("ready", R"({"current_version":3.0})"), design_snapshot(3, 1), false},
      {"no current version", design_projection("ready", R"({"snapshot_schema_version":1})"), design_snapshot(3, 1),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<RuntimeGraphPlan> plan = exact_runtime_graph_plan(row.projection, row.snapshot);
    // An accepted row must give the full plan of kDesign, not just some plan.
    EXPECT_EQ(plan_text(plan), row.planned ? kDesignPlan : "no plan");
  }
  // Here the version checks pass and the derivation itself fails, because an array has no nodes or
  // edges; that failure must come through as no plan.
  WorkflowDesignSnapshot unreadable = design_snapshot(3, 1);
  unreadable.payload_json = "[]";
  EXPECT_FALSE(exact_runtime_graph_plan(design_projection("ready", R"({"current_version":3})"), unreadable));
}

TEST(SubmittedRuntimeGraphConflicts, Table) {
  // Dereferenced without a check, which relies on kDesign giving a plan.
  const RuntimeGraphPlan plan = *runtime_graph_plan_from_snapshot(kDesign);
  // A submission carrying exactly the plan's graph.
  RuntimeSubmitRun same;
  same.start_node_id = plan.start_node_id;
  same.join_node_ids = plan.join_node_ids;
  same.start_join_mask = plan.start_join_mask;
  same.runtime_routes = plan.static_routes;
  same.node_ops = plan.node_ops;

  struct Row {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // gets the submission to alter.
    void (*change)(RuntimeSubmitRun&);
    bool conflict;
  };
  // Three rows leave out what makes a frozen graph and damage another field as well, such as a
  // start mask of 99. They stay free of conflict only because the missing part ends the test
  // before that field is compared. The repeated route shows that counts matter, and the extra
  // "noop" entry shows that operations are compared entry by entry, with no default filled in.
  const std::vector<Row> rows{
      {"the same graph", [](RuntimeSubmitRun&) {}, false},
      {"start node with white space around it", [](RuntimeSubmitRun& s) { s.start_node_id = " wf|start\n"; }, false},
      {"routes in another order, aliases reordered and repeated",
       [](RuntimeSubmitRun& s) {
         // After the swap index 2 holds the route from the start to wf|a, whose plan aliases are
         // a, go and wf|a. The new list has the same members in another order with go twice, so
         // both sides give the same key.
         std::swap(s.runtime_routes[0], s.runtime_routes[2]);
         s.runtime_routes[2].aliases = {"wf|a", "go", "a", "go"};
       },
       false},
      {"no start node: no frozen graph",
       [](RuntimeSubmitRun& s) {
         s.start_node_id.reset();
         s.runtime_routes.clear();
       },
       false},
      {"blank start node: no frozen graph",
       [](RuntimeSubmitRun& s) {
         s.start_node_id = " \t";
         s.start_join_mask = 99;
       },
       false},
      {"no node ops: no frozen graph",
       [](RuntimeSubmitRun& s) {
         s.node_ops.clear();
         s.join_node_ids.clear();
       },
       false},
      {"another start node", [](RuntimeSubmitRun& s) { s.start_node_id = "wf|a"; }, true},
      {"joins in another order",
       [](RuntimeSubmitRun& s) { s.join_node_ids.insert(s.join_node_ids.begin(), "wf|x"); }, true},
      {"another start mask", [](RuntimeSubmitRun& s) { s.start_join_mask = 0; }, true},
      {"a route repeated", [](RuntimeSubmitRun& s) { s.runtime_routes.push_back(s.runtime_routes[0]); }, true},
      {"a route missing", [](RuntimeSubmitRun& s) { s.runtime_routes.pop_back(); }, true},
      {"another priority", [](RuntimeSubmitRun& s) { s.runtime_routes[1].priority = 101; }, true},
      {"another alias", [](RuntimeSubmitRun& s) { s.runtime_routes[1].aliases.push_back("z"); }, true},
      {"node ops only where not noop",
       [](RuntimeSubmitRun& s) { s.node_ops = {{"wf|a", "work"}, {"wf|j", ""}, {"wf|start", "begin"}, {"x", "noop"}}; },
       true},
      {"another op", [](RuntimeSubmitRun& s) { s.node_ops["wf|a"] = "other"; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row keeps one row's change from reaching the next.
    RuntimeSubmitRun submission = same;
    row.change(submission);
    EXPECT_EQ(submitted_runtime_graph_conflicts(plan, submission), row.conflict);
  }
}

}  // namespace runtime_graph_plan_test
}  // namespace marnivole
