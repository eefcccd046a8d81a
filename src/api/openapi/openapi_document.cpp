/*
 * Renders the API contract as text from two sources: the rows of route_table() and the schema
 * literal kSchemas. Each published row passes through operation_object, which takes its parameters
 * from parameters_of and names its body schema through schema_ref. build_document files the
 * results by path and method, adds the parsed schemas and writes the whole tree as sorted,
 * indented JSON. The first call of frozen_openapi_document runs this chain and keeps the text;
 * later calls return the same string. The two sources meet in a row's body schema name, which has
 * to be a key of kSchemas.
 */
#include "api/openapi/openapi_document.h"

#include <utility>

#include "api/routes/route_table.h"
#include "json/indented_json.h"
#include "json/json_builders.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

// The component schemas. Bodies that the services read are described
// field by field; those of operations that answer 501 are open objects.
constexpr std::string_view kSchemas = R"json({
  "AddIndexEntriesInput": {"title": "AddIndexEntriesInput", "type": "object", "additionalProperties": true},
  "CapabilityApproveIn": {"title": "CapabilityApproveIn", "type": "object", "additionalProperties": false,
    "properties": {
      "action": {"title": "Action", "type": "string"},
      "capabilities": {"title": "Capabilities", "type": "array", "items": {"type": "string"}},
      "subject": {"title": "Subject", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null}},
    "required": ["action", "capabilities"]},
  "CapabilityRevokeIn": {"title": "CapabilityRevokeIn", "type": "object", "additionalProperties": false,
    "properties": {
      "capability": {"title": "Capability", "type": "string"},
      "subject": {"title": "Subject", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null}},
    "required": ["capability"]},
  "CreateConversationIn": {"title": "CreateConversationIn", "type": "object", "additionalProperties": true},
  "DesignActorIn": {"title": "DesignActorIn", "type": "object",
    "properties": {"designer_id": {"title": "Designer Id", "type": "string", "minLength": 1}},
    "required": ["designer_id"]},
  "DocumentGraphProposal": {"title": "DocumentGraphProposal", "type": "object",
    "properties": {
      "doc_id": {"title": "Doc Id", "type": "string"},
      "insertion_method": {"title": "Insertion Method", "type": "string", "default": "document_parser_v1"},
      "nodes": {"title": "Nodes", "type": "array", "items": {"type": "object", "additionalProperties": true}},
      "edges": {"title": "Edges", "type": "array", "items": {"type": "object", "additionalProperties": true},
                "default": []}},
    "required": ["doc_id", "nodes"]},
  "DocumentGraphUpsert": {"title": "DocumentGraphUpsert", "type": "object", "additionalProperties": true},
  "DocumentGraphUpsertOut": {"title": "DocumentGraphUpsertOut", "type": "object", "additionalProperties": true},
  "DocumentGraphUpsertResult": {"title": "DocumentGraphUpsertResult", "type": "object", "additionalProperties": true},
  "DocumentGraphValidationResult": {"title": "DocumentGraphValidationResult", "type": "object",
    "properties": {
      "ok": {"title": "Ok", "type": "boolean"},
      "node_errors": {"title": "Node Errors", "type": "object", "additionalProperties": {"type": "string"}},
      "edge_errors": {"title": "Edge Errors", "type": "object", "additionalProperties": {"type": "string"}}},
    "required": ["ok", "node_errors", "edge_errors"]},
  "DocumentUpsert": {"title": "DocumentUpsert", "type": "object", "additionalProperties": true},
  "Edge": {"title": "Edge", "type": "object", "additionalProperties": true},
  "GraphUpsertLLMIn": {"title": "GraphUpsertLLMIn", "type": "object", "additionalProperties": true},
  "Grounding": {"title": "Grounding", "type": "object", "additionalProperties": true},
  "HTTPValidationError": {"title": "HTTPValidationError", "type": "object",
    "properties": {"detail": {"title": "Detail", "type": "array",
                              "items": {"$ref": "#/components/schemas/ValidationError"}}}},
  "IndexingItem": {"title": "IndexingItem", "type": "object", "additionalProperties": true},
  "LegacyLocator": {"title": "LegacyLocator", "type": "object", "additionalProperties": true},
  "MentionVerification": {"title": "MentionVerification", "type": "object", "additionalProperties": true},
  "MultimodalSpan": {"title": "MultimodalSpan", "type": "object", "additionalProperties": true},
  "Node": {"title": "Node", "type": "object", "additionalProperties": true},
  "ResumeRunIn": {"title": "ResumeRunIn", "type": "object", "additionalProperties": false,
    "properties": {
      "suspended_node_id": {"title": "Suspended Node Id", "type": "string"},
      "suspended_token_id": {"title": "Suspended Token Id", "type": "string"},
      "client_result": {"title": "Client Result", "default": null},
      "workflow_id": {"title": "Workflow Id", "type": "string"},
      "conversation_id": {"title": "Conversation Id", "type": "string"},
      "turn_node_id": {"title": "Turn Node Id", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null}},
    "required": ["suspended_node_id", "suspended_token_id", "workflow_id", "conversation_id"]},
  "ServiceDeclareIn": {"title": "ServiceDeclareIn", "type": "object",
    "properties": {
      "service_id": {"title": "Service Id", "type": "string"},
      "service_kind": {"title": "Service Kind", "type": "string", "default": "daemon"},
      "target_kind": {"title": "Target Kind", "type": "string", "default": "workflow"},
      "target_ref": {"title": "Target Ref", "type": "string"},
      "target_config": {"title": "Target Config", "type": "object", "additionalProperties": true, "default": {}},
      "enabled": {"title": "Enabled", "type": "boolean", "default": true},
      "autostart": {"title": "Autostart", "type": "boolean", "default": false},
      "restart_policy": {"title": "Restart Policy", "type": "object", "additionalProperties": true, "default": {}},
      "heartbeat_ttl_ms": {"title": "Heartbeat Ttl Ms", "type": "integer", "default": 60000},
      "trigger_specs": {"title": "Trigger Specs", "type": "array", "items": {}, "default": []}},
    "required": ["service_id", "target_ref"]},
  "ServiceHeartbeatIn": {"title": "ServiceHeartbeatIn", "type": "object",
    "properties": {
      "instance_id": {"title": "Instance Id", "type": "string"},
      "payload": {"title": "Payload", "type": "object", "additionalProperties": true, "default": {}}},
    "required": ["instance_id"]},
  "ServiceTriggerIn": {"title": "ServiceTriggerIn", "type": "object",
    "properties": {
      "trigger_type": {"title": "Trigger Type", "type": "string"},
      "payload": {"title": "Payload", "type": "object", "additionalProperties": true, "default": {}}},
    "required": ["trigger_type"]},
  "ServiceTriggerSpecIn": {"title": "ServiceTriggerSpecIn", "type": "object", "additionalProperties": true},
  "Span": {"title": "Span", "type": "object", "additionalProperties": true},
  "SpatialRegionLocator": {"title": "SpatialRegionLocator", "type": "object", "additionalProperties": true},
  "SubmitAnswerIn": {"title": "SubmitAnswerIn", "type": "object", "additionalProperties": true},
  "SubmitWorkflowRunIn": {"title": "SubmitWorkflowRunIn", "type": "object", "additionalProperties": false,
    "properties": {
      "run_id": {"title": "Run Id", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
      "workflow_id": {"title": "Workflow Id", "type": "string"},
      "conversation_id": {"title": "Conversation Id", "type": "string"},
      "turn_node_id": {"title": "Turn Node Id", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
      "user_id": {"title": "User Id", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
      "initial_state": {"title": "Initial State", "type": "object", "additionalProperties": true, "default": {}},
      "priority_class": {"title": "Priority Class", "type": "string", "default": "foreground"},
      "token_budget": {"title": "Token Budget", "anyOf": [{"type": "integer"}, {"type": "null"}], "default": null},
      "time_budget_ms": {"title": "Time Budget Ms", "anyOf": [{"type": "integer"}, {"type": "null"}],
                         "default": null},
      "runtime_kind": {"title": "Runtime Kind", "type": "string", "default": "sync"},
      "join_node_ids": {"title": "Join Node Ids", "type": "array", "items": {"type": "string"}, "default": []},
      "start_join_mask": {"title": "Start Join Mask", "type": "integer", "default": 0},
      "runtime_routes": {"title": "Runtime Routes", "type": "array",
                         "items": {"type": "object", "additionalProperties": true}, "default": []},
      "start_node_id": {"title": "Start Node Id", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
      "node_ops": {"title": "Node Ops", "type": "object", "additionalProperties": {"type": "string"}, "default": {}}},
    "required": ["workflow_id", "conversation_id"]},
  "SyscallRequest": {"title": "SyscallRequest", "type": "object",
    "properties": {
      "version": {"title": "Version", "type": "string", "default": ""},
      "op": {"title": "Op", "type": "string", "default": ""},
      "args": {"title": "Args", "type": "object", "additionalProperties": true, "default": {}}}},
  "TemporalIntervalLocator": {"title": "TemporalIntervalLocator", "type": "object", "additionalProperties": true},
  "TextRangeLocator": {"title": "TextRangeLocator", "type": "object", "additionalProperties": true},
  "UpsertWorkflowEdgeIn": {"title": "UpsertWorkflowEdgeIn", "type": "object",
    "properties": {
      "designer_id": {"title": "Designer Id", "type": "string", "minLength": 1},
      "src": {"title": "Src", "type": "string"},
      "dst": {"title": "Dst", "type": "string"},
      "edge_id": {"title": "Edge Id", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
      "relation": {"title": "Relation", "type": "string", "default": "wf_next"},
      "predicate": {"title": "Predicate", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
      "priority": {"title": "Priority", "type": "integer", "default": 100},
      "is_default": {"title": "Is Default", "type": "boolean", "default": false},
      "multiplicity": {"title": "Multiplicity", "type": "string", "default": "one"},
      "metadata": {"title": "Metadata", "type": "object", "additionalProperties": true, "default": {}}},
    "required": ["designer_id", "src", "dst"]},
  "UpsertWorkflowNodeIn": {"title": "UpsertWorkflowNodeIn", "type": "object",
    "properties": {
      "designer_id": {"title": "Designer Id", "type": "string", "minLength": 1},
      "label": {"title": "Label", "type": "string"},
      "node_id": {"title": "Node Id", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
      "op": {"title": "Op", "anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
      "start": {"title": "Start", "type": "boolean", "default": false},
      "terminal": {"title": "Terminal", "type": "boolean", "default": false},
      "fanout": {"title": "Fanout", "type": "boolean", "default": false},
      "metadata": {"title": "Metadata", "type": "object", "additionalProperties": true, "default": {}}},
    "required": ["designer_id", "label"]},
  "ValidationError": {"title": "ValidationError", "type": "object",
    "properties": {
      "loc": {"title": "Location", "type": "array", "items": {"anyOf": [{"type": "string"}, {"type": "integer"}]}},
      "msg": {"title": "Message", "type": "string"},
      "type": {"title": "Error Type", "type": "string"}},
    "required": ["loc", "msg", "type"]},
  "VideoRegionTrackLocator": {"title": "VideoRegionTrackLocator", "type": "object", "additionalProperties": true}
})json";

// "run_id" → "Run Id".
std::string title_of(std::string_view snake) {
  // The start flag stays set until a character other than an underscore arrives, so a word gets at
  // most one capital. Two underscores in a row give two spaces, and an empty name gives an empty
  // title.
  std::string title;
  bool start = true;
  for (char c : snake) {
    if (c == '_') {
      title += ' ';
      start = true;
    } else {
      // Only a lower-case ASCII letter at a word start changes. A digit or a capital there is
      // copied as it is and still ends the word start, so "2nd_id" becomes "2nd Id", not "2Nd Id".
      title += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      start = false;
    }
  }
  return title;
}

// Points into the "components"/"schemas" object that build_document fills from kSchemas. The name
// is not checked here: one that is no key of kSchemas still gives a well-formed document, but with
// a reference that leads nowhere.
JsonValue schema_ref(std::string_view name) {
  return object_of({{"$ref", JsonValue("#/components/schemas/" + std::string(name))}});
}

// Lists the path parameters in template order, then the query parameters. The result is an array
// even when there are none, and operation_object relies on that when it tests for emptiness.
JsonValue parameters_of(const RouteRow& operation) {
  JsonArray parameters;
  // Path parameters, as named in the template.
  for (std::size_t open = operation.path.find('{'); open != std::string_view::npos;
       open = operation.path.find('{', open + 1)) {
    // The length leaves out both braces. In "/api/runs/{run_id}" the open brace is at 10 and the
    // closing one at 17, so 17 - 10 - 1 = 6 characters from position 11 give "run_id". Each open
    // brace needs its closing one; otherwise the name would run to the end of the path.
    const std::string_view name = operation.path.substr(open + 1, operation.path.find('}', open) - open - 1);
    // OpenAPI demands "required": true for a parameter in the path. The template carries no type,
    // so each of these is described as a string.
    parameters.push_back(object_of({{"in", JsonValue("path")},
                                    {"name", JsonValue(name)},
                                    {"required", JsonValue(true)},
                                    {"schema", object_of({{"title", JsonValue(title_of(name))},
                                                          {"type", JsonValue("string")}})}}));
  }
  for (const OpenapiQueryParameter& query : openapi_query_parameters(operation.query)) {
    // Anything but kInteger is described as a string, so a further parameter type needs its own
    // case here to show up in the contract.
    const JsonValue type(query.type == OpenapiParameterType::kInteger ? "integer" : "string");
    JsonObject schema;
    schema.insert_or_assign("title", JsonValue(title_of(query.name)));
    // A plain type fits when a value is sure to exist, either sent by the client or filled in from
    // the default.
    if (query.required || !query.default_json.empty()) {
      schema.insert_or_assign("type", type);
    } else {
      // An optional parameter without a default may end up with no value, so its schema also
      // admits null. An optional integer gives anyOf of "integer" and "null", the same form
      // kSchemas uses for its nullable fields.
      schema.insert_or_assign("anyOf", JsonValue(JsonArray{object_of({{"type", type}}), object_of({{"type", JsonValue("null")}})}));
    }
    // The default is kept as JSON text and parsed, so that 50 is written as a number and a string
    // default must bring its own quotes. The text has to be valid JSON, because the parse result
    // is dereferenced directly. An empty text means no default, which differs from the text null.
    if (!query.default_json.empty()) schema.insert_or_assign("default", *parse_json(query.default_json));
    parameters.push_back(object_of({{"in", JsonValue("query")},
                                    {"name", JsonValue(query.name)},
                                    {"required", JsonValue(query.required)},
                                    {"schema", JsonValue(std::move(schema))}}));
  }
  return JsonValue(std::move(parameters));
}

// Describes one table row as an OpenAPI operation. Tags, description, parameters and request body
// are left out when the row has none, not written as empty values, so their mere presence carries
// meaning. The insertion order here has no effect on the text, since keys are sorted when it is
// written.
JsonValue operation_object(const RouteRow& operation) {
  JsonObject object;
  object.insert_or_assign("operationId", JsonValue(openapi_operation_id(operation.name, operation.path, operation.method)));
  object.insert_or_assign("summary", JsonValue(openapi_summary(operation.name)));
  // OpenAPI takes a list of tags; a row has at most one, so the list holds a single item.
  if (!operation.tag.empty()) object.insert_or_assign("tags", JsonValue(JsonArray{JsonValue(operation.tag)}));
  if (!operation.description.empty()) object.insert_or_assign("description", JsonValue(operation.description));
  JsonValue parameters = parameters_of(operation);
  // Taken before the array is moved into the object on the next line, because the 422 decision
  // further down needs the answer again.
  const bool has_parameters = !parameters.if_array()->empty();
  if (has_parameters) object.insert_or_assign("parameters", std::move(parameters));
  // An empty schema name means the operation takes no body. Where there is one, it is always
  // marked as required and as JSON.
  if (!operation.body_schema.empty()) {
    object.insert_or_assign(
        "requestBody",
        object_of({{"content", object_of({{"application/json", object_of({{"schema", schema_ref(operation.body_schema)}})}})},
                   {"required", JsonValue(true)}}));
  }
  // A page is described as a string. For the others the empty object is a schema that accepts any
  // JSON value; it must be an explicit JsonObject, as a default JsonValue would not be an object.
  const JsonValue ok_schema = operation.html ? object_of({{"type", JsonValue("string")}}) : JsonValue(JsonObject());
  JsonObject responses;
  responses.insert_or_assign(
      "200", object_of({{"content", object_of({{operation.html ? "text/html" : "application/json",
                                                object_of({{"schema", ok_schema}})}})},
                        {"description", JsonValue("Successful Response")}}));
  // Validation can fail only where there is input to validate. A path parameter is enough:
  // "/api/runs/{run_id}" documents 422 without a query or a body, while "/health" with neither
  // documents 200 alone.
  if (has_parameters || !operation.body_schema.empty()) {
    responses.insert_or_assign(
        "422", object_of({{"content", object_of({{"application/json",
                                                  object_of({{"schema", schema_ref("HTTPValidationError")}})}})},
                          {"description", JsonValue("Validation Error")}}));
  }
  object.insert_or_assign("responses", JsonValue(std::move(responses)));
  return JsonValue(std::move(object));
}

// Assembles the tree and turns it into text. It reads the whole route table on each call, so
// frozen_openapi_document is the one place that calls it and keeps the result.
std::string build_document() {
  JsonObject paths;
  for (const RouteRow& operation : route_table()) {
    // Rows of any other surface stay out of the contract. A new route therefore appears in the
    // document only when its row is marked kPublished.
    if (operation.surface != RouteSurface::kPublished) continue;
    // OpenAPI spells the method keys of a path item in lower case, while the table holds them in
    // capitals.
    std::string method = ascii_lowercase(operation.method);
    // Rows that share a path must land in one object, keyed by method. The first row of a path
    // finds a fresh null here and turns it into an object; a later one finds that object and adds
    // its method beside the others. This is why there can be fewer paths than operations.
    JsonValue& path = paths[operation.path];
    if (path.is_null()) path = JsonValue(JsonObject());
    path.if_object()->insert_or_assign(std::move(method), operation_object(operation));
  }
  JsonObject document;
  // The version of the OpenAPI format, not of this API, which is in "info" below. The schemas
  // depend on 3.1: the "null" type they use does not exist in 3.0.
  document.insert_or_assign("openapi", JsonValue("3.1.0"));
  document.insert_or_assign("info", object_of({{"title", JsonValue("Brindlewick + MCP + Admin")},
                                               {"version", JsonValue("0.1.0")}}));
  document.insert_or_assign("paths", JsonValue(std::move(paths)));
  // The literal is parsed at run time, so a slip in its JSON is not caught by the compiler and
  // would surface when the document is first built. The result is dereferenced directly, hence
  // kSchemas must stay valid JSON.
  document.insert_or_assign("components", object_of({{"schemas", *parse_json(kSchemas)}}));
  // Sorting happens here, for every level at once, so neither the row order of the table nor the
  // insertion order above shows in the key order.
  std::string text = sorted_indented_json(JsonValue(std::move(document)));
  // The writer ends without a newline; the published text has exactly one.
  text += '\n';
  return text;
}

}  // namespace

// No separator is added between name and path: the path's leading "/" turns into it. For
// "get_run", "/api/runs/{run_id}" and "GET", the slashes and braces each become "_", which gives
// "get_run_api_runs__run_id__get". The double underscores come from "/{" and from "}" followed by
// the separator before the method.
std::string openapi_operation_id(std::string_view name, std::string_view path, std::string_view method) {
  std::string id(name);
  for (char c : path) {
    // Works byte by byte on explicit ASCII ranges, so the locale has no influence, and a
    // multi-byte UTF-8 character yields one underscore per byte. Different paths can map to the
    // same id, as "/a.b" and "/a-b" do; the name has to keep them apart.
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id += word ? c : '_';
  }
  id += '_';
  id += ascii_lowercase(method);
  return id;
}

// Shares title_of with the parameter titles, so a change to the capitalising rule alters both in
// the published text.
std::string openapi_summary(std::string_view name) { return title_of(name); }

// The route table is read during the first call only. The returned reference stays valid until
// static objects are destroyed at exit. Should the build throw, the static remains unset and the
// next call tries again.
const std::string& frozen_openapi_document() {
  static const std::string document = build_document();
  return document;
}

}  // namespace marnivole
