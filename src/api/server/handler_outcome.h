// What a handler of the frame's routes answers: an answer at once, or the
// work that must run on a blocking thread (a call of the application
// service, unless the service runs on the I/O thread) together with its
// conversion to an answer. The frame's handlers (request_handlers.h,
// auth_handlers.h, mcp_endpoint.h) build their outcomes with these.
//
// Thread-safety: a blocking call may run on any thread while the state
// lives; the functions only read the shared `ServerState`.
#ifndef MARNIVOLE_API_SERVER_HANDLER_OUTCOME_H_
#define MARNIVOLE_API_SERVER_HANDLER_OUTCOME_H_

#include <functional>
#include <variant>

#include "api/routes/api_effect.h"
#include "api/server/http_message.h"
#include "api/server/server_state.h"

namespace marnivole {

using BlockingCall = std::move_only_function<HttpAnswer()>;
using HandlerOutcome = std::variant<HttpAnswer, BlockingCall>;

// A call of the application service as a handler's outcome: answered at
// once (by call_answer) when the service executes on the I/O thread, else
// handed back as a blocking call.
HandlerOutcome application_call(const ServerState& state, BlockingCall call);

// The answer of a blocking call; an exception that escapes it is answered
// 500, so that it never reaches the thread's event loop.
HttpAnswer call_answer(BlockingCall& call) noexcept;

// The 403 answer of the role gate.
HttpAnswer role_refusal_answer();

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_HANDLER_OUTCOME_H_
