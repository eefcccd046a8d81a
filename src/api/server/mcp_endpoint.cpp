#include "api/server/mcp_endpoint.h"

#include <memory>
#include <optional>
#include <utility>

#include "api/budget/memory_budget.h"
#include "api/mcp/mcp_tool_contract.h"
#include "api/mcp/mcp_tool_table.h"
#include "api/server/json_body.h"
#include "json/compact_json_reread.h"
#include "json/json_object_members.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {

namespace {

std::string envelope_start(std::string_view id) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id;
  return out;
}

// The body's member "id" as the client wrote it, without the white space
// between its tokens: a number keeps its digits (however many, however
// large), a string its escapes. "null" when there is none or the body is no
// object; of a repeated member the last counts, as when the body is read.
// `body` is JSON text (json_body read it).
std::string request_id_text(std::string_view body) {
  JsonReader reader(body);
  std::string_view written = "null";
  (void)read_object_members(reader, [&](std::string_view key) -> std::expected<bool, JsonError> {
    if (key != "id") return false;
    reader.peek();
    const std::size_t start = reader.offset();
    if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
    written = body.substr(start, reader.offset() - start);
    return true;
  });
  std::string id;
  id.reserve(written.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : written) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      in_string = true;
    }
    id += c;
  }
  return id;
}

HttpAnswer error_answer(std::uint16_t status, std::string_view id, int code, std::string_view message,
                        const JsonValue* data = nullptr) {
  std::string body = envelope_start(id);
  body += ",\"error\":{\"code\":";
  push_i64(body, code);
  body += ",\"message\":";
  push_compact_json_string(body, message);
  if (data != nullptr) {
    body += ",\"data\":";
    push_compact_json(body, *data);
  }
  body += "}}";
  return json_answer(status, std::move(body));
}

const JsonValue* member(const JsonValue& value, std::string_view name) {
  const JsonObject* object = value.if_object();
  return object == nullptr ? nullptr : object->find(name);
}

}  // namespace

JsonValue mcp_result(JsonValue id, JsonValue result) {
  JsonObject envelope;
  envelope.insert_or_assign("jsonrpc", JsonValue("2.0"));
  envelope.insert_or_assign("id", std::move(id));
  envelope.insert_or_assign("result", std::move(result));
  return JsonValue(std::move(envelope));
}

const JsonRecordDescription& json_description(std::type_identity<McpResultRequest>) {
  using R = McpResultRequest;
  static const JsonRecordDescription description = json_struct<R>("McpResultRequest", {
      json_required<&R::id>("id"),
      json_required<&R::result>("result"),
  });
  return description;
}

std::expected<std::string, JsonError> mcp_result_from_str(std::string_view payload) {
  auto request = record_from_text<McpResultRequest>(payload);
  if (!request) return std::unexpected(std::move(request.error()));
  return compact_json(mcp_result(std::move(request->id), std::move(request->result)));
}

namespace {

// The result's body as the route's producer makes it (`body`), read and
// written again (CompactJsonReread) as mcp_effect_answer writes a gathered
// one, inside the envelope: nothing goes out before the route's first
// piece; the envelope's end after its last. An answer nothing of which went
// out yet is answered as the gathered one would be: the route's failure
// (error -32000), no body or one the reader refuses (result null).
BodyProducer mcp_result_body(std::string id, BodyProducer body) {
  return [id = std::move(id), body = std::move(body), reread = CompactJsonReread(),
          begun = false](std::string& out) mutable -> std::expected<bool, ApiEffectResponse> {
    const std::size_t from = out.size();
    if (!begun) {
      out += envelope_start(id);
      out += ",\"result\":";
    }
    const std::size_t piece_from = out.size();
    std::expected<bool, ApiEffectResponse> more = body(out);
    if (!more) {
      out.resize(from);
      if (begun) return more;
      out += mcp_effect_answer(id, more.error()).body;
      return false;
    }
    reread.rewrite(out, piece_from);
    if (!*more) reread.finish(out);
    if (!begun) {
      const bool made = out.size() != piece_from;
      if (made && !reread.refused()) {
        begun = true;
      } else if (*more && !reread.refused()) {
        out.resize(from);  // nothing made yet
        return true;
      } else {
        out.resize(from);
        out += mcp_effect_answer(id, json_text_effect(200, std::string())).body;
        return false;
      }
    }
    if (!*more) out += '}';
    return *more;
  };
}

}  // namespace

