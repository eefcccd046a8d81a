/*
 * Builds the published description of the MCP tools as JSON and serves it in two forms: one
 * indented text of the whole contract, and one compact array per surface. Small helpers compose
 * JSON Schema objects, tools() uses them to write a row per tool, and contract_value() sorts the
 * rows by name and groups them by surface. The compact form is written from the indented text
 * parsed back, not from the rows, so both forms carry the same key order. The results are
 * function-local statics, made on first use and unchanged afterwards.
 */
#include "api/mcp_tool_contract.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "api/openapi_document.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {

namespace {

// ---------------------------------------------------------------------------
// Schema pieces.

JsonValue object_of(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  // The elements of an initializer_list are const, so each value is copied here even when the
  // caller moved it into the list.
  JsonObject object;
  for (const auto& [key, value] : members) object.insert_or_assign(std::string(key), value);
  return JsonValue(std::move(object));
}

JsonValue typed(std::string_view type) { return object_of({{"type", JsonValue(type)}}); }
JsonValue text() { return typed("string"); }
JsonValue integer() { return typed("integer"); }
JsonValue number() { return typed("number"); }
JsonValue boolean() { return typed("boolean"); }
JsonValue null_type() { return typed("null"); }
// Accepts an object with any members. It serves for arguments whose content is not described and,
// as `open` in tools(), for outputs that promise no more than an object.
JsonValue free_object() {
  return object_of({{"additionalProperties", JsonValue(true)}, {"type", JsonValue("object")}});
}
// Example: texts() is {"items":{"type":"string"},"type":"array"}. No length bounds are set, so an
// empty array matches.
JsonValue array_of(JsonValue items) { return object_of({{"items", std::move(items)}, {"type", JsonValue("array")}}); }
JsonValue texts() { return array_of(text()); }
JsonValue choice(std::initializer_list<std::string_view> values) {
  // The choices form a JSON array, so they stay in the order given; only object keys are sorted
  // when the text is written.
  JsonArray choices;
  for (std::string_view value : values) choices.emplace_back(value);
  return object_of({{"enum", JsonValue(std::move(choices))}, {"type", JsonValue("string")}});
}

// An optional argument: the schema with its default.
JsonValue defaulted(JsonValue schema, JsonValue value) {
  // The schema must be a JSON object, because the result of if_object() is used without a test;
  // the helpers here all return one. It was taken by value, so the caller's schema stays without
  // the default. The default only informs the reader of the schema: nothing in this file fills it
  // into a call.
  schema.if_object()->insert_or_assign("default", std::move(value));
  return schema;
}
// "X or null" (or "X, Y or null"), default null unless given.
JsonValue or_null(std::initializer_list<JsonValue> alternatives, JsonValue value = JsonValue()) {
  // Example: or_null({integer()}, JsonValue(200)) gives
  // {"anyOf":[{"type":"integer"},{"type":"null"}],"default":200}. An explicit null is then a legal
  // value of its own, distinct from leaving the argument out.
  JsonArray any(alternatives);
  any.push_back(null_type());
  return object_of({{"anyOf", JsonValue(std::move(any))}, {"default", std::move(value)}});
}

// A required member that may be null (output schemas): no default.
JsonValue nullable(JsonValue schema) { return object_of({{"anyOf", JsonValue(JsonArray{std::move(schema), null_type()})}}); }

// One named member of an object schema; which list it is passed in decides whether it is required.
// The name is a view, so its text must outlive the call; the rows pass string literals.
struct Argument {
  std::string_view name;
  JsonValue schema;
};

// An object schema: required arguments in order, then optional ones.
// `closed` adds "additionalProperties": false (tool inputs, not `inp`).
JsonValue object_schema(std::initializer_list<Argument> required, std::initializer_list<Argument> optional,
                        bool closed) {
  JsonObject properties;
  JsonArray names;
  // A required argument goes into both "properties" and "required". The array keeps the order of
  // the list, so the order in which a row names its required arguments shows in the contract text,
  // unlike that of the properties, which are sorted.
  for (const Argument& argument : required) {
    properties.insert_or_assign(std::string(argument.name), argument.schema);
    names.emplace_back(argument.name);
  }
  // Optional arguments are described but not listed in "required". A name given in both lists
  // would take its schema from here and still count as required.
  for (const Argument& argument : optional) properties.insert_or_assign(std::string(argument.name), argument.schema);
  JsonObject schema;
  if (closed) schema.insert_or_assign("additionalProperties", JsonValue(false));
  schema.insert_or_assign("properties", JsonValue(std::move(properties)));
  // Without required arguments the key is left out rather than written as an empty array. The
  // input of "workflow.budget_snapshot" is thus
  // {"additionalProperties":false,"properties":{},"type":"object"}.
  if (!names.empty()) schema.insert_or_assign("required", JsonValue(std::move(names)));
  schema.insert_or_assign("type", JsonValue("object"));
  return JsonValue(std::move(schema));
}

// The top-level arguments of a tool. The schema is closed, so a call with an argument that the row
// does not list fails validation against it.
JsonValue input(std::initializer_list<Argument> required, std::initializer_list<Argument> optional = {}) {
  return object_schema(required, optional, /*closed=*/true);
}
// A nested argument object or an output object: no "additionalProperties";
// for outputs every member is required.
JsonValue nested(std::initializer_list<Argument> required, std::initializer_list<Argument> optional = {}) {
  return object_schema(required, optional, /*closed=*/false);
}

// One row before it becomes JSON. The views point at string literals in tools(), and
// contract_value() moves the two schemas out.
struct Tool {
  std::string_view surface;
  std::string_view name;
  JsonValue input;
  JsonValue output;  // null for the one root tool without an output schema
};

// Shared by kg_k_hop and kg_semantic_seed_then_expand_text, so a change here alters the output
// schema of both.
JsonValue layers() { return array_of(nested({{"nodes", texts()}, {"edges", texts()}})); }
// Shared by kg_propose_bruteforce and propose_vector. Each id comes with a kind, "node" or "edge",
// that says how to read it.
JsonValue pairs() {
  return nested({{"pairs", array_of(nested({{"left_id", text()},
                                            {"left_kind", choice({"node", "edge"})},
                                            {"right_id", text()},
                                            {"right_kind", choice({"node", "edge"})}}))}});
}

// The rows may stand in any order, as contract_value() sorts them. Names must be unique, since
// std::sort leaves the order of equal names unspecified.
std::vector<Tool> tools() {
  // The output schema of every conversation and workflow row. Only root rows describe the members
  // of their output.
  const JsonValue open = free_object();
  // Becomes "outputSchema": null, so the key is present even for the tool that has no output
  // schema.
  const JsonValue null = JsonValue();
  // This type and the next accept an explicit null, which is also their default, so a client may
  // send null or leave the argument out.
  const JsonValue optional_text = or_null({text()});
  const JsonValue optional_object = or_null({free_object()});
  // An integer with a default, used for more than limits: "k", "after_seq", "priority" and
  // "heartbeat_ttl_ms" are made with it too. limit(100) is {"default":100,"type":"integer"},
  // without a minimum or maximum.
  auto limit = [](std::int64_t value) { return defaulted(integer(), JsonValue(value)); };
  // A row gives surface, name, input schema and output schema, in the order of Tool's members. The
  // surface must be one of the three that contract_value() prepares. In input(), the first list
  // holds the required arguments and the second the optional ones.
  return {
      // Surface "conversation".
      {"conversation", "conversation.ask",
       input({{"conversation_id", text()}, {"text", text()}},
             {{"user_id", optional_text}, {"workflow_id", defaulted(text(), JsonValue("agentic_answering.v2"))}}),
       open},
      {"conversation", "conversation.cancel_run", input({{"run_id", text()}}), open},
      {"conversation", "conversation.create",
       input({{"user_id", text()}}, {{"conversation_id", optional_text}, {"start_node_id", optional_text}}), open},
      {"conversation", "conversation.get_transcript", input({{"conversation_id", text()}}), open},
      {"conversation", "conversation.run_status", input({{"run_id", text()}}), open},

      // Surface "root".
      {"root", "document_id_from_file_name", input({{"file_name", text()}}), null},
      {"root", "kg_find_edges",
       input({}, {{"doc_id", optional_text},
                  {"relation", optional_text},
                  {"src_label_contains", optional_text},
                  {"tgt_label_contains", optional_text}}),
       nested({{"edges", texts()}})},
      {"root", "kg_k_hop", input({{"start_ids", texts()}}, {{"doc_id", optional_text}, {"k", limit(1)}}),
       nested({{"layers", layers()}})},
      {"root", "kg_load_persisted",
       input({{"inp", nested({{"doc_ids", texts()}},
                             {{"insertion_method", optional_text}, {"sid", defaulted(boolean(), JsonValue(true))}})}}),
       nested({{"node_ids", texts()}, {"edge_ids", texts()}})},
      {"root", "kg_neighbors", input({{"rid", text()}}, {{"doc_id", optional_text}}),
       nested({{"nodes", texts()}, {"edges", texts()}})},
      {"root", "kg_propose_bruteforce",
       input({{"inp", nested({}, {{"allowed_docs", or_null({texts()})},
                                  {"anchor_doc_id", optional_text},
                                  {"anchor_only", defaulted(boolean(), JsonValue(true))},
                                  {"cross_doc_only", defaulted(boolean(), JsonValue(false))},
                                  {"limit_per_bucket", or_null({integer()}, JsonValue(200))},
                                  {"pair_kind", defaulted(text(), JsonValue("any_any"))},
                                  {"where", optional_object}})}}),
       pairs()},
      {"root", "kg_semantic_seed_then_expand_text",
       input({{"text", text()}}, {{"doc_ids", optional_text}, {"hops", limit(1)}, {"top_k", limit(5)}}),
       nested({{"seeds", texts()}, {"layers", layers()}})},
      {"root", "kg_shortest_path",
       input({{"src_id", text()}, {"dst_id", text()}}, {{"doc_id", optional_text}, {"max_depth", limit(8)}}),
       nested({{"path", texts()}})},
      {"root", "kg_viz_cytoscape_json",
       input({}, {{"doc_id", optional_text}, {"mode", defaulted(text(), JsonValue("reify"))}}),
       nested({{"elements", array_of(free_object())}, {"mode", text()}, {"doc_id", nullable(text())}})},
      {"root", "kg_viz_d3_json", input({}, {{"doc_id", optional_text}, {"mode", defaulted(text(), JsonValue("reify"))}}),
       nested({{"nodes", array_of(free_object())},
               {"links", array_of(free_object())},
               {"mode", text()},
               {"doc_id", nullable(text())}})},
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
       pairs()},

      // Surface "workflow".
      {"workflow", "workflow.blocked_runs", input({}, {{"limit", limit(100)}}), open},
      {"workflow", "workflow.budget_history", input({}, {{"limit", limit(200)}}), open},
      {"workflow", "workflow.budget_snapshot", input({}), open},
      {"workflow", "workflow.capabilities_snapshot", input({}), open},
      {"workflow", "workflow.capability_approve",
       input({{"action", text()}, {"capabilities", object_of({{"anyOf", JsonValue(JsonArray{texts(), text()})}})}},
             {{"subject", optional_text}}),
       open},
      {"workflow", "workflow.capability_revoke", input({{"capability", text()}}, {{"subject", optional_text}}), open},
      {"workflow", "workflow.dead_letter_replay", input({{"run_id", text()}}), open},
      {"workflow", "workflow.dead_letters", input({}, {{"limit", limit(100)}}), open},
      {"workflow", "workflow.design_edge_delete",
       input({{"workflow_id", text()}, {"edge_id", text()}, {"designer_id", text()}}), open},
      {"workflow", "workflow.design_edge_upsert",
       input({{"workflow_id", text()}, {"designer_id", text()}, {"src", text()}, {"dst", text()}},
             {{"edge_id", optional_text},
              {"is_default", defaulted(boolean(), JsonValue(false))},
              {"metadata", optional_object},
              {"multiplicity", defaulted(text(), JsonValue("one"))},
              {"predicate", optional_text},
              {"priority", limit(100)},
              {"relation", defaulted(text(), JsonValue("wf_next"))}}),
       open},
      {"workflow", "workflow.design_history", input({{"workflow_id", text()}}), open},
      {"workflow", "workflow.design_node_delete",
       input({{"workflow_id", text()}, {"node_id", text()}, {"designer_id", text()}}), open},
      {"workflow", "workflow.design_node_upsert",
       input({{"workflow_id", text()}, {"designer_id", text()}, {"label", text()}},
             {{"fanout", defaulted(boolean(), JsonValue(false))},
              {"metadata", optional_object},
              {"node_id", optional_text},
              {"op", optional_text},
              {"start", defaulted(boolean(), JsonValue(false))},
              {"terminal", defaulted(boolean(), JsonValue(false))}}),
       open},
      {"workflow", "workflow.design_redo", input({{"workflow_id", text()}, {"designer_id", text()}}), open},
      {"workflow", "workflow.design_undo", input({{"workflow_id", text()}, {"designer_id", text()}}), open},
      {"workflow", "workflow.message_orphans_repair", input({}, {{"inbox_id", optional_text}, {"limit", limit(100)}}),
       open},
      {"workflow", "workflow.operator_dashboard", input({}, {{"limit", limit(100)}}), open},
      {"workflow", "workflow.operator_inbox",
       input({}, {{"inbox_id", optional_text}, {"limit", limit(200)}, {"status", optional_text}}), open},
      {"workflow", "workflow.process_table",
       input({}, {{"conversation_id", optional_text},
                  {"limit", limit(100)},
                  {"status", optional_text},
                  {"workflow_id", optional_text}}),
       open},
      {"workflow", "workflow.process_timeline",
       input({{"run_id", text()}}, {{"after_seq", limit(0)}, {"limit", limit(200)}}), open},
      {"workflow", "workflow.run_cancel", input({{"run_id", text()}}), open},
      {"workflow", "workflow.run_checkpoint_get", input({{"run_id", text()}, {"step_seq", integer()}}), open},
      {"workflow", "workflow.run_events", input({{"run_id", text()}}, {{"after_seq", limit(0)}, {"limit", limit(200)}}),
       open},
      {"workflow", "workflow.run_evidence", input({{"run_id", text()}}), open},
      {"workflow", "workflow.run_lineage", input({{"run_id", text()}}, {{"limit", limit(200)}}), open},
      {"workflow", "workflow.run_replay", input({{"run_id", text()}, {"target_step_seq", integer()}}), open},
      {"workflow", "workflow.run_resume",
       input({{"run_id", text()},
              {"suspended_node_id", text()},
              {"suspended_token_id", text()},
              {"client_result", free_object()},
              {"workflow_id", text()},
              {"conversation_id", text()},
              {"turn_node_id", text()}},
             {{"user_id", optional_text}}),
       open},
      {"workflow", "workflow.run_resume_contract", input({{"run_id", text()}}), open},
      {"workflow", "workflow.run_status", input({{"run_id", text()}}), open},
      {"workflow", "workflow.run_steps", input({{"run_id", text()}}, {{"limit", limit(200)}}), open},
      {"workflow", "workflow.run_submit",
       input({{"workflow_id", text()}, {"conversation_id", text()}},
             {{"initial_state", optional_object},
              {"runtime_kind", defaulted(text(), JsonValue("sync"))},
              {"turn_node_id", optional_text},
              {"user_id", optional_text}}),
       open},
      {"workflow", "workflow.scheduler_timeline", input({}, {{"limit", limit(200)}, {"run_id", optional_text}}), open},
      {"workflow", "workflow.service_declare",
       input({{"service_id", text()}, {"service_kind", text()}, {"target_kind", text()}, {"target_ref", text()}},
             {{"autostart", defaulted(boolean(), JsonValue(false))},
              {"enabled", defaulted(boolean(), JsonValue(true))},
              {"heartbeat_ttl_ms", limit(60000)},
              {"restart_policy", optional_object},
              {"target_config", optional_object},
              {"trigger_specs", or_null({array_of(free_object())})}}),
       open},
      {"workflow", "workflow.service_disable", input({{"service_id", text()}}), open},
      {"workflow", "workflow.service_enable", input({{"service_id", text()}}), open},
      {"workflow", "workflow.service_events", input({{"service_id", text()}}, {{"limit", limit(500)}}), open},
      {"workflow", "workflow.service_get", input({{"service_id", text()}}), open},
      {"workflow", "workflow.service_heartbeat",
       input({{"service_id", text()}, {"instance_id", text()}}, {{"payload", optional_object}}), open},
      {"workflow", "workflow.service_list", input({}, {{"limit", limit(200)}}), open},
      {"workflow", "workflow.service_repair", input({{"service_id", text()}}), open},
      {"workflow", "workflow.service_trigger",
       input({{"service_id", text()}, {"trigger_type", text()}}, {{"payload", optional_object}}), open},
      {"workflow", "workflow.services_repair", input({}, {{"limit", limit(10000)}}), open},
      {"workflow", "workflow.tool_audit", input({}, {{"conversation_id", optional_text}, {"limit", limit(200)}}),
       open},
      {"workflow", "workflow.visibility_snapshot", input({}), open},
  };
}

