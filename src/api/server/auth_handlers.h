// The handlers of five authentication routes, which pass neither the role
// gate nor the application service:
//
//   POST /auth/dev-token   the JSON body extractor first (its 415/413/400
//                          even when the endpoint is disabled), then
//                          dev_endpoint_token: 200 {"token": ...}
//   GET  /api/auth/me      me_answer: 200 with the caller's identity, or 401
//   POST /api/auth/logout  200 {"ok":true}; reads nothing, revokes nothing
//   GET  /api/auth/login   the query read by the form reader (a field given
//                          twice: 400 plain text), then auth_login on the
//                          blocking pool (it may ask the provider's discovery
//                          document): a 307 with the login cookies
//   GET  /api/auth/callback the query read likewise (state, code, error,
//                          error_description) and the login cookies, then
//                          auth_callback on the blocking pool (provider
//                          requests, the auth store): a 307 to the user
//                          interface that deletes the login cookies
//
// Their errors are `auth_error` answers: the status and {"detail": text}.
//
// Thread-safety: handlers only read the shared ServerState.
#ifndef MARNIVOLE_API_SERVER_AUTH_HANDLERS_H_
#define MARNIVOLE_API_SERVER_AUTH_HANDLERS_H_

#include <cstdint>
#include <string_view>

#include "api/auth/auth_failure.h"
#include "api/server/handler_outcome.h"
#include "api/server/http_message.h"
#include "api/server/server_state.h"

namespace marnivole {

// status, content type application/json, body {"detail": detail}.
HttpAnswer auth_error(std::uint16_t status, std::string_view detail);
inline HttpAnswer auth_error(const AuthFailure& failure) { return auth_error(failure.status, failure.detail); }

// 307 with one Location field holding `location` byte for byte and an empty
// body; 500 "Invalid redirect URL" when a header cannot carry it. Callers add
// their Set-Cookie fields to whichever answer this gives.
HttpAnswer redirect_response(std::string_view location);

// Appends the Set-Cookie field of a login cookie (left out when a header
// cannot carry it), or of the four deletions in order.
void append_login_cookie(HttpAnswer& answer, std::string_view name, std::string_view value);
void delete_login_cookies(HttpAnswer& answer);

HttpAnswer dev_token_handler(const ServerState& state, const HttpRequest& request);
HttpAnswer auth_me_handler(const ServerState& state, const HttpRequest& request);
HttpAnswer auth_logout_handler();
HandlerOutcome auth_login_handler(const ServerState& state, const HttpRequest& request);
HandlerOutcome auth_callback_handler(const ServerState& state, const HttpRequest& request);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_AUTH_HANDLERS_H_
