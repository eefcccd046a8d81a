// The handlers of the frame's routes: handle_request hands a request to the
// handler that its row names (the effect envelope, the event stream, health,
// OpenAPI, and the handlers of auth_handlers.h and mcp_endpoint.h). What a
// handler answers is a HandlerOutcome (handler_outcome.h).
//
// Thread-safety: handlers only read the shared `ServerState`; a blocking
// call may run on any thread while the state lives.
#ifndef MARNIVOLE_API_SERVER_REQUEST_HANDLERS_H_
#define MARNIVOLE_API_SERVER_REQUEST_HANDLERS_H_

#include <string>
#include <string_view>

#include "api/routes/api_effect.h"
#include "api/routes/router.h"
#include "api/server/handler_outcome.h"
#include "api/server/http_message.h"
#include "api/server/server_state.h"

namespace marnivole {

HandlerOutcome handle_request(const ServerState& state, RouteHandler handler, HttpRequest request,
                              const RouteMatch& route = {});

// The effect path of the generic handler: the request target, with
// "?after_seq=" and the last-event-id header appended when the target ends
// in "/events", holds no "after_seq=", and the header is a signed 64-bit
// decimal integer (appended as received).
std::string effect_path(std::string_view target, const RequestHeaders& headers);

// An effect as an HTTP answer: its status (500 when outside 100..999), its
// content type and body, made well-formed UTF-8 (well_formed_effect); 500
// with a plain-text body when the content type is not a valid header value.
HttpAnswer effect_answer(ApiEffectResponse effect);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_REQUEST_HANDLERS_H_