JsonValue contract_value() {
  JsonObject surfaces;
  // The arrays are created before any row is handed out, because the loop below uses the result of
  // find() directly. A new surface has to be added to this list before a row can name it.
  for (std::string_view surface : {"conversation", "root", "workflow"}) surfaces.insert_or_assign(std::string(surface), JsonValue(JsonArray()));
  std::vector<Tool> all = tools();
  // One sort over all surfaces is enough: the rows are appended in this order, which leaves each
  // array sorted by name. The comparison goes by bytes, so "workflow.service_trigger" comes before
  // "workflow.services_repair", because '_' (0x5F) is less than 's' (0x73).
  std::sort(all.begin(), all.end(), [](const Tool& a, const Tool& b) { return a.name < b.name; });
  for (Tool& tool : all) {
    // Description and title are written as null instead of being left out, so each tool has the
    // same five keys. The schemas are moved out of the row and must not be read from `all`
    // afterwards.
    surfaces.find(tool.surface)->if_array()->push_back(object_of({{"description", JsonValue()},
                                                                  {"inputSchema", std::move(tool.input)},
                                                                  {"name", JsonValue(tool.name)},
                                                                  {"outputSchema", std::move(tool.output)},
                                                                  {"title", JsonValue()}}));
  }
  // The version is a literal and does not follow from the rows: changing a row leaves it as it is.
  return object_of({{"contract_version", JsonValue("1.0.0")}, {"surfaces", JsonValue(std::move(surfaces))}});
}