HttpAnswer mcp_effect_answer(std::string_view id, const ApiEffectResponse& effect) {
  const JsonValue value = decoded_json(effect.body).value_or(JsonValue());
  if (effect.status >= 200 && effect.status <= 299) {
    std::string body = envelope_start(id);
    body += ",\"result\":";
    push_compact_json(body, value);
    body += '}';
    return json_answer(200, std::move(body));
  }
  return error_answer(200, id, -32000, "Native application service error", &value);
}

HandlerOutcome mcp_handler(const ServerState& state, HttpRequest request) {
  auto body = json_body(request);
  if (!body) return std::move(body.error());
  const JsonValue* method_value = member(*body, "method");
  const std::string_view method =
      method_value != nullptr && method_value->is_string() ? std::string_view(method_value->as_string()) : "";
  const bool call = method == "tools/call";
  GateOutcome gate = pass_role_gate(request.headers, state.gate_settings(), /*with_principal=*/call);
  if (!gate.allowed) return role_refusal_answer();
  std::string id = request_id_text(*request.body);

  if (method == "tools/list") {
    const std::string_view path = target_path(request.target);
    const std::string_view surface =
        path == "/mcp/workflow" ? "workflow" : path == "/mcp/conversation" ? "conversation" : "root";
    // The surface goes out without a copy, between the envelope's two ends.
    HttpAnswer answer = json_answer(200, envelope_start(id) + ",\"result\":{\"tools\":");
    answer.static_body = mcp_surface_tools_json(surface);
    answer.body_tail = "}}";
    return answer;
  }
  if (!call) return error_answer(400, id, -32601, "Method not found");

  const JsonValue* params = member(*body, "params");
  const JsonValue* name_value = params != nullptr ? member(*params, "name") : nullptr;
  const std::string_view name =
      name_value != nullptr && name_value->is_string() ? std::string_view(name_value->as_string()) : "";
  const JsonValue* arguments_value = params != nullptr ? member(*params, "arguments") : nullptr;
  static const JsonObject kNoArguments;
  const JsonObject& arguments =
      arguments_value != nullptr && arguments_value->is_object() ? *arguments_value->if_object() : kNoArguments;
  std::optional<ApiEffectRequest> effect_request = mcp_tool_request(name, arguments, gate.principal);
  if (!effect_request) return error_answer(200, id, -32602, "Tool not cut over or invalid arguments");
  effect_request->principal_from_roles_header = gate.principal_from_roles_header;
  count_share_for_principal(gate, request.memory.get());
  effect_request->memory = std::move(request.memory);
  return application_call(state, [&state, id = std::move(id), effect_request = std::move(*effect_request)]() mutable {
    return mcp_call_answer(*state.application, std::move(id), std::move(effect_request));
  });
}

HttpAnswer mcp_call_answer(ApplicationService& service, std::string id, ApiEffectRequest request) {
  std::shared_ptr<MemoryShare> share = request.memory;
  ApiEffectResponse effect = execute_call_produced(service, std::move(request));
  HttpAnswer answer;
  if (effect.body_producer && effect.status >= 200 && effect.status <= 299) {
    answer = json_answer(200, std::string());
    answer.body_producer = mcp_result_body(id, std::move(effect.body_producer));
  } else {
    // Gathered as any call inside the server gathers a body: on a share
    // that does not wait.
    if (effect.body_producer && share) share->gathering();
    answer = mcp_effect_answer(id, gathered_effect(std::move(effect)));
  }
  answer.refusal = [id = std::move(id)](const ApiEffectResponse& refusal) { return mcp_effect_answer(id, refusal); };
  return answer;
}

}  // namespace marnivole
