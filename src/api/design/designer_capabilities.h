// GET /designer/capabilities: the fixed descriptor of the workflow designer
// (design features, custom operations, node and edge types with their
// metadata keys, the runtime's offer), answered to callers that may inspect
// designs. The same over both stores; no store is read.
//
// The principal decides, in this order (principal_readers.h lists: split at
// ",", trimmed, empty dropped, ASCII lower case):
//   1. its `ns` list must hold "workflow" or "*";
//   2. its own capability list (`capabilities` when that key is present,
//      whatever its value, else `caps`) must hold "workflow.design.inspect":
//      no role defaults, approvals or revocations here;
//   3. only then the service's audited capability check of
//      "workflow.design.inspect".
// Every refusal is 403 "MARNIVOLE_CAPABILITY_FORBIDDEN" "Inspecting workflow
// design requires workflow.design.inspect capability"; refusals at steps 1
// and 2 leave no audit record. Otherwise 200 with kDesignerCapabilitiesBody.
//
// Thread-safety: pure apart from the caller's check.
#ifndef MARNIVOLE_API_DESIGN_DESIGNER_CAPABILITIES_H_
#define MARNIVOLE_API_DESIGN_DESIGNER_CAPABILITIES_H_

#include <string_view>

#include "api/design/design_routes.h"
#include "api/routes/api_effect.h"

namespace marnivole {

// The descriptor, compact, keys in their fixed order.
inline constexpr std::string_view kDesignerCapabilitiesBody =
    R"({"schema_version":"workflow-designer-capabilities/v1","projection_schema":"workflow_design_v1",)"
    R"("design_features":{"undo_redo":true,"delta_history":true,"snapshot_restore":true,"dry_run_validation":false},)"
    R"("custom_ops":{"allow_unregistered_ops_in_design":true,"allow_execution_of_unregistered_ops":false,)"
    R"("binding_statuses":["resolved","unresolved","sandboxed","plugin"]},)"
    R"("node_types":[{"type":"workflow_node","display_name":"Workflow Node","metadata_schema":{"type":"object",)"
    R"("properties":{"wf_op":{"type":["string","null"]},"wf_start":{"type":"boolean"},)"
    R"("wf_terminal":{"type":"boolean"},"wf_fanout":{"type":"boolean"},"wf_join":{"type":"boolean"}}},)"
    R"("flags":{"supports_start":true,"supports_terminal":true,"supports_fanout":true,"supports_join":true}}],)"
    R"("edge_types":[{"type":"workflow_edge","display_name":"Workflow Edge","metadata_schema":{"type":"object",)"
    R"("properties":{"wf_predicate":{"type":["string","null"]},"wf_priority":{"type":"integer"},)"
    R"("wf_is_default":{"type":"boolean"},"wf_multiplicity":{"enum":["one","many"]}}},)"
    R"("flags":{"supports_predicate":true,"supports_priority":true,"supports_default":true,)"
    R"("supports_multiplicity":true}}],)"
    R"("runtime":{"resolver_found":true,"builtin_ops":["llm_call","start"],"nested_ops":[],"sandboxed_ops":[],)"
    R"("sandbox":{"supports_sandboxed_ops":false,"runtime_configured":false},"state_schema":{}}})";

// The answer to a request the router has matched (GET on the route path
// "/designer/capabilities").
ApiEffectResponse designer_capabilities_answer(const ApiEffectRequest& request,
                                               DesignCapabilityCheck capability_allowed);

}  // namespace marnivole

#endif  // MARNIVOLE_API_DESIGN_DESIGNER_CAPABILITIES_H_
