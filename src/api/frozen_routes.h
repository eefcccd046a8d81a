// The frozen route table: the operations of the published API contract,
// each a method and a path template, sorted by method and then by path (byte
// order). Braced segments ("{run_id}") capture one path segment.
//
// The table is the contract: the router registers every row, and the OpenAPI
// document describes exactly these rows.
#ifndef MARNIVOLE_API_FROZEN_ROUTES_H_
#define MARNIVOLE_API_FROZEN_ROUTES_H_

#include <array>
#include <string_view>

namespace marnivole {

// One row of the table. Both members are views that own no text; the rows below point at string
// literals, which live as long as the program. A row built from a temporary string would be left
// dangling.
struct FrozenRoute {
  // The upper-case HTTP method and the first sort key, so the rows run DELETE, GET, POST.
  std::string_view method;
  // The path template and the second sort key. Text outside braces is literal, including dots and
  // colons: in `/api/conversations/{conversation_id}/turns:answer` the last segment is the fixed
  // text `turns:answer`, not a capture.
  std::string_view path;
};

// The size must change together with the rows: one row too many does not compile, but one too few
// does, and leaves a last row with an empty method and path. In byte order a prefix comes before
// its longer forms (`/viz/d3`, then `/viz/d3.bundle`), a dot before a slash, and letters before an
// opening brace, so `/api/workflow/services/repair` stands before
// `/api/workflow/services/{service_id}/disable`. The doubled outer braces are for std::array and
// the plain array inside it. Being inline, the table is one object shared by the sources that
// include it.
inline constexpr std::array<FrozenRoute, 84> kFrozenOpenapiRoutes = {{
    {"DELETE", "/admin/doc/{doc_id}"},
    {"DELETE", "/api/workflow/design/{workflow_id}/edges/{edge_id}"},
    {"DELETE", "/api/workflow/design/{workflow_id}/nodes/{node_id}"},
    {"GET", "/api/auth/callback"},
    {"GET", "/api/auth/login"},
    {"GET", "/api/auth/me"},
    {"GET", "/api/conversations"},
    {"GET", "/api/conversations/{conversation_id}"},
    {"GET", "/api/conversations/{conversation_id}/snapshots/latest"},
    {"GET", "/api/conversations/{conversation_id}/turns"},
    {"GET", "/api/runs/{run_id}"},
    {"GET", "/api/runs/{run_id}/checkpoints"},
    {"GET", "/api/runs/{run_id}/checkpoints/{step_seq}"},
    {"GET", "/api/runs/{run_id}/events"},
    {"GET", "/api/runs/{run_id}/events/poll"},
    {"GET", "/api/runs/{run_id}/evidence"},
    {"GET", "/api/runs/{run_id}/replay"},
    {"GET", "/api/runs/{run_id}/resume-contract"},
    {"GET", "/api/runs/{run_id}/steps"},
    {"GET", "/api/search_index_hybrid"},
    {"GET", "/api/syscall/v1"},
    {"GET", "/api/syscall/v1/audit"},
    {"GET", "/api/viz/cytoscape.json"},
    {"GET", "/api/viz/d3.json"},
    {"GET", "/api/workflow/budget"},
    {"GET", "/api/workflow/budget/history"},
    {"GET", "/api/workflow/capabilities"},
    {"GET", "/api/workflow/catalog/ops"},
    {"GET", "/api/workflow/dead-letters"},
    {"GET", "/api/workflow/design/{workflow_id}/graph"},
    {"GET", "/api/workflow/design/{workflow_id}/history"},
    {"GET", "/api/workflow/lane/progress"},
    {"GET", "/api/workflow/operator/dashboard"},
    {"GET", "/api/workflow/resources"},
    {"GET", "/api/workflow/runs/{run_id}"},
    {"GET", "/api/workflow/runs/{run_id}/checkpoints"},
    {"GET", "/api/workflow/runs/{run_id}/checkpoints/{step_seq}"},
    {"GET", "/api/workflow/runs/{run_id}/events"},
    {"GET", "/api/workflow/runs/{run_id}/lineage"},
    {"GET", "/api/workflow/runs/{run_id}/replay"},
    {"GET", "/api/workflow/runs/{run_id}/resume-contract"},
    {"GET", "/api/workflow/runs/{run_id}/steps"},
    {"GET", "/api/workflow/scheduler/timeline"},
    {"GET", "/api/workflow/services"},
    {"GET", "/api/workflow/services/{service_id}"},
    {"GET", "/api/workflow/services/{service_id}/events"},
    {"GET", "/api/workflow/tools/audit"},
    {"GET", "/api/workflow/visibility"},
    {"GET", "/designer/capabilities"},
    {"GET", "/health"},
    {"GET", "/viz/cytoscape"},
    {"GET", "/viz/d3"},
    {"GET", "/viz/d3.bundle"},
    {"GET", "/viz/go"},
    {"POST", "/api/add_index_entries"},
    {"POST", "/api/auth/logout"},
    {"POST", "/api/conversations"},
    {"POST", "/api/conversations/{conversation_id}/turns:answer"},
    {"POST", "/api/document"},
    {"POST", "/api/document.upsert_tree"},
    {"POST", "/api/document.validate_graph"},
    {"POST", "/api/graph/upsert"},
    {"POST", "/api/runs/{run_id}/cancel"},
    {"POST", "/api/runs/{run_id}/resume"},
    {"POST", "/api/syscall/v1/{op}"},
    {"POST", "/api/workflow/capabilities/approve"},
    {"POST", "/api/workflow/capabilities/revoke"},
    {"POST", "/api/workflow/dead-letters/{run_id}/replay"},
    {"POST", "/api/workflow/design/{workflow_id}/edges"},
    {"POST", "/api/workflow/design/{workflow_id}/nodes"},
    {"POST", "/api/workflow/design/{workflow_id}/redo"},
    {"POST", "/api/workflow/design/{workflow_id}/undo"},
    {"POST", "/api/workflow/messages/repair-orphans"},
    {"POST", "/api/workflow/runs"},
    {"POST", "/api/workflow/runs/{run_id}/cancel"},
    {"POST", "/api/workflow/runs/{run_id}/resume"},
    {"POST", "/api/workflow/services"},
    {"POST", "/api/workflow/services/repair"},
    {"POST", "/api/workflow/services/{service_id}/disable"},
    {"POST", "/api/workflow/services/{service_id}/enable"},
    {"POST", "/api/workflow/services/{service_id}/heartbeat"},
    {"POST", "/api/workflow/services/{service_id}/repair"},
    {"POST", "/api/workflow/services/{service_id}/trigger"},
    {"POST", "/auth/dev-token"},
}};

}  // namespace marnivole

#endif  // MARNIVOLE_API_FROZEN_ROUTES_H_
