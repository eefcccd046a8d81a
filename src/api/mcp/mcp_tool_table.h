// The MCP tool table: the 60 tools, one row each, on three surfaces
// ("conversation" 5, "root" 11, "workflow" 44). A row holds all there is of
// a tool: its surface and name, the input and output schemas that
// "tools/list" shows (mcp_tool_contract.h) and, for the 38 tools that are cut
// over, the mapping of a "tools/call" onto one application request
// (mcp_tool_mapping.h). "conversation.run_status" and
// "conversation.cancel_run" share the mappings of their workflow twins.
// Adding a tool is adding its row.
//
// `mcp_tool_request(name, arguments, principal)` is the request of a
// "tools/call" by the mapping of the row named exactly `name`; nothing for a
// name without a row, for a tool that is not cut over, and when the mapping
// gives nothing.
//
// Thread-safety: built once (thread-safe static), immutable afterwards.
#ifndef MARNIVOLE_API_MCP_MCP_TOOL_TABLE_H_
#define MARNIVOLE_API_MCP_MCP_TOOL_TABLE_H_

#include <optional>
#include <string_view>
#include <vector>

#include "api/mcp/mcp_tool_mapping.h"
#include "api/routes/api_effect.h"
#include "json/json_value.h"

namespace marnivole {

struct McpTool {
  std::string_view surface;  // "conversation", "root" or "workflow"
  std::string_view name;
  JsonValue input;   // the input schema
  JsonValue output;  // the output schema; null for the one root tool without one
  std::optional<McpToolMapping> mapping;  // none: not cut over
};

// By surface, then by name.
const std::vector<McpTool>& mcp_tools();

std::optional<ApiEffectRequest> mcp_tool_request(std::string_view name, const JsonObject& arguments,
                                                 const JsonValue& principal);

}  // namespace marnivole

#endif  // MARNIVOLE_API_MCP_MCP_TOOL_TABLE_H_
