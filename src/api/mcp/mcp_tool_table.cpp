/*
 * Holds a row for each MCP tool with its surface, name, input and output schemas and, where the
 * tool is cut over, the mapping of its call to an application request. Small builders compose the
 * schemas, and the mapping helpers join a method and a path template to a function that writes the
 * body. The rows are built once and serve both the advertised contract and the calls. For a call,
 * mcp_tool_request finds the row by name and mcp_mapped_request fills the template. That path does
 * not consult the schemas, so a schema default reaches the request only where the template repeats
 * it.
 */
#include "api/mcp/mcp_tool_table.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "json/json_builders.h"
#include "json/json_writer.h"

namespace marnivole {

namespace {

// ---------------------------------------------------------------------------
// Schema pieces.

JsonValue typed(std::string_view type) { return object_of({{"type", JsonValue(type)}}); }
// Builds a new value on every call, so a caller such as defaulted may add members to the result
// without changing the schema of another argument.
JsonValue text() { return typed("string"); }
JsonValue integer() { return typed("integer"); }
// Serves arguments with a fractional default, such as 0.35 for max_distance, which an integer
// schema would not admit.
JsonValue number() { return typed("number"); }
JsonValue boolean() { return typed("boolean"); }
JsonValue null_type() { return typed("null"); }
// States outright that further members are allowed, the opposite of the false that input writes
// for a tool's own arguments.
JsonValue free_object() {
  return object_of({{"additionalProperties", JsonValue(true)}, {"type", JsonValue("object")}});
}
JsonValue array_of(JsonValue items) { return object_of({{"items", std::move(items)}, {"type", JsonValue("array")}}); }
JsonValue texts() { return array_of(text()); }
// The values stay in the order given: choice({"node", "edge"}) yields {"enum": ["node", "edge"],
// "type": "string"}. Reordering them at a call therefore changes the array in the schema.
JsonValue choice(std::initializer_list<std::string_view> values) {
  JsonArray choices;
  for (std::string_view value : values) choices.emplace_back(value);
  return object_of({{"enum", JsonValue(std::move(choices))}, {"type", JsonValue("string")}});
}

// An optional argument: the schema with its default.
JsonValue defaulted(JsonValue schema, JsonValue value) {
  // The result of if_object is used untested, so the schema must be an object, as the builders
  // above return. For example, defaulted(integer(), 200) yields type "integer" with default 200,
  // and a default already present would be replaced.
  schema.if_object()->insert_or_assign("default", std::move(value));
  return schema;
}
// "X or null" (or "X, Y or null"), default null unless given.
JsonValue or_null(std::initializer_list<JsonValue> alternatives, JsonValue value = JsonValue()) {
  // The list is copied because elements of an initializer_list are const, and the null type then
  // goes last. So or_null({text()}) yields anyOf of string and null with default null, while
  // or_null({integer()}, 200) still admits null but advertises 200 when the argument is left out.
  JsonArray any(alternatives);
  any.push_back(null_type());
  return object_of({{"anyOf", JsonValue(std::move(any))}, {"default", std::move(value)}});
}

// A required member that may be null (output schemas): no default.
JsonValue nullable(JsonValue schema) { return object_of({{"anyOf", JsonValue(JsonArray{std::move(schema), null_type()})}}); }

// The name is a view and not a copy, so its characters must live until object_schema has copied
// them into the schema. The rows pass string literals, which last for the whole program.
struct Argument {
  std::string_view name;
  JsonValue schema;
};

// An object schema: required arguments in order, then optional ones.
// `closed` adds "additionalProperties": false (tool inputs, not `inp`).
JsonValue object_schema(std::initializer_list<Argument> required, std::initializer_list<Argument> optional,
                        bool closed) {
  // Argument names must be distinct across both lists. A repeated name would keep the schema
  // inserted last, and one that stood in both lists would take the optional schema while still
  // being listed as required.
  JsonObject properties;
  JsonArray names;
  for (const Argument& argument : required) {
    properties.insert_or_assign(std::string(argument.name), argument.schema);
    // Follows the order of the row, so reordering the required arguments of a tool changes its
    // "required" array.
    names.emplace_back(argument.name);
  }
  for (const Argument& argument : optional) properties.insert_or_assign(std::string(argument.name), argument.schema);
  JsonObject schema;
  if (closed) schema.insert_or_assign("additionalProperties", JsonValue(false));
  schema.insert_or_assign("properties", JsonValue(std::move(properties)));
  // With no required argument the member is left out instead of being written as an empty array,
  // which is the case for tools such as workflow.service_list.
  if (!names.empty()) schema.insert_or_assign("required", JsonValue(std::move(names)));
  schema.insert_or_assign("type", JsonValue("object"));
  return JsonValue(std::move(schema));
}

// For a tool's top-level arguments. A tool without any, as in input({}), still gets a full schema:
// "additionalProperties" false, an empty "properties" object and type "object".
JsonValue input(std::initializer_list<Argument> required, std::initializer_list<Argument> optional = {}) {
  return object_schema(required, optional, /*closed=*/true);
}
// A nested argument object or an output object: no "additionalProperties";
// for outputs every member is required.
JsonValue nested(std::initializer_list<Argument> required, std::initializer_list<Argument> optional = {}) {
  // Leaves "additionalProperties" out altogether, which in JSON Schema means that further members
  // are accepted. The "inp" arguments are built this way, so their outer object is closed while
  // the inner one is not.
  return object_schema(required, optional, /*closed=*/false);
}

// Shared by kg_k_hop and kg_semantic_seed_then_expand_text, so a change here alters the advertised
// output of both.
JsonValue layers() { return array_of(nested({{"nodes", texts()}, {"edges", texts()}})); }
// The output schema of both kg_propose_bruteforce and propose_vector. The two ends of a pair carry
// their own kind, so a node may be paired with an edge.
JsonValue pairs() {
  return nested({{"pairs", array_of(nested({{"left_id", text()},
                                            {"left_kind", choice({"node", "edge"})},
                                            {"right_id", text()},
                                            {"right_kind", choice({"node", "edge"})}}))}});
}

// ---------------------------------------------------------------------------
// Mapping pieces.

// The compact text of the whole arguments object, members in the order
// received.
std::string arguments_body(const JsonObject& arguments) { return compact_json(JsonValue(arguments)); }

// Returns a copy, which the caller may move from without touching the arguments. An absent
// argument and one given as null become the same null, so the bodies below cannot tell the two
// apart.
JsonValue argument_or_null(const JsonObject& arguments, std::string_view name) {
  const JsonValue* value = arguments.find(name);
  return value == nullptr ? JsonValue() : *value;
}

// The members the resume route reads, null where absent (the run id goes into
// the path).
std::string resume_body(const JsonObject& arguments) {
  // Picks members by name, so whatever else the call holds is dropped, including turn_node_id and
  // user_id, which the tool's input schema advertises. With just client_result given, the body
  // still has all five members, four of them null. A further member that the route should receive
  // has to be added to this list.
  JsonObject body;
  for (std::string_view name :
       {"suspended_node_id", "suspended_token_id", "client_result", "workflow_id", "conversation_id"}) {
    body.insert_or_assign(std::string(name), argument_or_null(arguments, name));
  }
  return compact_json(JsonValue(std::move(body)));
}

// The trigger type (null where absent) and the payload, {} unless it is an
// object.
std::string trigger_body(const JsonObject& arguments) {
  // A copy, since the arguments are const and the value is moved into the body below.
  JsonValue payload = argument_or_null(arguments, "payload");
  JsonObject body;
  // Passed on with whatever JSON type it arrived in, because nothing here checks that it is a
  // string.
  body.insert_or_assign("trigger_type", argument_or_null(arguments, "trigger_type"));
  // The type test runs before the move, so the payload is still whole when it is examined. A
  // payload of {"a": 1} goes through unchanged, while [1], "x", null or an absent payload becomes
  // {}.
  body.insert_or_assign("payload", payload.is_object() ? std::move(payload) : JsonValue(JsonObject()));
  return compact_json(JsonValue(std::move(body)));
}

using Body = std::string (*)(const JsonObject& arguments);

// The mapping keeps the path as a view, so the template must outlive the table, which string
// literals do. These requests have no body builder: arguments reach the route through the template
// alone, and one that the template does not name is not sent.
McpToolMapping get(std::string_view path) { return McpToolMapping{"GET", path, nullptr}; }
// Without a body builder the request body stays empty, as for workflow.service_enable, where the
// path carries the whole call. With arguments_body, an id used in the path is sent a second time
// in the body.
McpToolMapping post(std::string_view path, Body body = nullptr) { return McpToolMapping{"POST", path, body}; }
// The body has no default here, so a DELETE row has to name its builder. Both current rows send
// the whole arguments object, which is how designer_id gets to the route, as their paths do not
// hold it.
McpToolMapping remove(std::string_view path, Body body) { return McpToolMapping{"DELETE", path, body}; }
// Leaves a row's mapping empty. The tool is still listed in the contract, which takes every row,
// but mcp_tool_request answers nothing for it. Giving the row a mapping in place of this is what
// makes its calls map to a request.
constexpr std::nullopt_t kNotCutOver = std::nullopt;

// Row order does not affect the contract, which sorts by name. A row needs one of the surfaces
// that contract_value seeds, and a name that no other row has on any surface, because the lookup
// for calls goes by name alone.
std::vector<McpTool> tool_rows() {
  // The output schema of tools that promise no more than some JSON object, shared by all the rows
  // of the conversation and workflow surfaces.
  const JsonValue open = free_object();
  // Stands where a tool advertises no output schema, so its "outputSchema" is written as null.
  // document_id_from_file_name uses it.
  const JsonValue null = JsonValue();
  // Covers an argument that may be left out or given as null. In a template placeholder both count
  // as having no value, which drops an optional part such as [&inbox_id={inbox_id}].
  const JsonValue optional_text = or_null({text()});
  const JsonValue optional_object = or_null({free_object()});
  // An integer argument with an advertised default, used beyond limits for k, hops, priority,
  // after_seq and others. The number here only goes into the schema. What a call gets when it
  // leaves the argument out is the D of {limit:int=D} in the template, so changing one of the two
  // does not change the other.
  auto limit = [](std::int64_t value) { return defaulted(integer(), JsonValue(value)); };
  // Shared by conversation.run_status and workflow.run_status, so both names yield the same
  // request. The plain {run_id} needs a text of at least one character, and with an empty or
  // absent id the call maps to nothing.
  const McpToolMapping run_status = get("/api/workflow/runs/{run_id}");
  // Likewise serves the cancel tool of both surfaces. The request has no body, as the run id in
  // the path is the sole argument.
  const McpToolMapping run_cancel = post("/api/workflow/runs/{run_id}/cancel");
  // The placeholder kind decides which calls map. In workflow.message_orphans_repair, inbox_id
  // "a&b" without a limit gives "?limit=100&inbox_id=a%26b", and without an inbox_id the query
  // ends after 100. A limit of "50" is a string, so it also becomes 100. In
  // workflow.run_checkpoint_get, step_seq has no default, so "3" maps to nothing while 3 is
  // written into the path. The design delete rows use {edge_id:string} and {node_id:string}, which
  // let an empty id through, whereas the upsert rows refuse an empty workflow_id.
  return {
      // Surface "conversation".
      {"conversation", "conversation.ask",
       input({{"conversation_id", text()}, {"text", text()}},
             {{"user_id", optional_text}, {"workflow_id", defaulted(text(), JsonValue("agentic_answering.v2"))}}),
       open, kNotCutOver},
      {"conversation", "conversation.cancel_run", input({{"run_id", text()}}), open, run_cancel},
      {"conversation", "conversation.create",
       input({{"user_id", text()}}, {{"conversation_id", optional_text}, {"start_node_id", optional_text}}), open,
       kNotCutOver},
      {"conversation", "conversation.get_transcript", input({{"conversation_id", text()}}), open, kNotCutOver},
      {"conversation", "conversation.run_status", input({{"run_id", text()}}), open, run_status},

      // Surface "root".
      {"root", "document_id_from_file_name", input({{"file_name", text()}}), null, kNotCutOver},
      {"root", "kg_find_edges",
       input({}, {{"doc_id", optional_text},
                  {"relation", optional_text},
                  {"src_label_contains", optional_text},
                  {"tgt_label_contains", optional_text}}),
       nested({{"edges", texts()}}), kNotCutOver},
      {"root", "kg_k_hop", input({{"start_ids", texts()}}, {{"doc_id", optional_text}, {"k", limit(1)}}),
       nested({{"layers", layers()}}), kNotCutOver},
      {"root", "kg_load_persisted",
       input({{"inp", nested({{"doc_ids", texts()}},
                             {{"insertion_method", optional_text}, {"sid", defaulted(boolean(), JsonValue(true))}})}}),
       nested({{"node_ids", texts()}, {"edge_ids", texts()}}), kNotCutOver},
      {"root", "kg_neighbors", input({{"rid", text()}}, {{"doc_id", optional_text}}),
       nested({{"nodes", texts()}, {"edges", texts()}}), kNotCutOver},
      {"root", "kg_propose_bruteforce",
       input({{"inp", nested({}, {{"allowed_docs", or_null({texts()})},
                                  {"anchor_doc_id", optional_text},
                                  {"anchor_only", defaulted(boolean(), JsonValue(true))},
                                  {"cross_doc_only", defaulted(boolean(), JsonValue(false))},
                                  {"limit_per_bucket", or_null({integer()}, JsonValue(200))},
                                  {"pair_kind", defaulted(text(), JsonValue("any_any"))},
                                  {"where", optional_object}})}}),
       pairs(), kNotCutOver},
      {"root", "kg_semantic_seed_then_expand_text",
       input({{"text", text()}}, {{"doc_ids", optional_text}, {"hops", limit(1)}, {"top_k", limit(5)}}),
       nested({{"seeds", texts()}, {"layers", layers()}}), kNotCutOver},
      {"root", "kg_shortest_path",
       input({{"src_id", text()}, {"dst_id", text()}}, {{"doc_id", optional_text}, {"max_depth", limit(8)}}),
       nested({{"path", texts()}}), kNotCutOver},
      {"root", "kg_viz_cytoscape_json",
       input({}, {{"doc_id", optional_text}, {"mode", defaulted(text(), JsonValue("reify"))}}),
       nested({{"elements", array_of(free_object())}, {"mode", text()}, {"doc_id", nullable(text())}}), kNotCutOver},
      {"root", "kg_viz_d3_json", input({}, {{"doc_id", optional_text}, {"mode", defaulted(text(), JsonValue("reify"))}}),
       nested({{"nodes", array_of(free_object())},
               {"links", array_of(free_object())},
               {"mode", text()},
               {"doc_id", nullable(text())}}),
       kNotCutOver},
      {"root", "propose_vector",
       input({{"inp", nested({}, {{"allowed_docs", or_null({texts()})},
                                  {"anchor_doc_id", optional_text},
                                  {"anchor_only", defaulted(boolean(), JsonValue(true))},
                                  {"cross_doc_only", defaulted(boolean(), JsonValue(false))},
                                  {"include_edges", defaulted(boolean(), JsonValue(true))},
                                  {"max_distance", defaulted(number(), JsonValue(0.35))},
                                  {"min_similarity", defaulted(number(), JsonValue(0.65))},
                                  {"new_edge_ids", or_null({texts()})},
                                  {"new_node_ids", or_null({texts()})},
                                  {"score_mode", defaulted(choice({"distance", "similarity"}), JsonValue("distance"))},
                                  {"top_k", limit(10)},
                                  {"where", or_null({text(), free_object()})}})}}),
       pairs(), kNotCutOver},

      // Surface "workflow".
      {"workflow", "workflow.blocked_runs", input({}, {{"limit", limit(100)}}), open, kNotCutOver},
      {"workflow", "workflow.budget_history", input({}, {{"limit", limit(200)}}), open,
       get("/api/workflow/budget/history?limit={limit:int=200}")},
      {"workflow", "workflow.budget_snapshot", input({}), open, get("/api/workflow/budget")},
      {"workflow", "workflow.capabilities_snapshot", input({}), open, get("/api/workflow/capabilities")},
      {"workflow", "workflow.capability_approve",
       input({{"action", text()}, {"capabilities", object_of({{"anyOf", JsonValue(JsonArray{texts(), text()})}})}},
             {{"subject", optional_text}}),
       open, post("/api/workflow/capabilities/approve", arguments_body)},
      {"workflow", "workflow.capability_revoke", input({{"capability", text()}}, {{"subject", optional_text}}), open,
       post("/api/workflow/capabilities/revoke", arguments_body)},
      {"workflow", "workflow.dead_letter_replay", input({{"run_id", text()}}), open,
       post("/api/workflow/dead-letters/{run_id}/replay")},
      {"workflow", "workflow.dead_letters", input({}, {{"limit", limit(100)}}), open,
       get("/api/workflow/dead-letters?limit={limit:int=100}")},
      {"workflow", "workflow.design_edge_delete",
       input({{"workflow_id", text()}, {"edge_id", text()}, {"designer_id", text()}}), open,
       remove("/api/workflow/design/{workflow_id:string}/edges/{edge_id:string}", arguments_body)},
      {"workflow", "workflow.design_edge_upsert",
       input({{"workflow_id", text()}, {"designer_id", text()}, {"src", text()}, {"dst", text()}},
             {{"edge_id", optional_text},
              {"is_default", defaulted(boolean(), JsonValue(false))},
              {"metadata", optional_object},
              {"multiplicity", defaulted(text(), JsonValue("one"))},
              {"predicate", optional_text},
              {"priority", limit(100)},
              {"relation", defaulted(text(), JsonValue("wf_next"))}}),
       open, post("/api/workflow/design/{workflow_id}/edges", arguments_body)},
      {"workflow", "workflow.design_history", input({{"workflow_id", text()}}), open,
       get("/api/workflow/design/{workflow_id}/history")},
      {"workflow", "workflow.design_node_delete",
       input({{"workflow_id", text()}, {"node_id", text()}, {"designer_id", text()}}), open,
       remove("/api/workflow/design/{workflow_id:string}/nodes/{node_id:string}", arguments_body)},
      {"workflow", "workflow.design_node_upsert",
       input({{"workflow_id", text()}, {"designer_id", text()}, {"label", text()}},
             {{"fanout", defaulted(boolean(), JsonValue(false))},
              {"metadata", optional_object},
              {"node_id", optional_text},
              {"op", optional_text},
              {"start", defaulted(boolean(), JsonValue(false))},
              {"terminal", defaulted(boolean(), JsonValue(false))}}),
       open, post("/api/workflow/design/{workflow_id}/nodes", arguments_body)},
      {"workflow", "workflow.design_redo", input({{"workflow_id", text()}, {"designer_id", text()}}), open,
       post("/api/workflow/design/{workflow_id}/redo", arguments_body)},
      {"workflow", "workflow.design_undo", input({{"workflow_id", text()}, {"designer_id", text()}}), open,
       post("/api/workflow/design/{workflow_id}/undo", arguments_body)},
      {"workflow", "workflow.message_orphans_repair",
       input({}, {{"inbox_id", optional_text}, {"limit", limit(100)}}), open,
       post("/api/workflow/messages/repair-orphans?limit={limit:int=100}[&inbox_id={inbox_id}]")},
      {"workflow", "workflow.operator_dashboard", input({}, {{"limit", limit(100)}}), open,
       get("/api/workflow/operator/dashboard?limit={limit:int=100}")},
      {"workflow", "workflow.operator_inbox",
       input({}, {{"inbox_id", optional_text}, {"limit", limit(200)}, {"status", optional_text}}), open,
       kNotCutOver},
      {"workflow", "workflow.process_table",
       input({}, {{"conversation_id", optional_text},
                  {"limit", limit(100)},
                  {"status", optional_text},
                  {"workflow_id", optional_text}}),
       open, kNotCutOver},
      {"workflow", "workflow.process_timeline",
       input({{"run_id", text()}}, {{"after_seq", limit(0)}, {"limit", limit(200)}}), open, kNotCutOver},
      {"workflow", "workflow.run_cancel", input({{"run_id", text()}}), open, run_cancel},
      {"workflow", "workflow.run_checkpoint_get", input({{"run_id", text()}, {"step_seq", integer()}}), open,
       get("/api/workflow/runs/{run_id}/checkpoints/{step_seq:int}")},
      // The advertised default limit is 200; a call that leaves it out polls 500.
      {"workflow", "workflow.run_events", input({{"run_id", text()}}, {{"after_seq", limit(0)}, {"limit", limit(200)}}),
       open, get("/api/workflow/runs/{run_id}/events/poll?after_seq={after_seq:int=0}&limit={limit:int=500}")},
      {"workflow", "workflow.run_evidence", input({{"run_id", text()}}), open, kNotCutOver},
      {"workflow", "workflow.run_lineage", input({{"run_id", text()}}, {{"limit", limit(200)}}), open, kNotCutOver},
      {"workflow", "workflow.run_replay", input({{"run_id", text()}, {"target_step_seq", integer()}}), open,
       get("/api/workflow/runs/{run_id}/replay?target_step_seq={target_step_seq:int}")},
      {"workflow", "workflow.run_resume",
       input({{"run_id", text()},
              {"suspended_node_id", text()},
              {"suspended_token_id", text()},
              {"client_result", free_object()},
              {"workflow_id", text()},
              {"conversation_id", text()},
              {"turn_node_id", text()}},
             {{"user_id", optional_text}}),
       open, post("/api/workflow/runs/{run_id}/resume", resume_body)},
      {"workflow", "workflow.run_resume_contract", input({{"run_id", text()}}), open,
       get("/api/workflow/runs/{run_id}/resume-contract")},
      {"workflow", "workflow.run_status", input({{"run_id", text()}}), open, run_status},
      {"workflow", "workflow.run_steps", input({{"run_id", text()}}, {{"limit", limit(200)}}), open, kNotCutOver},
      {"workflow", "workflow.run_submit",
       input({{"workflow_id", text()}, {"conversation_id", text()}},
             {{"initial_state", optional_object},
              {"runtime_kind", defaulted(text(), JsonValue("sync"))},
              {"turn_node_id", optional_text},
              {"user_id", optional_text}}),
       open, post("/api/workflow/runs", arguments_body)},
      {"workflow", "workflow.scheduler_timeline", input({}, {{"limit", limit(200)}, {"run_id", optional_text}}), open,
       get("/api/workflow/scheduler/timeline?limit={limit:int=200}[&run_id={run_id}]")},
      {"workflow", "workflow.service_declare",
       input({{"service_id", text()}, {"service_kind", text()}, {"target_kind", text()}, {"target_ref", text()}},
             {{"autostart", defaulted(boolean(), JsonValue(false))},
              {"enabled", defaulted(boolean(), JsonValue(true))},
              {"heartbeat_ttl_ms", limit(60000)},
              {"restart_policy", optional_object},
              {"target_config", optional_object},
              {"trigger_specs", or_null({array_of(free_object())})}}),
       open, post("/api/workflow/services", arguments_body)},
      {"workflow", "workflow.service_disable", input({{"service_id", text()}}), open,
       post("/api/workflow/services/{service_id}/disable")},
      {"workflow", "workflow.service_enable", input({{"service_id", text()}}), open,
       post("/api/workflow/services/{service_id}/enable")},
      {"workflow", "workflow.service_events", input({{"service_id", text()}}, {{"limit", limit(500)}}), open,
       get("/api/workflow/services/{service_id}/events?limit={limit:int=500}")},
      {"workflow", "workflow.service_get", input({{"service_id", text()}}), open,
       get("/api/workflow/services/{service_id}")},
      {"workflow", "workflow.service_heartbeat",
       input({{"service_id", text()}, {"instance_id", text()}}, {{"payload", optional_object}}), open,
       post("/api/workflow/services/{service_id}/heartbeat", arguments_body)},
      {"workflow", "workflow.service_list", input({}, {{"limit", limit(200)}}), open,
       get("/api/workflow/services?limit={limit:int=200}")},
      {"workflow", "workflow.service_repair", input({{"service_id", text()}}), open,
       post("/api/workflow/services/{service_id}/repair")},
      {"workflow", "workflow.service_trigger",
       input({{"service_id", text()}, {"trigger_type", text()}}, {{"payload", optional_object}}), open,
       post("/api/workflow/services/{service_id}/trigger", trigger_body)},
      {"workflow", "workflow.services_repair", input({}, {{"limit", limit(10000)}}), open,
       post("/api/workflow/services/repair?limit={limit:int=10000}")},
      {"workflow", "workflow.tool_audit", input({}, {{"conversation_id", optional_text}, {"limit", limit(200)}}),
       open, kNotCutOver},
      {"workflow", "workflow.visibility_snapshot", input({}), open, get("/api/workflow/visibility")},
  };
}

}  // namespace

// Built on the first call, with initialization that C++ makes thread-safe, and not changed
// afterwards. The rows keep their addresses for the rest of the program, which contract_value
// relies on when it sorts pointers to them.
const std::vector<McpTool>& mcp_tools() {
  static const std::vector<McpTool> tools = tool_rows();
  return tools;
}

// Nothing is returned in three cases: the name is unknown, the tool is not cut over, or a
// placeholder outside an optional part has no value. The result does not say which one applied. As
// an example, "workflow.budget_history" with {} becomes GET /api/workflow/budget/history?limit=200
// with an empty body, and with a limit of 5 the query ends in limit=5.
std::optional<ApiEffectRequest> mcp_tool_request(std::string_view name, const JsonObject& arguments,
                                                 const JsonValue& principal) {
  for (const McpTool& tool : mcp_tools()) {
    // Only the name is compared, not the surface, so a caller that serves a single surface has to
    // make sure itself that the tool belongs there. The match is exact and case-sensitive.
    if (tool.name != name) continue;
    // The search ends here without trying later rows, since a name stands for one tool. The test
    // also has to come before the mapping is dereferenced below.
    if (!tool.mapping) return std::nullopt;
    // The mapping is passed by reference out of the static table, and the principal goes into the
    // request unchanged.
    return mcp_mapped_request(*tool.mapping, arguments, principal);
  }
  // Reached when no row has the name, which gives the caller the same answer as a tool that is not
  // cut over.
  return std::nullopt;
}

}  // namespace marnivole
