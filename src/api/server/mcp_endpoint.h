// The MCP JSON-RPC endpoint ("/mcp", "/mcp/conversation", "/mcp/workflow"):
// "tools/list" answers the surface of the route from the tool contract;
// "tools/call" maps the call onto one application request by the tool's row
// (mcp_tool_table.h), runs it on the application service and wraps the
// effect (mcp_call_answer). Other methods: -32601 "Method not found" (HTTP
// 400). Answers are compact JSON, members "jsonrpc", "id", then "result" or
// "error"; the id is the request's as written (a number keeps all its
// digits).
//
// A tool whose route answers with a body producer (the readers of run
// history, api/runs/run_event_batches.h) is answered streamed, as the HTTP
// route is: its pieces are made under the request's share of the memory
// budget, which waits between them as the route's own stream does, inside
// the envelope; the answer's bytes are those of the gathered form. A
// refusal of the frame's own (the share's wait running out, the drain) is
// the JSON-RPC error of busy_effect (HttpAnswer::refusal).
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

// The answer to "tools/call" of `request` (the tool's application request,
// with the request's share) on `service`, `id` the request's id as written.
// A 2xx effect with a body producer: 200 "application/json", streamed:
// {"jsonrpc":"2.0","id":<id>,"result":<body>} with the route's body
// read and written again as mcp_effect_answer writes a gathered one
// (CompactJsonReread, json/compact_json_reread.h; the bytes equal that
// form's), nothing before its first piece; a failure of the route before
// anything went out is answered as mcp_effect_answer answers it, one after
// ends the body incomplete; a body that is empty, or that the reader refuses
// before anything went out, is answered with result null. The one case in
// which the bytes differ: a body the reader refuses only in a later piece
// (a stored payload nested so deep that, within the body, it passes
// kJsonMaxDepth) goes out as it is, where the gathered form answered null.
// Any other effect: gathered (on a share that does not wait) and answered
// by mcp_effect_answer. Every answer carries its refusal
// (HttpAnswer::refusal) in the JSON-RPC envelope.
HttpAnswer mcp_call_answer(ApplicationService& service, std::string id, ApiEffectRequest request);

// The JSON-RPC answer to an effect of "tools/call": its body read as JSON
// (null when it is not) as the result of a 2xx effect, else as the "data"
// of error -32000. `id` is the JSON text of the request's id, which every
// answer carries as the client wrote it (without white space between its
// tokens).
HttpAnswer mcp_effect_answer(std::string_view id, const ApiEffectResponse& effect);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_MCP_ENDPOINT_H_
