/*
 * Runs a service call at once or hands it back for a blocking thread, and builds the fixed 500 and
 * 403 answers.
 */
#include "api/server/handler_outcome.h"

namespace marnivole {

HandlerOutcome application_call(const ServerState& state, BlockingCall call) {
  if (state.application->executes_on_io_thread()) return call_answer(call);
  // The parameter is moved into the variant, as a move-only function requires.
  return call;
}

HttpAnswer call_answer(BlockingCall& call) noexcept {
  try {
    return call();
  } catch (...) {
    return plain_text_answer(500, "Internal Server Error");
  }
}

HttpAnswer role_refusal_answer() {
  HttpAnswer answer;
  answer.status = 403;
  answer.content_type = "application/json";
  answer.static_body = kAuthForbiddenBody;
  return answer;
}

}  // namespace marnivole
