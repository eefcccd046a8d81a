// The MCP tool mapping: one "tools/call" (tool name, arguments, principal)
// becomes exactly one application request, or nothing (the caller then
// answers -32602).
//
// 38 tool names are mapped (36 requests: "conversation.run_status" and
// "conversation.cancel_run" share the requests of their workflow twins);
// every other name, the 22 advertised tools that are not cut over among
// them, yields nothing.
//
// Argument readers: required text (a string of at least one character, else
// nothing), optional text (such a string, else absent), integer with default
// (a JSON integer within signed 64 bits, else the default: "50" and 50.0
// take it), required integer (else nothing), any value (null when absent).
// "run_id" is read once, first.
//
// Argument texts placed into the path are percent-encoded where they would
// change how it is read: "%", "/", "?" and "#" in a path segment; "%", "&"
// and "#" in a query value (uppercase hex). Ids the system makes pass
// unchanged. Bodies: empty, the compact text of the whole arguments object
// (members in the order received), or the built objects of
// "workflow.run_resume" and "workflow.service_trigger".
//
// Thread-safety: a pure function.
#ifndef MARNIVOLE_API_MCP_TOOL_REQUEST_H_
#define MARNIVOLE_API_MCP_TOOL_REQUEST_H_

#include <optional>
#include <string_view>

#include "api/api_effect.h"
#include "json/json_value.h"

namespace marnivole {

std::optional<ApiEffectRequest> mcp_tool_request(std::string_view name, const JsonObject& arguments,
                                                 const JsonValue& principal);

}  // namespace marnivole

#endif  // MARNIVOLE_API_MCP_TOOL_REQUEST_H_
