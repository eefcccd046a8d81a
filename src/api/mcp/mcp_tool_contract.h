// The MCP tool contract: the tools that "tools/list" advertises, by surface,
// built from the tool table (mcp_tool_table.h).
//
// Stored form (`mcp_tool_contract_text`): {"contract_version": "1.0.0",
// "surfaces": {...}}, members sorted in byte order at every level, two-space
// indentation, one final line feed; each surface an array of tool objects
// sorted by name, each tool {"description": null, "inputSchema", "name",
// "outputSchema", "title": null}.
//
// `mcp_surface_tools_json(surface)` is the compact text of one surface's
// array, in stored order: the "tools" of a tools/list answer.
//
// Thread-safety: built once (thread-safe statics), immutable afterwards.
#ifndef MARNIVOLE_API_MCP_MCP_TOOL_CONTRACT_H_
#define MARNIVOLE_API_MCP_MCP_TOOL_CONTRACT_H_

#include <string>
#include <string_view>

namespace marnivole {

const std::string& mcp_tool_contract_text();

// "workflow", "conversation" or "root"; any other name answers "null".
const std::string& mcp_surface_tools_json(std::string_view surface);

}  // namespace marnivole

#endif  // MARNIVOLE_API_MCP_MCP_TOOL_CONTRACT_H_
