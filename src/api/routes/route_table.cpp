/*
 * Keeps the server's routes in one constant table and reads matched requests back through it. A
 * row ties a method and path template to a handler, for many rows to a RouteFamilies member, and
 * names its query parameter set by a string that openapi_query_parameters resolves. A RouteMatch
 * holds the row and the offsets of the captures, not the path itself, so its methods need the same
 * path that was matched. Nothing here changes after initialization, so concurrent reads need no
 * lock.
 */
#include "api/routes/route_table.h"

#include <string>
#include <vector>

#include "api/routes/percent_escapes.h"

namespace marnivole {

namespace {

using T = OpenapiParameterType;
using H = RouteHandler;
// Rows with this surface carry an operation name; the rows of the other two surfaces leave the
// name, tag, parameter set, body and description columns empty.
constexpr RouteSurface kPublished = RouteSurface::kPublished;
// The surface does not tell who answers: the two /internal/runtime rows are kFrame and still call
// a RouteFamilies member, while the other kFrame rows name none.
constexpr RouteSurface kFrame = RouteSurface::kFrame;
// A single row uses this surface, the events poll under /api/workflow/runs. Its sibling under
// /api/runs is kPublished and names the "poll" set, and both reach RouteFamilies::run.
constexpr RouteSurface kCall = RouteSurface::kCall;

// The parameter sets live at namespace scope because the lookup below hands out spans into them;
// an array local to a function would leave those spans dangling.
constexpr OpenapiQueryParameter kLimit200[] = {{"limit", T::kInteger, "200"}};
constexpr OpenapiQueryParameter kLimit500[] = {{"limit", T::kInteger, "500"}};
// Used by the POST that repairs all services. The POST for one service names no set, so the limit
// belongs to the bulk form only.
constexpr OpenapiQueryParameter kLimit10000[] = {{"limit", T::kInteger, "10000"}};
// Shared by the two event streams. The poll set below starts from the same after_seq and adds a
// limit on top.
constexpr OpenapiQueryParameter kEvents[] = {{"after_seq", T::kInteger, "0"}};
constexpr OpenapiQueryParameter kPoll[] = {{"after_seq", T::kInteger, "0"}, {"limit", T::kInteger, "500"}};
constexpr OpenapiQueryParameter kReplay[] = {{"target_step_seq", T::kInteger, ""}};
// q is the only parameter in these sets that gives the fourth value; the others leave it at its
// default.
constexpr OpenapiQueryParameter kSearch[] = {{"q", T::kString, "", true}, {"limit", T::kInteger, "10"}};
// The quotes inside the mode text are part of the value: it is a JSON string, while the integer
// texts are bare numbers. Without them reify would be a bare word, which is not valid JSON.
constexpr OpenapiQueryParameter kGraph[] = {
    {"doc_id", T::kString, ""}, {"mode", T::kString, "\"reify\""}, {"insertion_method", T::kString, ""}};
// Repeats the three graph parameters and adds graph_type, so a change to a shared parameter has to
// be made in both arrays to keep the pages alike.
constexpr OpenapiQueryParameter kBundle[] = {{"doc_id", T::kString, ""},
                                             {"mode", T::kString, "\"reify\""},
                                             {"insertion_method", T::kString, ""},
                                             {"graph_type", T::kString, ""}};
constexpr OpenapiQueryParameter kLane[] = {
    {"limit", T::kInteger, "200"}, {"run_id", T::kString, ""}, {"conversation_id", T::kString, ""}};
// The lane set without conversation_id; the limit text is the same in both.
constexpr OpenapiQueryParameter kTimeline[] = {{"limit", T::kInteger, "200"}, {"run_id", T::kString, ""}};
// Belongs to a POST row that names no body, so these two query parameters are all the input the
// row describes.
constexpr OpenapiQueryParameter kOrphans[] = {{"inbox_id", T::kString, ""}, {"limit", T::kInteger, "100"}};
constexpr OpenapiQueryParameter kLogin[] = {{"redirect_uri", T::kString, ""}, {"provider", T::kString, ""}};
// An OAuth 2.0 provider redirects back either with code or with error and perhaps
// error_description, so one request does not carry all four.
constexpr OpenapiQueryParameter kCallback[] = {
    {"state", T::kString, ""}, {"code", T::kString, ""}, {"error", T::kString, ""}, {"error_description", T::kString, ""}};

// Pairs the string a row writes in its parameter column with the array it stands for. The span
// does not own the array, which therefore has to be static.
struct ParameterSet {
  std::string_view name;
  std::span<const OpenapiQueryParameter> parameters;
};

// clang-format off
const RouteRow kRouteTable[] = {
    {"DELETE", "/admin/doc/{doc_id}", H::kEffect, nullptr, kPublished, "admin_delete_doc", "", "", "", false, ""},
    {"DELETE", "/api/workflow/design/{workflow_id}/edges/{edge_id}", H::kEffect, &RouteFamilies::workflow_design, kPublished, "delete_workflow_design_edge", "runtime", "", "DesignActorIn", false, ""},
    {"DELETE", "/api/workflow/design/{workflow_id}/nodes/{node_id}", H::kEffect, &RouteFamilies::workflow_design, kPublished, "delete_workflow_design_node", "runtime", "", "DesignActorIn", false, ""},
    {"GET", "/api/auth/callback", H::kAuthCallback, nullptr, kPublished, "auth_callback", "auth", "callback", "", false, ""},
    {"GET", "/api/auth/login", H::kAuthLogin, nullptr, kPublished, "auth_login", "auth", "login", "", false, ""},
    {"GET", "/api/auth/me", H::kAuthMe, nullptr, kPublished, "auth_me", "auth", "", "", false, ""},
    {"GET", "/api/conversations", H::kEffect, nullptr, kPublished, "list_conversations", "chat", "", "", false, ""},
    {"GET", "/api/conversations/{conversation_id}", H::kEffect, nullptr, kPublished, "get_conversation", "chat", "", "", false, ""},
    {"GET", "/api/conversations/{conversation_id}/snapshots/latest", H::kEffect, nullptr, kPublished, "get_latest_snapshot", "chat", "", "", false, ""},
    {"GET", "/api/conversations/{conversation_id}/turns", H::kEffect, nullptr, kPublished, "list_turns", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}", H::kEffect, &RouteFamilies::run, kPublished, "get_run", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}/checkpoints", H::kEffect, &RouteFamilies::run, kPublished, "list_run_checkpoints", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}/checkpoints/{step_seq}", H::kEffect, &RouteFamilies::run, kPublished, "get_run_checkpoint", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}/events", H::kEffect, &RouteFamilies::run, kPublished, "stream_run_events", "chat", "events", "", false, ""},
    {"GET", "/api/runs/{run_id}/events/poll", H::kEffect, &RouteFamilies::run, kPublished, "poll_run_events", "chat", "poll", "", false, ""},
    {"GET", "/api/runs/{run_id}/evidence", H::kEffect, &RouteFamilies::run, kPublished, "get_run_evidence", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}/replay", H::kEffect, &RouteFamilies::run, kPublished, "replay_run", "chat", "replay", "", false, ""},
    {"GET", "/api/runs/{run_id}/resume-contract", H::kEffect, &RouteFamilies::run, kPublished, "get_run_resume_contract", "chat", "", "", false, ""},
    {"GET", "/api/runs/{run_id}/steps", H::kEffect, &RouteFamilies::run, kPublished, "list_run_steps", "chat", "", "", false, ""},
    {"GET", "/api/search_index_hybrid", H::kEffect, nullptr, kPublished, "search_index_hybrid", "", "search", "", false, ""},
    {"GET", "/api/syscall/v1", H::kEffect, &RouteFamilies::syscall_read, kPublished, "list_syscalls", "syscall", "", "", false, ""},
    {"GET", "/api/syscall/v1/audit", H::kEffect, &RouteFamilies::syscall_read, kPublished, "list_syscall_audit", "syscall", "limit200", "", false, ""},
    {"GET", "/api/viz/cytoscape.json", H::kEffect, nullptr, kPublished, "viz_cytoscape_json", "", "graph", "", false, ""},
    {"GET", "/api/viz/d3.json", H::kEffect, nullptr, kPublished, "viz_d3_json", "", "graph", "", false, ""},
    {"GET", "/api/workflow/budget", H::kEffect, &RouteFamilies::operational_view, kPublished, "workflow_budget", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/budget/history", H::kEffect, &RouteFamilies::operational_view, kPublished, "workflow_budget_history", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/capabilities", H::kEffect, &RouteFamilies::capability_routes, kPublished, "workflow_capabilities", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/catalog/ops", H::kEffect, &RouteFamilies::operational_view, kPublished, "workflow_catalog_ops", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/dead-letters", H::kEffect, &RouteFamilies::operational_view, kPublished, "workflow_dead_letters", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/design/{workflow_id}/graph", H::kEffect, &RouteFamilies::workflow_design, kPublished, "get_workflow_design_graph", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/design/{workflow_id}/history", H::kEffect, &RouteFamilies::workflow_design, kPublished, "get_workflow_design_history", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/lane/progress", H::kEffect, &RouteFamilies::operational_view, kPublished, "workflow_lane_progress", "runtime", "lane", "", false, ""},
    {"GET", "/api/workflow/operator/dashboard", H::kEffect, &RouteFamilies::operational_view, kPublished, "workflow_operator_dashboard", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/resources", H::kEffect, &RouteFamilies::operational_view, kPublished, "workflow_resources", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}", H::kEffect, &RouteFamilies::run, kPublished, "get_workflow_run", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/checkpoints", H::kEffect, &RouteFamilies::run, kPublished, "list_workflow_run_checkpoints", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/checkpoints/{step_seq}", H::kEffect, &RouteFamilies::run, kPublished, "get_workflow_run_checkpoint", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/events", H::kEffect, &RouteFamilies::run, kPublished, "stream_workflow_run_events", "runtime", "events", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/lineage", H::kEffect, &RouteFamilies::run, kPublished, "get_workflow_run_lineage", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/replay", H::kEffect, &RouteFamilies::run, kPublished, "replay_workflow_run", "runtime", "replay", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/resume-contract", H::kEffect, &RouteFamilies::run, kPublished, "get_workflow_run_resume_contract", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/steps", H::kEffect, &RouteFamilies::run, kPublished, "list_workflow_run_steps", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/scheduler/timeline", H::kEffect, &RouteFamilies::operational_view, kPublished, "workflow_scheduler_timeline", "runtime", "timeline", "", false, ""},
    {"GET", "/api/workflow/services", H::kEffect, &RouteFamilies::service_read, kPublished, "list_workflow_services", "runtime", "limit200", "", false, ""},
    {"GET", "/api/workflow/services/{service_id}", H::kEffect, &RouteFamilies::service_read, kPublished, "get_workflow_service", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/services/{service_id}/events", H::kEffect, &RouteFamilies::service_read, kPublished, "list_workflow_service_events", "runtime", "limit500", "", false, ""},
    {"GET", "/api/workflow/tools/audit", H::kEffect, nullptr, kPublished, "workflow_tools_audit", "runtime", "", "", false, ""},
    {"GET", "/api/workflow/visibility", H::kEffect, &RouteFamilies::capability_routes, kPublished, "workflow_visibility", "runtime", "", "", false, ""},
    {"GET", "/designer/capabilities", H::kEffect, &RouteFamilies::designer_capabilities, kPublished, "designer_capabilities", "", "", "", false, ""},
    {"GET", "/health", H::kHealth, nullptr, kPublished, "health", "", "", "", false, ""},
    {"GET", "/viz/cytoscape", H::kEffect, &RouteFamilies::visualization_page, kPublished, "viz_cytoscape", "", "graph", "", true, ""},
    {"GET", "/viz/d3", H::kEffect, &RouteFamilies::visualization_page, kPublished, "viz_d3", "", "graph", "", true, ""},
    {"GET", "/viz/d3.bundle", H::kEffect, nullptr, kPublished, "viz_d3_bundle", "", "bundle", "", true, ""},
    {"GET", "/viz/go", H::kEffect, &RouteFamilies::visualization_page, kPublished, "viz_go", "", "graph", "", true, ""},
    {"POST", "/api/add_index_entries", H::kEffect, nullptr, kPublished, "add_index_entries", "", "", "AddIndexEntriesInput", false, ""},
    {"POST", "/api/auth/logout", H::kAuthLogout, nullptr, kPublished, "auth_logout", "auth", "", "", false, ""},
    {"POST", "/api/conversations", H::kEffect, nullptr, kPublished, "create_conversation", "chat", "", "CreateConversationIn", false, ""},
    {"POST", "/api/conversations/{conversation_id}/turns:answer", H::kEffect, nullptr, kPublished, "submit_answer", "chat", "", "SubmitAnswerIn", false, ""},
    {"POST", "/api/document", H::kEffect, nullptr, kPublished, "upsert_document", "", "", "DocumentUpsert", false, ""},
    {"POST", "/api/document.upsert_tree", H::kEffect, nullptr, kPublished, "upsert_document_tree", "", "", "DocumentGraphUpsert", false, ""},
    {"POST", "/api/document.validate_graph", H::kEffect, &RouteFamilies::document_graph_validation, kPublished, "validate_document_graph", "", "", "DocumentGraphProposal", false,
     "Checks a proposed document graph: every node and edge is validated and the errors are reported by key; nothing is stored."},
    {"POST", "/api/graph/upsert", H::kEffect, nullptr, kPublished, "graph_upsert", "", "", "GraphUpsertLLMIn", false, ""},
    {"POST", "/api/runs/{run_id}/cancel", H::kEffect, &RouteFamilies::run, kPublished, "cancel_run", "chat", "", "", false, ""},
    {"POST", "/api/runs/{run_id}/resume", H::kEffect, &RouteFamilies::run, kPublished, "resume_run", "chat", "", "ResumeRunIn", false, ""},
    {"POST", "/api/syscall/v1/{op}", H::kEffect, &RouteFamilies::syscall_operation, kPublished, "call_syscall", "syscall", "", "SyscallRequest", false, ""},
    {"POST", "/api/workflow/capabilities/approve", H::kEffect, &RouteFamilies::capability_routes, kPublished, "approve_workflow_capabilities", "runtime", "", "CapabilityApproveIn", false, ""},
    {"POST", "/api/workflow/capabilities/revoke", H::kEffect, &RouteFamilies::capability_routes, kPublished, "revoke_workflow_capability", "runtime", "", "CapabilityRevokeIn", false, ""},
    {"POST", "/api/workflow/dead-letters/{run_id}/replay", H::kEffect, &RouteFamilies::dead_letter_replay, kPublished, "replay_workflow_dead_letter", "runtime", "", "", false, ""},
    {"POST", "/api/workflow/design/{workflow_id}/edges", H::kEffect, &RouteFamilies::workflow_design, kPublished, "upsert_workflow_design_edge", "runtime", "", "UpsertWorkflowEdgeIn", false, ""},
    {"POST", "/api/workflow/design/{workflow_id}/nodes", H::kEffect, &RouteFamilies::workflow_design, kPublished, "upsert_workflow_design_node", "runtime", "", "UpsertWorkflowNodeIn", false, ""},
    {"POST", "/api/workflow/design/{workflow_id}/redo", H::kEffect, &RouteFamilies::workflow_design, kPublished, "redo_workflow_design", "runtime", "", "DesignActorIn", false, ""},
    {"POST", "/api/workflow/design/{workflow_id}/undo", H::kEffect, &RouteFamilies::workflow_design, kPublished, "undo_workflow_design", "runtime", "", "DesignActorIn", false, ""},
    {"POST", "/api/workflow/messages/repair-orphans", H::kEffect, &RouteFamilies::orphan_repair, kPublished, "repair_workflow_orphans", "runtime", "orphans", "", false, ""},
    {"POST", "/api/workflow/runs", H::kEffect, &RouteFamilies::run_submission, kPublished, "submit_workflow_run", "runtime", "", "SubmitWorkflowRunIn", false,
     "Admits a run of a ready workflow design: the run is queued with its frozen graph plan and picked up by a worker."},
    {"POST", "/api/workflow/runs/{run_id}/cancel", H::kEffect, &RouteFamilies::run, kPublished, "cancel_workflow_run", "runtime", "", "", false, ""},
    {"POST", "/api/workflow/runs/{run_id}/resume", H::kEffect, &RouteFamilies::run, kPublished, "resume_workflow_run", "runtime", "", "ResumeRunIn", false, ""},
    {"POST", "/api/workflow/services", H::kEffect, &RouteFamilies::service_declaration, kPublished, "declare_workflow_service", "runtime", "", "ServiceDeclareIn", false, ""},
    {"POST", "/api/workflow/services/repair", H::kEffect, &RouteFamilies::service_repair, kPublished, "repair_workflow_services", "runtime", "limit10000", "", false, ""},
    {"POST", "/api/workflow/services/{service_id}/disable", H::kEffect, &RouteFamilies::service_enabled, kPublished, "disable_workflow_service", "runtime", "", "", false, ""},
    {"POST", "/api/workflow/services/{service_id}/enable", H::kEffect, &RouteFamilies::service_enabled, kPublished, "enable_workflow_service", "runtime", "", "", false, ""},
    {"POST", "/api/workflow/services/{service_id}/heartbeat", H::kEffect, &RouteFamilies::service_heartbeat, kPublished, "heartbeat_workflow_service", "runtime", "", "ServiceHeartbeatIn", false, ""},
    {"POST", "/api/workflow/services/{service_id}/repair", H::kEffect, &RouteFamilies::service_repair, kPublished, "repair_workflow_service", "runtime", "", "", false, ""},
    {"POST", "/api/workflow/services/{service_id}/trigger", H::kEffect, &RouteFamilies::service_trigger, kPublished, "trigger_workflow_service", "runtime", "", "ServiceTriggerIn", false, ""},
    {"POST", "/auth/dev-token", H::kDevToken, nullptr, kPublished, "dev_token", "", "", "", false, ""},
    {"GET", "/api/events", H::kEvents, nullptr, kFrame, "", "", "", "", false, ""},
    {"POST", "/mcp", H::kMcp, nullptr, kFrame, "", "", "", "", false, ""},
    {"POST", "/mcp/conversation", H::kMcp, nullptr, kFrame, "", "", "", "", false, ""},
    {"POST", "/mcp/workflow", H::kMcp, nullptr, kFrame, "", "", "", "", false, ""},
    {"POST", "/internal/runtime/claim", H::kEffect, &RouteFamilies::runtime_claim, kFrame, "", "", "", "", false, ""},
    {"POST", "/internal/runtime/results", H::kEffect, &RouteFamilies::runtime_results, kFrame, "", "", "", "", false, ""},
    {"GET", "/openapi.json", H::kOpenapi, nullptr, kFrame, "", "", "", "", false, ""},
    {"GET", "/api/workflow/runs/{run_id}/events/poll", H::kEffect, &RouteFamilies::run, kCall, "", "", "", "", false, ""},
};
// clang-format on

}  // namespace

// The span stays valid for the life of the program. Callers see the rows in table order: published
// rows first, sorted by method and then path, followed by the kFrame rows and the kCall row.
std::span<const RouteRow> route_table() noexcept { return kRouteTable; }

// The name is the only link between a row and its set, and the compiler does not check it: a name
// that matches no entry gives an empty span, not an error, so a misspelled set simply yields no
// parameters.
std::span<const OpenapiQueryParameter> openapi_query_parameters(std::string_view set) {
  // Built once, on the first call, and the language makes that initialization thread-safe. Each
  // span takes its length from its array, so adding a parameter to an array needs no change here.
  static const ParameterSet kSets[] = {
      {"limit200", kLimit200}, {"limit500", kLimit500}, {"limit10000", kLimit10000},
      {"events", kEvents},     {"poll", kPoll},         {"replay", kReplay},
      {"search", kSearch},     {"graph", kGraph},       {"bundle", kBundle},
      {"lane", kLane},         {"timeline", kTimeline}, {"orphans", kOrphans},
      {"login", kLogin},       {"callback", kCallback},
  };
  // A linear scan is enough for fourteen entries. The names are distinct, so their order does not
  // affect the result.
  for (const ParameterSet& entry : kSets) {
    if (entry.name == set) return entry.parameters;
  }
  return {};
}

// The view points into the caller's path and lives no longer than it. For
// /api/runs/{run_id}/checkpoints/{step_seq} and the path /api/runs/r7/checkpoints/12, the value r7
// lies at offset 10 and 12 at offset 25, each with size 2.
std::string_view RouteMatch::capture(std::string_view path, std::size_t index) const noexcept {
  // An index past the last capture gives an empty view, which a caller cannot tell from a capture
  // that is itself empty.
  if (index >= capture_count) return {};
  const RouteCapture& at = captures[index];
  // An offset equal to the path's size passes and yields an empty view. A size that reaches past
  // the end needs no check, since substr shortens it.
  if (at.offset > path.size()) return {};
  return path.substr(at.offset, at.size);
}

// Returns a string of its own because decoding may change the bytes. Without encoded_values the
// text is copied as it stands, so an id that really contains "%2F" keeps it.
std::string RouteMatch::capture(const ApiEffectRequest& request, std::size_t index) const {
  // Cutting comes before decoding because the offsets count bytes of the encoded path. "%2F" is
  // three bytes there and one byte decoded, so decoding the whole path first would shift every
  // later capture.
  const std::string_view raw = capture(request.path, index);
  return request.encoded_values ? percent_decoded(raw) : std::string(raw);
}

// Counts the braces in the row's template, so no request path is needed. For
// /api/workflow/design/{workflow_id}/edges/{edge_id}, index 0 gives workflow_id and index 1 gives
// edge_id. The view points into the template, not into a request.
std::string_view RouteMatch::capture_name(std::size_t index) const noexcept {
  if (row == nullptr || index >= capture_count) return {};
  std::string_view rest = row->path;
  for (std::size_t open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
    const std::size_t close = rest.find('}', open);
    // An unclosed brace ends the search, and the caller gets an empty name.
    if (close == std::string_view::npos) break;
    // The old index is compared and then lowered: starting from 1, the first brace sees 1 and
    // leaves 0, and the second sees 0 and returns. The offsets drop both braces from the name.
    if (index-- == 0) return rest.substr(open + 1, close - open - 1);
    // Dropping everything through the closing brace makes the next find start behind this name
    // instead of finding it again.
    rest.remove_prefix(close + 1);
  }
  return {};
}

// Walks the template, not the path, and leaves out the first capture itself. DELETE
// /api/workflow/design/w1/edges/e7 gives "edges" and "e7", so a family can tell its operations
// apart by the literal words. A template without a capture, or with nothing after its first, gives
// an empty list.
std::vector<std::string> RouteMatch::tail(std::string_view path) const {
  std::vector<std::string> out;
  if (row == nullptr) return out;
  std::string_view rest = row->path;
  std::size_t index = 0;
  bool after_first = false;
  // Each turn starts with rest at a "/", which the templates ensure by beginning with one and the
  // cut below by keeping the next one.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // The rest keeps its leading slash for the next turn to drop. After the last segment there is
    // no slash, so rest becomes empty and the loop ends.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The size is tested first because front and back are undefined on an empty view. Braces must
    // enclose the whole segment, so one like "turns:answer" counts as a literal.
    const bool braced = segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
    // This comes before the flag and the index change: the first braced segment is skipped because
    // the flag is still false, and a later one reads its own capture, not the next.
    if (after_first) out.emplace_back(braced ? capture(path, index) : segment);
    if (braced) {
      // Counts the skipped first capture too, which keeps index in step with the captures array:
      // in the design example edge_id is read at index 1.
      ++index;
      after_first = true;
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded slash inside a value cannot make an extra
// segment: "a%2Fb" stays one element and becomes "a/b".
std::vector<std::string> RouteMatch::tail(const ApiEffectRequest& request) const {
  std::vector<std::string> out = tail(request.path);
  if (request.encoded_values) {
    // Literal segments pass through the decoder as well. They come from the templates, which
    // contain no "%", so they come out unchanged.
    for (std::string& segment : out) segment = percent_decoded(segment);
  }
  return out;
}

}  // namespace marnivole
