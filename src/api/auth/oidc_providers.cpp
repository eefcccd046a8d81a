/*
 * Turns the configured JSON text into a provider table, then answers two questions about it: which
 * provider name applies, and which entry that name leads to. The two record descriptions carry the
 * rules for each key, so the parsing call itself holds none. A login parses, selects and then
 * looks up; selection does not check that the name exists, so a wrong name comes to light in the
 * lookup. Failures travel as ready-made text in the error side of the result.
 */
#include "api/auth/oidc_providers.h"

#include "json/error_text.h"
#include "json/unicode_text.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<OidcProviderConfig>) {
  using R = OidcProviderConfig;
  // The order of the fields is part of the accepted format, because a record may also be written
  // as an array: ["","d","r","c"] fills name, discovery_url, redirect_uri and client_id. A field
  // inserted in the middle would shift the meaning of such arrays.
  static const JsonRecordDescription d = json_struct<R>("OidcProviderConfig", {
      json_defaulted<&R::name>("name"),
      json_required<&R::discovery_url>("discovery_url"),
      json_required<&R::redirect_uri>("redirect_uri"),
      json_required<&R::client_id>("client_id"),
      json_defaulted<&R::client_secret>("client_secret"),
      json_optional<&R::issuer>("issuer"),
      json_defaulted<&R::scopes>("scopes"),
      json_defaulted<&R::allowed>("allowed"),
      json_defaulted<&R::required_email>("required_email"),
  }).skipping_undeclared_keys();
  return d;
}

const JsonRecordDescription& json_description(std::type_identity<OidcProvidersConfig>) {
  using R = OidcProvidersConfig;
  static const JsonRecordDescription d = json_struct<R>("OidcProvidersConfig", {
      json_optional<&R::default_provider>("default_provider"),
      json_defaulted<&R::providers>("providers"),
  }).skipping_undeclared_keys();
  return d;
}

std::expected<OidcProvidersConfig, std::string> oidc_providers(const AuthConfig& config) {
  // The test for a missing value comes first because the trim dereferences the optional. The text
  // "{}" is not blank, so it passes and gives an empty table, for which selection can still report
  // "not configured".
  if (!config.oidc_providers_json || trim_unicode_white_space(*config.oidc_providers_json).empty()) {
    return std::unexpected(std::string(kOidcNotConfigured));
  }
  auto table = record_from_text<OidcProvidersConfig>(*config.oidc_providers_json);
  if (!table) return std::unexpected(std::string(kOidcConfigInvalid));
  return std::move(*table);
}

std::expected<std::string, std::string> select_oidc_provider(const OidcProvidersConfig& table,
                                                             const std::optional<std::string>& requested) {
  if (requested) return *requested;
  if (table.default_provider) return *table.default_provider;
  // `allowed` is not looked at here: a sole provider that is disallowed is still selected, and the
  // lookup then refuses it.
  if (table.providers.size() == 1) return table.providers.begin()->first;
  return std::unexpected(std::string(kOidcNotConfigured));
}

std::expected<const OidcProviderConfig*, std::string> find_oidc_provider(const OidcProvidersConfig& table,
                                                                          std::string_view name) {
  auto entry = table.providers.find(std::string(name));
  // An unknown name and a disallowed one give the same text, so the answer does not tell which of
  // the two it was.
  if (entry == table.providers.end() || !entry->second.allowed) {
    return std::unexpected(error_text("OIDC provider {} is not configured", {Quoted{name}}));
  }
  // The pointer leads into the caller's table, so it must not outlive that table or the entry.
  return &entry->second;
}

}  // namespace marnivole
