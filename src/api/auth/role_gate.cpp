/*
 * Decides whether held roles satisfy required ones, and supplies the held roles from a request
 * header when that header is trusted. Trust is worked out separately from a setting and the
 * listener's bound address, and reaches the header reader as a plain flag. The JSON entry point
 * parses its input into a record and applies the same rule.
 */
#include "api/auth/role_gate.h"

#include <arpa/inet.h>

#include <cstring>

#include "json/unicode_text.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<ApiAuthRequest>) {
  using R = ApiAuthRequest;
  static const JsonRecordDescription d = json_struct<R>("ApiAuthRequest", {
      json_defaulted<&R::roles>("roles"),
      json_defaulted<&R::required_roles>("required_roles"),
  });
  return d;
}

bool authorize(std::span<const std::string> roles, std::span<const std::string> required_roles) noexcept {
  if (required_roles.empty()) return true;
  for (const std::string& required : required_roles) {
    for (const std::string& held : roles) {
      // One match is enough: held {ops} passes required {admin, ops}. The second test is the only
      // implication between roles.
      if (held == required || (held == "rw" && required == "ro")) return true;
    }
  }
  return false;
}

std::expected<std::string, JsonError> authorize_from_str(std::string_view text) {
  std::expected<ApiAuthRequest, JsonError> request = record_from_text<ApiAuthRequest>(text);
  if (!request) return std::unexpected(std::move(request.error()));
  return std::string(authorize(*request) ? R"({"allowed":true})" : R"({"allowed":false})");
}

std::vector<std::string> roles_from_headers(const RequestHeaders& headers, bool trusted) {
  std::vector<std::string> roles;
  if (!trusted) return roles;
  const std::optional<std::string_view> value = headers.first("x-marnivole-roles");
  // Checked before splitting, so a bad byte in one piece discards every role in the value.
  if (!value || !is_visible_ascii_header_value(*value)) return roles;
  for (std::string_view piece : split_trimmed(*value, ',')) roles.emplace_back(piece);
  return roles;
}

bool roles_header_trust_setting(std::string_view setting) noexcept { return setting == "1"; }

bool roles_header_trusted(std::optional<std::string_view> setting, std::string_view bound_address) {
  if (setting && roles_header_trust_setting(*setting)) return true;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string address(bound_address);
  unsigned char v4[4];
  // The bytes come in network order, so v4[0] is the first number of the address, 127 for
  // 127.255.3.4.
  if (inet_pton(AF_INET, address.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, address.c_str(), v6) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  return std::memcmp(v6, kMappedPrefix, 12) == 0 && v6[12] == 127;
}

}  // namespace marnivole
