// The mapping of one MCP tool: how a "tools/call" of it (arguments,
// principal) becomes exactly one application request, or nothing (the caller
// then answers -32602). The tool table (mcp_tool_table.h) gives each tool
// that is cut over its mapping.
//
// A mapping is a method, a path template and a body builder. The template is
// the request target with placeholders filled from the arguments:
//   {name}          text: a string of at least one character, else nothing
//   {name:string}   any string, the empty one too, else nothing
//   {name:int}      an integer: a JSON integer within signed 64 bits, else
//                   nothing ("2", 2.0 and 2.5 are not)
//   {name:int=D}    such an integer, else D (absent, "50" and 50.0 take D)
//   [...]           an optional part: left out whole when a placeholder in
//                   it has no value, instead of the call mapping to nothing
// Texts are percent-encoded where they would change how the target is read
// (uppercase hex): "%", "/", "?" and "#" in the path; "%", "&", "#" and "+"
// in the query (after the template's "?"). The request says so
// (ApiEffectRequest::encoded_values), and the routes read its ids and query
// values decoded: every text arrives as the call gave it, whatever it
// holds. Ids the system makes pass unchanged. Integers are written in
// decimal.
//
// The body builder answers the body from the whole arguments object; none
// (nullptr) is the empty body.
//
// Thread-safety: plain values; a pure function.
#ifndef MARNIVOLE_API_MCP_MCP_TOOL_MAPPING_H_
#define MARNIVOLE_API_MCP_MCP_TOOL_MAPPING_H_

#include <optional>
#include <string>
#include <string_view>

#include "api/routes/api_effect.h"
#include "json/json_value.h"

namespace marnivole {

struct McpToolMapping {
  std::string_view method;
  std::string_view path;  // the template
  std::string (*body)(const JsonObject& arguments) = nullptr;
};

// The request of a call with `arguments`, carrying `principal` and the
// current contract version; nothing when a placeholder outside an optional
// part has no value.
std::optional<ApiEffectRequest> mcp_mapped_request(const McpToolMapping& mapping, const JsonObject& arguments,
                                                   const JsonValue& principal);

}  // namespace marnivole

#endif  // MARNIVOLE_API_MCP_MCP_TOOL_MAPPING_H_
