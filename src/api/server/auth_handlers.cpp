/*
 * Turns HTTP requests into arguments for the auth functions, and their results or failures back
 * into answers. The token, identity and logout handlers answer directly; login and callback first
 * take what they need out of the request, then return a BlockingCall whose closure does the rest.
 * Both closures start from redirect_response and add Set-Cookie fields to its answer. A failure
 * from an auth function leaves through auth_error, while a query that cannot be read is answered
 * in plain text before any closure is made.
 */
#include "api/server/auth_handlers.h"

#include <utility>

#include "api/auth/app_tokens.h"
#include "api/auth/jwt_verifier.h"
#include "api/auth/login_cookies.h"
#include "api/auth/me_answer.h"
#include "api/auth/oidc_callback.h"
#include "api/auth/oidc_login.h"
#include "api/auth/outbound_http.h"
#include "api/server/form_query.h"
#include "api/server/json_body.h"
#include "json/json_writer.h"

namespace marnivole {

HttpAnswer auth_error(std::uint16_t status, std::string_view detail) {
  return json_answer(status, auth_error_body(detail));
}

HttpAnswer redirect_response(std::string_view location) {
  // The check comes before the field is written: a line break in a location would end the header
  // there, and the text after it would be read as a field of its own.
  if (!is_header_value(location)) return auth_error(500, "Invalid redirect URL");
  HttpAnswer answer;
  answer.status = 307;
  answer.fields.emplace_back("location", std::string(location));
  return answer;
}

void append_login_cookie(HttpAnswer& answer, std::string_view name, std::string_view value) {
  if (auto text = login_cookie_text(name, value)) answer.fields.emplace_back("set-cookie", std::move(*text));
}

void delete_login_cookies(HttpAnswer& answer) {
  // Each deletion is a field of its own, appended after those already present, because several
  // cookies cannot be joined in one Set-Cookie field.
  for (std::string_view name : kLoginCookieNames) answer.fields.emplace_back("set-cookie", deleted_login_cookie_text(name));
}

HttpAnswer dev_token_handler(const ServerState& state, const HttpRequest& request) {
  std::expected<JsonValue, HttpAnswer> body = json_body(request);
  // The extractor's error is already a whole answer with its own status, so it is passed on as it
  // is instead of going through auth_error.
  if (!body) return std::move(body.error());
  std::expected<std::string, AuthFailure> token = dev_endpoint_token(state.api.auth, *body, unix_now_seconds());
  if (!token) return auth_error(token.error());
  std::string answer = R"({"token":)";
  push_compact_json_string(answer, *token);
  answer += '}';
  return json_answer(200, std::move(answer));
}

HttpAnswer auth_me_handler(const ServerState& state, const HttpRequest& request) {
  std::expected<JsonObject, AuthFailure> me = me_answer(request.headers, state.api.auth);
  if (!me) return auth_error(me.error());
  return json_answer(200, compact_json(JsonValue(std::move(*me))));
}

HttpAnswer auth_logout_handler() { return json_answer(200, R"({"ok":true})"); }

HandlerOutcome auth_login_handler(const ServerState& state, const HttpRequest& request) {
  auto fields = read_form_fields(target_query(request.target), {"redirect_uri", "provider"});
  if (!fields) return plain_text_answer(400, std::move(fields.error()));
  // The values come back in the order the names were asked for: 0 is redirect_uri, 1 is provider.
  // A change to the list of names must change these indexes too.
  LoginQuery query{std::move((*fields)[0]), std::move((*fields)[1])};
  // The closure may run after this handler has returned, so it owns the query and captures nothing
  // of the request. The state is held by reference and must outlive the call.
  return BlockingCall([&state, query = std::move(query)]() -> HttpAnswer {
    std::expected<LoginRedirect, AuthFailure> login =
        auth_login(state.api.auth, query, LoginEnvironment::current(), &http_get);
    if (!login) return auth_error(login.error());
    HttpAnswer answer = redirect_response(login->location);
    for (std::string& cookie : login->set_cookies) answer.fields.emplace_back("set-cookie", std::move(cookie));
    return answer;
  });
}

HandlerOutcome auth_callback_handler(const ServerState& state, const HttpRequest& request) {
  auto fields = read_form_fields(target_query(request.target), {"state", "code", "error", "error_description"});
  if (!fields) return plain_text_answer(400, std::move(fields.error()));
  CallbackQuery query{std::move((*fields)[0]), std::move((*fields)[1]), std::move((*fields)[2]),
                      std::move((*fields)[3])};
  // Read here, not in the closure, since the closure does not keep the request and its headers.
  CallbackCookies cookies = CallbackCookies::from_headers(request.headers);
  return BlockingCall([&state, query = std::move(query), cookies = std::move(cookies)]() -> HttpAnswer {
    std::expected<std::string, AuthFailure> location =
        auth_callback(state.api.auth, query, cookies, CallbackEnvironment::current(), OidcOutbound{});
    // A failed callback returns before the deletions, so its answer carries no Set-Cookie field.
    if (!location) return auth_error(location.error());
    HttpAnswer answer = redirect_response(*location);
    delete_login_cookies(answer);
    return answer;
  });
}

}  // namespace marnivole