// The stored text read back: every object in byte order of its keys, as a
// JSON reader that keeps the text's order holds it.
const JsonValue& parsed_contract() {
  // The result is used without a test because the input is the text this file itself wrote. The
  // call builds the static text first; mcp_tool_contract_text() must never call back into this
  // function, as re-entering the initialization of a static is undefined behaviour.
  static const JsonValue parsed = *parse_json(mcp_tool_contract_text());
  return parsed;
}

}  // namespace

// The first call builds the whole table and its text; later calls only return the stored string,
// so the reference stays valid until the program ends. C++ makes this initialization thread-safe.
const std::string& mcp_tool_contract_text() {
  static const std::string text = sorted_indented_json(contract_value()) + "\n";
  return text;
}

// Finds the surface by its exact name. An unknown name gives the text null, which is itself valid
// JSON, so the result can be placed in a larger document either way.
const std::string& mcp_surface_tools_json(std::string_view surface) {
  // Static because the function returns a reference; a plain local string would be gone on return.
  static const std::string kNull = "null";
  // The first call serializes all surfaces, whichever one was asked for; later calls only compare
  // names.
  static const std::vector<std::pair<std::string, std::string>> surfaces = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const JsonMember& member : *parsed_contract().if_object()->find("surfaces")->if_object()) {
      // Keys come out sorted, as in the stored text: the "k" argument of kg_k_hop appears as
      // {"default":1,"type":"integer"}, although defaulted() adds "default" after "type".
      out.emplace_back(member.key, compact_json(member.value));
    }
    return out;
  }();
  for (const auto& [name, tools] : surfaces) {
    if (name == surface) return tools;
  }
  return kNull;
}

}  // namespace marnivole
