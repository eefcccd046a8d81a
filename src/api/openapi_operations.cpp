/*
 * Holds the constant tables that describe the API's operations for the OpenAPI document, with a
 * lookup by name for their query parameters. A row of kOpenapiOperations does not hold its
 * parameters but the name of a set, such as "poll"; openapi_query_parameters turns that name into
 * a span over one of the arrays at the top. Operations with equal parameters can thus share one
 * set. The data is constant and has static storage, so the spans handed out stay valid for the
 * whole run of the program.
 */
#include "api/openapi_operations.h"

namespace marnivole {

namespace {

using T = OpenapiParameterType;

// Defaults are JSON text, so "200" here is the number 200, not a string. Seven rows name this set,
// among them the resources, budget and dead-letter views, whose handler takes its own default from
// kOperationalDefaultLimit: the two have to be changed together, or the document and the answers
// disagree.
constexpr OpenapiQueryParameter kLimit200[] = {{"limit", T::kInteger, "200"}};
// Named by the service events row alone. It stands apart from kLimit200 because the default
// belongs to the set, so a row with another default needs another set.
constexpr OpenapiQueryParameter kLimit500[] = {{"limit", T::kInteger, "500"}};
// Named by the repair of services, a POST row without a body schema: its limit travels in the
// query string, not in a body.
constexpr OpenapiQueryParameter kLimit10000[] = {{"limit", T::kInteger, "10000"}};
// Both event stream rows, under /api/runs and under /api/workflow/runs, name this set. It has no
// limit, unlike kPoll, so the contract offers a streaming client no way to cap the number of
// events.
constexpr OpenapiQueryParameter kEvents[] = {{"after_seq", T::kInteger, "0"}};
// Shares after_seq and its default 0 with kEvents, and adds the limit that makes a poll a bounded
// read.
constexpr OpenapiQueryParameter kPoll[] = {{"after_seq", T::kInteger, "0"}, {"limit", T::kInteger, "500"}};
// An empty default_json publishes no default, which is not the same as a default of 0:
// target_step_seq may be left out, and the contract then names no step in its place.
constexpr OpenapiQueryParameter kReplay[] = {{"target_step_seq", T::kInteger, ""}};
// q is the one parameter in these sets marked required; the other entries leave out the fourth
// member, which then falls back to false. The empty third member of q means no default, not an
// empty string, whose JSON text would be a pair of quotes.
constexpr OpenapiQueryParameter kSearch[] = {{"q", T::kString, "", true}, {"limit", T::kInteger, "10"}};
// The inner quotes of the mode default are part of the value: as JSON text the string has to carry
// them, and a bare reify would not parse as JSON. Five rows name this set, two with JSON answers
// and three with HTML pages, told apart by the row's html flag.
constexpr OpenapiQueryParameter kGraph[] = {
    {"doc_id", T::kString, ""}, {"mode", T::kString, "\"reify\""}, {"insertion_method", T::kString, ""}};
// The first three entries repeat kGraph, since a row can name one set only. A change to a shared
// parameter has to be made in both arrays.
constexpr OpenapiQueryParameter kBundle[] = {{"doc_id", T::kString, ""},
                                             {"mode", T::kString, "\"reify\""},
                                             {"insertion_method", T::kString, ""},
                                             {"graph_type", T::kString, ""}};
// lane_progress_view reads run_id and conversation_id under these names. Both are optional, and
// with neither of them its list is empty. Renaming an entry here alone would publish a parameter
// that the handler does not read.
constexpr OpenapiQueryParameter kLane[] = {
    {"limit", T::kInteger, "200"}, {"run_id", T::kString, ""}, {"conversation_id", T::kString, ""}};
// The timeline reads limit and run_id but no conversation_id, hence a set of its own beside kLane.
constexpr OpenapiQueryParameter kTimeline[] = {{"limit", T::kInteger, "200"}, {"run_id", T::kString, ""}};
// Belongs to a POST row without a body schema as well. inbox_id has no default, so a request that
// leaves it out names no inbox at all.
constexpr OpenapiQueryParameter kOrphans[] = {{"inbox_id", T::kString, ""}, {"limit", T::kInteger, "100"}};
// Both are optional and without a default, so a plain GET of the login path already fits the
// contract.
constexpr OpenapiQueryParameter kLogin[] = {{"redirect_uri", T::kString, ""}, {"provider", T::kString, ""}};
// These are the parameters of an OAuth 2.0 authorization response. A successful one carries code
// and a refused one carries error, possibly with error_description, so neither code nor error can
// be marked required.
constexpr OpenapiQueryParameter kCallback[] = {
    {"state", T::kString, ""}, {"code", T::kString, ""}, {"error", T::kString, ""}, {"error_description", T::kString, ""}};

// Ties the name used in an operation's query member to one of the arrays above. Those arrays
// differ in length and therefore in type; the span hides the length, so that they fit into one
// table.
struct ParameterSet {
  // Has to equal the text in the rows exactly: the lookup compares whole strings, case included.
  std::string_view name;
  // Does not own the parameters. It may point only at data with static storage, because the lookup
  // hands it out and callers keep using it after the call.
  std::span<const OpenapiQueryParameter> parameters;
};

}  // namespace

// clang-format off
const std::array<OpenapiOperation, 84> kOpenapiOperations = {{
    {"DELETE", "/admin/doc/{doc_id}", "admin_delete_doc", "", "", "", false, ""},
    {"DELETE", "/api/workflow/design/{workflow_id}/edges/{edge_id}", "delete_workflow_design_edge", "runtime", "", "DesignActorIn", false, ""},
    {"DELETE", "/api/workflow/design/{workflow_id}/nodes/{node_id}", "delete_workflow_design_node", "runtime", "", "DesignActorIn", false, ""},
    {"GET", "/api/auth/callback", "auth_callback", "auth", "callback", "", false, ""},
    {"GET", "/api/auth/login", "auth_login", "auth", "login", "", false, ""},
    {"GET", "/api/auth/me", "auth_me", "auth", "", "", false, ""},
    {"GET", "/api/conversations", "list_conversations", "chat", "", "", false, ""},
    {"GET", "/api/conversations/{conversation_id}", "get_conversation", "chat", "", "", false, ""},
    {"GET", "/api/conversations/{conversation_id}/snapshots/latest", "get_latest_snapshot", "chat", "", "", false, ""},
    {"GET", "/api/conversations/{conversation_id}/turns", "list_turns", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}", "get_run", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}/checkpoints", "list_run_checkpoints", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}/checkpoints/{step_seq}", "get_run_checkpoint", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}/events", "stream_run_events", "chat", "events", "", false, ""},
    {"GET", "/api/runs/{run_id}/events/poll", "poll_run_events", "chat", "poll", "", false, ""},
    {"GET", "/api/runs/{run_id}/evidence", "get_run_evidence", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}/replay", "replay_run", "chat", "replay", "", false, ""},
    {"GET", "/api/runs/{run_id}/resume-contract", "get_run_resume_contract", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}/steps", "list_run_steps", "chat", "", "", false, ""},
    {"GET", "/api/search_index_hybrid", "search_index_hybrid", "", "search", "", false, ""},
    {"GET", "/api/syscall/v1", "list_syscalls", "syscall", "", "", false, ""},
    {"GET", "/api/syscall/v1/audit", "list_syscall_audit", "syscall", "limit200", "", false, ""},
    {"GET", "/api/viz/cytoscape.json", "viz_cytoscape_json", "", "graph", "", false, ""},
    {"GET", "/api/viz/d3.json", "viz_d3_json", "", "graph", "", false, ""},
    {"GET", "/api/workflow/budget", "workflow_budget", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/budget/history", "workflow_budget_history", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/capabilities", "workflow_capabilities", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/catalog/ops", "workflow_catalog_ops", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/dead-letters", "workflow_dead_letters", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/design/{workflow_id}/graph", "get_workflow_design_graph", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/design/{workflow_id}/history", "get_workflow_design_history", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/lane/progress", "workflow_lane_progress", "runtime", "lane", "", false, ""},
    {"GET", "/api/workflow/operator/dashboard", "workflow_operator_dashboard", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/resources", "workflow_resources", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}", "get_workflow_run", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/checkpoints", "list_workflow_run_checkpoints", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/checkpoints/{step_seq}", "get_workflow_run_checkpoint", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/events", "stream_workflow_run_events", "runtime", "events", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/lineage", "get_workflow_run_lineage", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/replay", "replay_workflow_run", "runtime", "replay", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/resume-contract", "get_workflow_run_resume_contract", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/steps", "list_workflow_run_steps", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/scheduler/timeline", "workflow_scheduler_timeline", "runtime", "timeline", "", false, ""},
    {"GET", "/api/workflow/services", "list_workflow_services", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/services/{service_id}", "get_workflow_service", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/services/{service_id}/events", "list_workflow_service_events", "runtime", "limit500", "", false, ""},
    {"GET", "/api/workflow/tools/audit", "workflow_tools_audit", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/visibility", "workflow_visibility", "runtime", "", "", false, ""},
    {"GET", "/designer/capabilities", "designer_capabilities", "", "", "", false, ""},
    {"GET", "/health", "health", "", "", "", false, ""},
    {"GET", "/viz/cytoscape", "viz_cytoscape", "", "graph", "", true, ""},
    {"GET", "/viz/d3", "viz_d3", "", "graph", "", true, ""},
    {"GET", "/viz/d3.bundle", "viz_d3_bundle", "", "bundle", "", true, ""},
    {"GET", "/viz/go", "viz_go", "", "graph", "", true, ""},
    {"POST", "/api/add_index_entries", "add_index_entries", "", "", "AddIndexEntriesInput", false, ""},
    {"POST", "/api/auth/logout", "auth_logout", "auth", "", "", false, ""},
    {"POST", "/api/conversations", "create_conversation", "chat", "", "CreateConversationIn", false, ""},
    {"POST", "/api/conversations/{conversation_id}/turns:answer", "submit_answer", "chat", "", "SubmitAnswerIn", false, ""},
    {"POST", "/api/document", "upsert_document", "", "", "DocumentUpsert", false, ""},
    {"POST", "/api/document.upsert_tree", "upsert_document_tree", "", "", "DocumentGraphUpsert", false, ""},
    {"POST", "/api/document.validate_graph", "validate_document_graph", "", "", "DocumentGraphProposal", false,
     "Checks a proposed document graph: every node and edge is validated and the errors are reported by key; nothing is stored."},
    {"POST", "/api/graph/upsert", "graph_upsert", "", "", "GraphUpsertLLMIn", false, ""},
    {"POST", "/api/runs/{run_id}/cancel", "cancel_run", "chat", "", "", false, ""},
    {"POST", "/api/runs/{run_id}/resume", "resume_run", "chat", "", "ResumeRunIn", false, ""},
    {"POST", "/api/syscall/v1/{op}", "call_syscall", "syscall", "", "SyscallRequest", false, ""},
    {"POST", "/api/workflow/capabilities/approve", "approve_workflow_capabilities", "runtime", "", "CapabilityApproveIn", false, ""},
    {"POST", "/api/workflow/capabilities/revoke", "revoke_workflow_capability", "runtime", "", "CapabilityRevokeIn", false, ""},
    {"POST", "/api/workflow/dead-letters/{run_id}/replay", "replay_workflow_dead_letter", "runtime", "", "", false, ""},
    {"POST", "/api/workflow/design/{workflow_id}/edges", "upsert_workflow_design_edge", "runtime", "", "UpsertWorkflowEdgeIn", false, ""},
    {"POST", "/api/workflow/design/{workflow_id}/nodes", "upsert_workflow_design_node", "runtime", "", "UpsertWorkflowNodeIn", false, ""},
    {"POST", "/api/workflow/design/{workflow_id}/redo", "redo_workflow_design", "runtime", "", "DesignActorIn", false, ""},
    {"POST", "/api/workflow/design/{workflow_id}/undo", "undo_workflow_design", "runtime", "", "DesignActorIn", false, ""},
    {"POST", "/api/workflow/messages/repair-orphans", "repair_workflow_orphans", "runtime", "orphans", "", false, ""},
    {"POST", "/api/workflow/runs", "submit_workflow_run", "runtime", "", "SubmitWorkflowRunIn", false,
     "Admits a run of a ready workflow design: the run is queued with its frozen graph plan and picked up by a worker."},
    {"POST", "/api/workflow/runs/{run_id}/cancel", "cancel_workflow_run", "runtime", "", "", false, ""},
    {"POST", "/api/workflow/runs/{run_id}/resume", "resume_workflow_run", "runtime", "", "ResumeRunIn", false, ""},
    {"POST", "/api/workflow/services", "declare_workflow_service", "runtime", "", "ServiceDeclareIn", false, ""},
    {"POST", "/api/workflow/services/repair", "repair_workflow_services", "runtime", "limit10000", "", false, ""},
    {"POST", "/api/workflow/services/{service_id}/disable", "disable_workflow_service", "runtime", "", "", false, ""},
    {"POST", "/api/workflow/services/{service_id}/enable", "enable_workflow_service", "runtime", "", "", false, ""},
    {"POST", "/api/workflow/services/{service_id}/heartbeat", "heartbeat_workflow_service", "runtime", "", "ServiceHeartbeatIn", false, ""},
    {"POST", "/api/workflow/services/{service_id}/repair", "repair_workflow_service", "runtime", "", "", false, ""},
    {"POST", "/api/workflow/services/{service_id}/trigger", "trigger_workflow_service", "runtime", "", "ServiceTriggerIn", false, ""},
    {"POST", "/auth/dev-token", "dev_token", "", "", "", false, ""},
}};
// clang-format on

std::span<const OpenapiQueryParameter> openapi_query_parameters(std::string_view set) {
  // A new set needs an array above, an entry here and its name in the rows that use it. For
  // example, the row of /api/runs/{run_id}/events/poll holds "poll", which leads to kPoll and its
  // two parameters. The table is static, so it is not built again on each call.
  static const ParameterSet kSets[] = {
      {"limit200", kLimit200}, {"limit500", kLimit500}, {"limit10000", kLimit10000},
      {"events", kEvents},     {"poll", kPoll},         {"replay", kReplay},
      {"search", kSearch},     {"graph", kGraph},       {"bundle", kBundle},
      {"lane", kLane},         {"timeline", kTimeline}, {"orphans", kOrphans},
      {"login", kLogin},       {"callback", kCallback},
  };
  // Names have to be unique: the search runs from the front and stops at the first match, so a
  // second entry of the same name would not be reached. With fourteen entries a linear search is
  // enough.
  for (const ParameterSet& entry : kSets) {
    if (entry.name == set) return entry.parameters;
  }
  // Reached for the empty name of a row without query parameters, such as /health, and also for a
  // name the table lacks. The caller cannot tell the two apart: a misspelt set name yields an
  // operation without parameters, not an error.
  return {};
}

}  // namespace marnivole
