// The OIDC provider table: OIDC_PROVIDERS_JSON parsed, and how the login and
// the callback choose and look up a provider.
//
//   OidcProvidersConfig   {"default_provider": string or null (absent),
//                          "providers": {name: OidcProviderConfig} ({})}
//   OidcProviderConfig    name ("" when absent), discovery_url*, redirect_uri*,
//                         client_id*, client_secret (""), issuer (string or
//                         null: absent), scopes ([]), allowed (true),
//                         required_email (true); * required
//
// Reading (`oidc_providers`): absent, empty or Unicode-white-space-only text
// is "OIDC provider is not configured". Otherwise the whole text must read:
// unknown keys are skipped at both levels, a key given twice in a provider
// object or at the top level, a missing required key, a wrong type or null
// for a string other than `issuer` makes the whole table "OIDC provider
// configuration is invalid" (the reader's own text is not shown: the table
// may hold client secrets). A provider name given twice in `providers`: the
// later entry wins. Each record may also be written as an array of its values
// in declaration order, trailing optional values left out. Nothing is
// cached; each call parses again.
//
// Selection (the login only): the name the login gives (even empty), else
// `default_provider` (not checked here), else the one key of a table of
// exactly one provider, else "OIDC provider is not configured".
//
// Lookup (login and callback): the entry with exactly that key whose
// `allowed` is true; else the text "OIDC provider {quoted name} is not
// configured", the name in the quoted debug form (json/quote_debug.h).
//
// All failures are answered 400 {"detail": text} by the callers.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_AUTH_OIDC_PROVIDERS_H_
#define MARNIVOLE_API_AUTH_OIDC_PROVIDERS_H_

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/auth/auth_config.h"
#include "json/json_record.h"

namespace marnivole {

struct OidcProviderConfig {
  std::string name;
  std::string discovery_url;
  std::string redirect_uri;
  std::string client_id;
  std::string client_secret;
  std::optional<std::string> issuer;
  std::vector<std::string> scopes;
  bool allowed = true;
  bool required_email = true;
};
const JsonRecordDescription& json_description(std::type_identity<OidcProviderConfig>);

struct OidcProvidersConfig {
  std::optional<std::string> default_provider;
  std::map<std::string, OidcProviderConfig> providers;
};
const JsonRecordDescription& json_description(std::type_identity<OidcProvidersConfig>);

inline constexpr std::string_view kOidcNotConfigured = "OIDC provider is not configured";
inline constexpr std::string_view kOidcConfigInvalid = "OIDC provider configuration is invalid";

std::expected<OidcProvidersConfig, std::string> oidc_providers(const AuthConfig& config);

// The chosen provider name for a login that names `requested` (nullopt: none).
std::expected<std::string, std::string> select_oidc_provider(const OidcProvidersConfig& table,
                                                             const std::optional<std::string>& requested);

// The allowed provider of that exact name.
std::expected<const OidcProviderConfig*, std::string> find_oidc_provider(const OidcProvidersConfig& table,
                                                                          std::string_view name);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_OIDC_PROVIDERS_H_
