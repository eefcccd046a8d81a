// The MCP JSON-RPC endpoint ("/mcp", "/mcp/conversation", "/mcp/workflow"):
// "tools/list" answers the surface of the route from the tool contract;
// "tools/call" maps the call onto one application request by the tool's row
// (mcp_tool_table.h), runs it on the application service and wraps the
// effect. Other methods: -32601 "Method not found" (HTTP 400). Answers are
// compact JSON, members "jsonrpc", "id", then "result" or "error"; the id
// is the request's as written (a number keeps all its digits).
//
// `mcp_result(id, result)` is the success envelope; `mcp_result_from_str`
// reads {id, result} (or [id, result]) from JSON text for Python.
//
// Thread-safety: pure functions; the handler reads the shared server state
// only.
#ifndef MARNIVOLE_API_SERVER_MCP_ENDPOINT_H_
#define MARNIVOLE_API_SERVER_MCP_ENDPOINT_H_

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/server/handler_outcome.h"
#include "json/json_reader.h"
#include "json/json_record.h"

namespace marnivole {

JsonValue mcp_result(JsonValue id, JsonValue result);

struct McpResultRequest {
  JsonValue id;
  JsonValue result;
};
const JsonRecordDescription& json_description(std::type_identity<McpResultRequest>);

std::expected<std::string, JsonError> mcp_result_from_str(std::string_view payload);

// The handler of the three MCP routes.
HandlerOutcome mcp_handler(const ServerState& state, HttpRequest request);

// The JSON-RPC answer to an effect of "tools/call": its body read as JSON
// (null when it is not) as the result of a 2xx effect, else as the "data"
// of error -32000. `id` is the JSON text of the request's id, which every
// answer carries as the client wrote it (without white space between its
// tokens).
HttpAnswer mcp_effect_answer(std::string_view id, const ApiEffectResponse& effect);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_MCP_ENDPOINT_H_
