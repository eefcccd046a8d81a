/*
 * Answers the first request of a login with a redirect, by one of two routes that auth_login picks
 * from the configured mode. The development route checks the target, mints a token and puts it in
 * the location, without any outbound request. The provider route resolves a provider, fetches its
 * discovery document, makes fresh secrets and splits them between the location and the cookies,
 * which the callback later compares or sends on. Nothing is stored on the server between the two
 * requests; the cookies carry that state.
 */
#include "api/auth/oidc_login.h"

#include "api/auth/jwt_verifier.h"
#include "api/auth/login_cookies.h"
#include "api/auth/login_secrets.h"
#include "api/auth/oidc_providers.h"
#include "api/auth/url_parts.h"
#include "api/config/environment_variable.h"
#include "json/json_reader.h"

namespace marnivole {

namespace {

std::expected<LoginRedirect, AuthFailure> development_login(const AuthConfig& config, const LoginQuery& query,
                                                            const LoginEnvironment& environment) {
  if (query.redirect_uri && !development_redirect_allowed(*query.redirect_uri, environment.ui_url)) {
    return std::unexpected(AuthFailure{400, "redirect_uri must be a path or on the UI_URL origin"});
  }
  const std::string target = query.redirect_uri ? *query.redirect_uri : environment.ui_url.value_or("/");
  std::expected<std::string, AuthFailure> token = development_login_token(config, environment.dev, environment.now);
  if (!token) return std::unexpected(std::move(token.error()));
  return LoginRedirect{target + "?token=" + *token, {}};
}

// Separators go only between values, so ["openid","groups"] gives "openid groups" with no leading
// space.
std::string scope_of(const OidcProviderConfig& provider) {
  if (provider.scopes.empty()) return "openid email profile";
  std::string scope;
  for (const std::string& value : provider.scopes) {
    if (!scope.empty()) scope += ' ';
    scope += value;
  }
  return scope;
}

std::expected<LoginRedirect, AuthFailure> provider_login(const AuthConfig& config, const LoginQuery& query,
                                                         const HttpGet& get) {
  const auto bad_request = [](std::string detail) { return std::unexpected(AuthFailure{400, std::move(detail)}); };
  const auto bad_gateway = [](std::string detail) { return std::unexpected(AuthFailure{502, std::move(detail)}); };
  // Presence decides, not content: an empty redirect_uri is refused as well.
  if (query.redirect_uri) return bad_request("redirect_uri override is only allowed when AUTH_MODE=dev");
  auto table = oidc_providers(config);
  if (!table) return bad_request(std::move(table.error()));
  auto name = select_oidc_provider(*table, query.provider);
  if (!name) return bad_request(std::move(name.error()));
  auto provider = find_oidc_provider(*table, *name);
  if (!provider) return bad_request(std::move(provider.error()));

  std::optional<OutboundAnswer> discovery = get((*provider)->discovery_url);
  // A status outside 400-599 goes on to the parser, so a 302 with a usable body is accepted.
  if (!discovery || (discovery->status >= 400 && discovery->status <= 599)) {
    return bad_gateway("OIDC discovery request failed");
  }
  std::expected<JsonValue, JsonError> document = parse_json(discovery->body);
  // endpoint points into document, which has to stay alive until split_url has read it.
  const JsonValue* endpoint = document ? document->find("authorization_endpoint") : nullptr;
  if (endpoint == nullptr || !endpoint->is_string()) return bad_gateway("OIDC discovery response is invalid");

  const LoginSecrets secrets = LoginSecrets::generate();
  // Only the challenge travels in the URL. The verifier goes into a cookie, and the callback sends
  // it with the token request, which lets the provider tie both requests together.
  const std::string challenge = pkce_code_challenge(secrets.verifier);
  std::optional<UrlParts> url = split_url(endpoint->as_string());
  if (!url) return bad_gateway("OIDC authorization endpoint is invalid");
  const std::string scope = scope_of(**provider);
  LoginRedirect redirect;
  redirect.location = append_query_pairs(*url, {
                                                   {"client_id", (*provider)->client_id},
                                                   {"response_type", "code"},
                                                   {"scope", scope},
                                                   {"redirect_uri", (*provider)->redirect_uri},
                                                   {"state", secrets.state},
                                                   {"code_challenge", challenge},
                                                   {"code_challenge_method", "S256"},
                                                   {"nonce", secrets.nonce},
                                               });
  // Paired with kLoginCookieNames by index: state, verifier, nonce, provider. A change of order or
  // length there needs the same change here, since the loop runs to the length of the names.
  const std::string_view values[] = {secrets.state, secrets.verifier, secrets.nonce, *name};
  for (std::size_t i = 0; i < kLoginCookieNames.size(); ++i) {
    // A cookie that cannot be written does not stop the redirect; the callback then finds it
    // absent and answers with its "Missing" text.
    if (auto cookie = login_cookie_text(kLoginCookieNames[i], values[i])) redirect.set_cookies.push_back(*cookie);
  }
  return redirect;
}

}  // namespace

// Gathers the environment and the clock before the login runs; auth_login takes them as an
// argument, so a caller can supply fixed values instead.
LoginEnvironment LoginEnvironment::current() {
  LoginEnvironment environment;
  environment.ui_url = environment_variable("UI_URL");
  environment.dev = DevIdentity::from_environment();
  environment.now = unix_now_seconds();
  return environment;
}

bool development_redirect_allowed(std::string_view redirect_uri, const std::optional<std::string>& ui_url) {
  // Browsers read "//host" as another host and treat a backslash like a slash, so "/\host" would
  // leave the site too. Both forms are refused although they begin with a slash.
  if (redirect_uri.starts_with('/')) {
    return !redirect_uri.starts_with("//") && redirect_uri.find('\\') == std::string_view::npos;
  }
  if (!ui_url) return false;
  const std::optional<UrlParts> target = split_url(redirect_uri);
  const std::optional<UrlParts> ui = split_url(*ui_url);
  if (!target || !ui) return false;
  // The check that origin has a value matters: two empty optionals compare equal, so two URLs
  // without an origin would otherwise match.
  const std::optional<std::string> origin = url_origin(*target);
  return origin && origin == url_origin(*ui);
}

std::expected<LoginRedirect, AuthFailure> auth_login(const AuthConfig& config, const LoginQuery& query,
                                                     const LoginEnvironment& environment, const HttpGet& get) {
  if (config.development_mode()) return development_login(config, query, environment);
  return provider_login(config, query, get);
}

}  // namespace marnivole
