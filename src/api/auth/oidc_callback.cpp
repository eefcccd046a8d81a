/*
 * Finishes an OIDC login: it turns the provider's redirect into an application token and answers
 * the address that carries it. Control runs straight down auth_callback, and the first failed
 * check ends it with a status and a text. The local checks come before any network request, and
 * the user store is opened only once the ID token is verified and userinfo agrees with it. Time,
 * the new user id and the outbound requests are passed in, so a caller can fix them.
 */
#include "api/auth/oidc_callback.h"

#include <variant>

#include "api/auth/app_tokens.h"
#include "api/auth/auth_store.h"
#include "api/auth/jwt_verifier.h"
#include "api/auth/login_cookies.h"
#include "api/auth/oidc_id_token.h"
#include "api/auth/oidc_providers.h"
#include "api/config/environment_variable.h"
#include "contracts/random_uuid.h"
#include "json/json_reader.h"
#include "json/string_member.h"

namespace marnivole {

namespace {

// Returning std::unexpected rather than a full std::expected lets the same helper serve functions
// with different value types.
std::unexpected<AuthFailure> failure(std::uint16_t status, std::string detail) {
  return std::unexpected(AuthFailure{status, std::move(detail)});
}

// Statuses outside 400-599, such as 302, are not failures here; the body then decides whether the
// answer is usable.
bool failed_status(long status) { return status >= 400 && status <= 599; }

// Steps 1-6: the query and the cookies; answers the provider.
std::expected<OidcProviderConfig, AuthFailure> checked_request(const AuthConfig& config, const CallbackQuery& query,
                                                               const CallbackCookies& cookies) {
  if (config.development_mode()) return failure(400, "OIDC callback disabled (AUTH_MODE=dev)");
  // Tested before the code, because an error redirect normally has no code and would otherwise be
  // reported as a missing one.
  if (query.error) {
    return failure(400, "OIDC Error: " + *query.error + " - " + query.error_description.value_or(""));
  }
  if (!query.code || query.code->empty()) return failure(400, "Missing authorization code");
  // Equal values tie this callback to the browser that began the login. Absence on either side is
  // refused first, so two missing values never count as a match.
  if (!query.state || !cookies.state || *query.state != *cookies.state) return failure(400, "Invalid state");
  if (!cookies.verifier) return failure(400, "Missing PKCE verifier");
  if (!cookies.nonce) return failure(400, "Missing nonce");
  if (!cookies.provider) return failure(400, "Missing provider");
  auto table = oidc_providers(config);
  if (!table) return failure(400, std::move(table.error()));
  auto provider = find_oidc_provider(*table, *cookies.provider);
  if (!provider) return failure(400, std::move(provider.error()));
  // Answered by value, since the provider table is local and ends with this function.
  return **provider;
}

// A JSON answer of a provider request: `not_sent` when the request could not
// be sent or failed with 400-599, `not_json` when the body does not read.
std::expected<JsonValue, AuthFailure> json_answer(const std::optional<OutboundAnswer>& answer,
                                                  std::string_view not_sent, std::string_view not_json) {
  if (!answer || failed_status(answer->status)) return failure(502, std::string(not_sent));
  std::expected<JsonValue, JsonError> document = parse_json(answer->body);
  if (!document) return failure(502, std::string(not_json));
  return std::move(*document);
}

// Step 21's flag: the token's claim when it has one, else userinfo's.
bool email_verified(const JsonObject& claims, const JsonValue& userinfo) {
  // A claim that is present decides even when it is false or not a boolean: false in the token
  // beats true in userinfo, and the string "true" counts as not verified.
  const JsonValue* flag = claims.find("email_verified");
  if (flag == nullptr) flag = userinfo.find("email_verified");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

}  // namespace

CallbackCookies CallbackCookies::from_headers(const RequestHeaders& headers) {
  // The fields are filled by position and all four initialisers have the same type, so the
  // compiler would not notice a swap. The indexes must stay in step with the order of
  // kLoginCookieNames.
  return CallbackCookies{request_cookie(headers, kLoginCookieNames[0]), request_cookie(headers, kLoginCookieNames[1]),
                         request_cookie(headers, kLoginCookieNames[2]), request_cookie(headers, kLoginCookieNames[3])};
}

CallbackEnvironment CallbackEnvironment::current() {
  CallbackEnvironment environment;
  environment.ui_url = environment_variable("UI_URL");
  // Read once per callback, so the ID token is checked and the application token minted against
  // the same second.
  environment.now = unix_now_seconds();
  environment.new_user_id = uuid_hyphenated(uuid_v4());
  return environment;
}

std::expected<std::string, AuthFailure> auth_callback(const AuthConfig& config, const CallbackQuery& query,
                                                      const CallbackCookies& cookies,
                                                      const CallbackEnvironment& environment,
                                                      const OidcOutbound& outbound) {
  // 1-6.
  std::expected<OidcProviderConfig, AuthFailure> provider = checked_request(config, query, cookies);
  if (!provider) return std::unexpected(std::move(provider.error()));

  // 7-8. Discovery.
  constexpr std::string_view kDiscoveryInvalid = "OIDC discovery response is invalid";
  std::expected<JsonValue, AuthFailure> discovery =
      json_answer(outbound.get(provider->discovery_url), "OIDC discovery request failed", kDiscoveryInvalid);
  if (!discovery) return std::unexpected(std::move(discovery.error()));
  const std::string* token_endpoint = string_member(*discovery, "token_endpoint");
  if (token_endpoint == nullptr) return failure(502, std::string(kDiscoveryInvalid));

  // 9-10. The code exchange.
  FormPairs form = {{"client_id", provider->client_id},
                    {"grant_type", "authorization_code"},
                    {"code", *query.code},
                    {"redirect_uri", provider->redirect_uri},
                    {"code_verifier", *cookies.verifier}};
  // A client without a secret sends no such field at all, rather than an empty one.
  if (!provider->client_secret.empty()) form.emplace_back("client_secret", provider->client_secret);
  std::expected<JsonValue, AuthFailure> tokens = json_answer(
      outbound.post_form(*token_endpoint, form), "OIDC token exchange failed", "OIDC token response is invalid");
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  const std::string* id_token = string_member(*tokens, "id_token");
  if (id_token == nullptr) return failure(400, "Missing id_token");
  const std::string* access_token = string_member(*tokens, "access_token");
  if (access_token == nullptr) return failure(400, "Missing access_token");

  // 11. The key set.
  const std::string* jwks_uri = string_member(*discovery, "jwks_uri");
  // The order of the checks decides which failure is reported: with both id_token and jwks_uri
  // missing, the answer is 400 for the token, not 502 for discovery.
  if (jwks_uri == nullptr) return failure(502, std::string(kDiscoveryInvalid));
  std::optional<OutboundAnswer> jwks_answer = outbound.get(*jwks_uri);
  // Does not go through json_answer because parse_jwk_set reads the body text itself.
  if (!jwks_answer || failed_status(jwks_answer->status)) return failure(502, "OIDC JWKS request failed");
  std::optional<JwkSet> keys = parse_jwk_set(jwks_answer->body);
  if (!keys) return failure(502, "OIDC JWKS is invalid");

  // 12-16. The ID token, against the provider's issuer.
  IdTokenExpectations expected{provider->issuer, provider->client_id, *cookies.nonce};
  // A configured issuer takes precedence; the one from discovery only fills the gap.
  if (!expected.issuer) {
    if (const std::string* issuer = string_member(*discovery, "issuer")) expected.issuer = *issuer;
  }
  std::expected<JsonObject, AuthFailure> claims = verify_id_token(*id_token, *keys, expected, environment.now);
  if (!claims) return std::unexpected(std::move(claims.error()));

  // 17. Userinfo.
  const std::string* userinfo_endpoint = string_member(*discovery, "userinfo_endpoint");
  if (userinfo_endpoint == nullptr) return failure(502, std::string(kDiscoveryInvalid));
  std::expected<JsonValue, AuthFailure> userinfo = json_answer(outbound.get_bearer(*userinfo_endpoint, *access_token),
                                                               "OIDC userinfo request failed", "OIDC userinfo is invalid");
  if (!userinfo) return std::unexpected(std::move(userinfo.error()));

  // 18. The subject.
  const std::string* subject = string_member(*claims, "sub");
  if (subject == nullptr) return failure(401, "Invalid id_token");
  const std::string* userinfo_subject = string_member(*userinfo, "sub");
  // The userinfo answer carries no proof of whom it describes. Without this comparison, the e-mail
  // address and name of another account could be joined to the verified subject.
  if (userinfo_subject == nullptr || *userinfo_subject != *subject) {
    return failure(401, "userinfo subject does not match validated id_token subject");
  }

  // 19. The e-mail address.
  const std::string* claim_email = string_member(*claims, "email");
  const std::string* userinfo_email = string_member(*userinfo, "email");
  // Only two addresses that differ are refused. When just one side has an address, that one is
  // used, and the comparison is exact, so a difference in case also refuses.
  if (claim_email != nullptr && userinfo_email != nullptr && *claim_email != *userinfo_email) {
    return failure(401, "userinfo email does not match validated id_token email");
  }
  const std::string* email = claim_email != nullptr ? claim_email : userinfo_email;
  if (email == nullptr) return failure(400, "OIDC identity missing email");

  // 20-21. The user.
  std::expected<AuthStore, std::string> store = AuthStore::from_config(config);
  if (!store) return failure(500, "Auth store failed: " + store.error());
  ResolveExternalIdentity identity;
  identity.issuer = *expected.issuer;
  identity.subject = *subject;
  identity.email = *email;
  // The token's name is preferred to the one from userinfo; with neither, display_name keeps its
  // default.
  if (const std::string* name = string_member(*claims, "name")) {
    identity.display_name = *name;
  } else if (const std::string* userinfo_name = string_member(*userinfo, "name")) {
    identity.display_name = *userinfo_name;
  }
  identity.user_id = environment.new_user_id;
  identity.global_role = "ro";
  identity.global_ns = "docs";
  identity.email_verified = email_verified(*claims, *userinfo);
  std::expected<IdentityResolution, StoreError> resolved = store->resolve_external_identity(identity);
  // An error here is a fault of the store and gives 500; a resolution that holds no AuthUser is a
  // refused identity and gives 401.
  if (!resolved) return failure(500, "Auth store failed: " + resolved.error().display());
  const AuthUser* user = std::get_if<AuthUser>(&*resolved);
  if (user == nullptr) return failure(401, "OIDC identity email is not verified");

  // 22-23. The application token.
  if (!user->is_active) return failure(401, "User is inactive");
  // Minted from the user the store answered, not from the identity sent to it, so the "ro" and
  // "docs" above do not reach the token directly.
  std::expected<std::string, std::string> token = mint_app_token(config, *user, environment.now);
  if (!token) return failure(500, std::move(token.error()));
  // Without UI_URL the result is "/?token=" followed by the token.
  const std::string target = environment.ui_url.value_or("/");
  return target + "?token=" + *token;
}

}  // namespace marnivole
