// The handlers of the frame's routes. A handler answers at once, or hands
// back the work that must run on a blocking thread (a call of the
// application service, unless the service runs on the I/O thread) together
// with its conversion to an answer.
//
// Thread-safety: handlers only read the shared `ServerState`; a blocking
// call may run on any thread while the state lives.
#ifndef MARNIVOLE_API_SERVER_REQUEST_HANDLERS_H_
#define MARNIVOLE_API_SERVER_REQUEST_HANDLERS_H_

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "api/routes/api_effect.h"
#include "api/routes/router.h"
#include "api/server/http_message.h"
#include "api/server/server_state.h"

namespace marnivole {

using BlockingCall = std::move_only_function<HttpAnswer()>;
using HandlerOutcome = std::variant<HttpAnswer, BlockingCall>;

HandlerOutcome handle_request(const ServerState& state, RouteHandler handler, HttpRequest request,
                              const RouteMatch& route = {});

// A call of the application service as a handler's outcome: answered at
// once (by call_answer) when the service executes on the I/O thread, else
// handed back as a blocking call.
HandlerOutcome application_call(const ServerState& state, BlockingCall call);

// The answer of a blocking call; an exception that escapes it is answered
// 500, so that it never reaches the thread's event loop.
HttpAnswer call_answer(BlockingCall& call) noexcept;

// The effect path of the generic handler: the request target, with
// "?after_seq=" and the last-event-id header appended when the target ends
// in "/events", holds no "after_seq=", and the header is a signed 64-bit
// decimal integer (appended as received).
std::string effect_path(std::string_view target, const RequestHeaders& headers);

// An effect as an HTTP answer: its status (500 when outside 100..999), its
// content type and body; 500 with a plain-text body when the content type
// is not a valid header value.
HttpAnswer effect_answer(ApiEffectResponse effect);

// The 403 answer of the role gate.
HttpAnswer role_refusal_answer();

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_REQUEST_HANDLERS_H_
