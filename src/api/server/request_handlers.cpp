/*
 * Turns a routed request into a finished answer or a call to be run later. handle_request picks
 * the handler; the effect route checks the body, then the roles, and packs the request into an
 * ApiEffectRequest for the application service, whose response returns through effect_answer.
 * Health and OpenAPI answer with a fixed body and no role check. The handlers share only the const
 * ServerState, which must outlive a call that is handed back.
 */
#include "api/server/request_handlers.h"

#include <utility>

#include "api/openapi/openapi_document.h"
#include "api/server/auth_handlers.h"
#include "api/server/form_query.h"
#include "api/server/json_body.h"
#include "api/server/mcp_endpoint.h"
#include "api/server/sse_frame.h"

namespace marnivole {

namespace {

// The generic handler: every route that passes a request to the application
// service unchanged.
HandlerOutcome effect_handler(const ServerState& state, HttpRequest request, const RouteMatch& route) {
  // An absent body means one over the size limit. An empty body is present and goes on to the
  // gate.
  if (!request.body) return body_too_large_answer();
  GateOutcome gate = pass_role_gate(request.headers, state.gate_settings(), /*with_principal=*/true);
  if (!gate.allowed) return role_refusal_answer();
  // Has to precede the effect below, which moves away both the memory share and the principal read
  // here.
  count_share_for_principal(gate, request.memory.get());
  ApiEffectRequest effect{
      .method = std::move(request.method),
      .path = effect_path(request.target, request.headers),
      .body = std::move(*request.body),
      .principal = std::move(gate.principal),
      .contract_version = kApiContractVersion,
      .principal_from_roles_header = gate.principal_from_roles_header,
      .memory = std::move(request.memory),
  };
  // The route is copied because the caller's reference may be a default argument that ends with
  // the call. Moving the effect out makes the lambda good for one run only.
  return application_call(state, [&state, route, effect = std::move(effect)]() mutable {
    return effect_answer(state.application->execute(route, std::move(effect)));
  });
}

// GET /api/events: one frame, "ready" unless the query names the event.
HttpAnswer events_handler(const ServerState& state, const HttpRequest& request) {
  // Parsed before the gate, so a query that cannot be read answers 400 even to a caller without
  // the role.
  auto query = read_form_fields(target_query(request.target), {"event", "id"});
  if (!query) return plain_text_answer(400, std::move(query.error()));
  if (!pass_role_gate(request.headers, state.gate_settings(), /*with_principal=*/false).allowed) {
    return role_refusal_answer();
  }
  static const JsonValue kReadyData = [] {
    JsonObject data;
    data.insert_or_assign("ok", JsonValue(true));
    return JsonValue(std::move(data));
  }();
  // The results stand in the order of the names asked for: "event" first, "id" second.
  const std::optional<std::string>& event = (*query)[0];
  const std::optional<std::string>& id = (*query)[1];
  HttpAnswer answer;
  answer.content_type = "text/event-stream; charset=utf-8";
  answer.body = sse_frame(event ? std::string_view(*event) : std::string_view("ready"), kReadyData,
                          id ? std::optional<std::string_view>(*id) : std::nullopt);
  return answer;
}

// Routes whose handlers are not part of this build answer as the
// unavailable service does.
HttpAnswer unavailable_answer(HttpRequest request) {
  ApiEffectRequest effect;
  effect.method = std::move(request.method);
  effect.path = std::move(request.target);
  return effect_answer(unavailable_effect(std::move(effect)));
}

}  // namespace

std::string effect_path(std::string_view target, const RequestHeaders& headers) {
  std::string path(target);
  constexpr std::string_view kEvents = "/events";
  // The whole target is tested, query included: "?x=/events" at the end qualifies,
  // "/events?limit=3" does not.
  if (!path.ends_with(kEvents) || path.find("after_seq=") != std::string::npos) return path;
  const std::optional<std::string_view> last_event_id = headers.first("last-event-id");
  if (!last_event_id || last_event_id->empty() || !is_visible_ascii_header_value(*last_event_id)) return path;
  // The parsed number is only a check and is then dropped: "007" is appended as "007", while
  // 12345678901234567890 overflows and leaves the path as it was.
  if (!parse_decimal_i64(*last_event_id)) return path;
  path += "?after_seq=";
  path += *last_event_id;
  return path;
}

HttpAnswer effect_answer(ApiEffectResponse effect) {
  // Tested first, so that a type holding a line break never becomes a header; the effect's body is
  // dropped with it.
  if (!is_header_value(effect.content_type)) {
    return plain_text_answer(500, "Internal Server Error: the response content type is not a valid header value");
  }
  effect = well_formed_effect(std::move(effect));
  HttpAnswer answer;
  // 99 and 1000 become 500, while 100 and 999 go out unchanged. The body and content type are kept
  // in either case.
  answer.status = effect.status >= 100 && effect.status <= 999 ? effect.status : 500;
  answer.content_type = std::move(effect.content_type);
  answer.body = std::move(effect.body);
  answer.body_producer = std::move(effect.body_producer);
  return answer;
}

HandlerOutcome handle_request(const ServerState& state, RouteHandler handler, HttpRequest request,
                              const RouteMatch& route) {
  switch (handler) {
    case RouteHandler::kHealth: {
      HttpAnswer answer;
      answer.content_type = "application/json";
      answer.static_body = state.health_body;
      return answer;
    }
    case RouteHandler::kEffect:
      return effect_handler(state, std::move(request), route);
    case RouteHandler::kEvents:
      return events_handler(state, request);
    case RouteHandler::kOpenapi: {
      HttpAnswer answer;
      answer.content_type = "application/json";
      answer.static_body = frozen_openapi_document();
      return answer;
    }
    case RouteHandler::kMcp:
      return mcp_handler(state, std::move(request));
    case RouteHandler::kAuthLogin:
      return auth_login_handler(state, request);
    case RouteHandler::kAuthMe:
      return auth_me_handler(state, request);
    case RouteHandler::kAuthLogout:
      return auth_logout_handler();
    case RouteHandler::kDevToken:
      return dev_token_handler(state, request);
    case RouteHandler::kAuthCallback:
      return auth_callback_handler(state, request);
  }
  return unavailable_answer(std::move(request));
}

}  // namespace marnivole
