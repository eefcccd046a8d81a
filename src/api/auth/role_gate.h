// The role rule and where roles come from in header mode.
//
// ROLE RULE (`authorize`): no required role allows; else no held role
// refuses; else allowed when some held role equals some required role, or is
// "rw" where "ro" is required. Byte comparison, case kept.
//
// HEADER ROLES (`roles_from_headers`): the first `x-marnivole-roles` header,
// split at every comma, each piece trimmed of Unicode white space, empty
// pieces dropped, order, case and duplicates kept. A value holding a byte
// other than tab or 0x20-0x7E gives no roles.
//
// TRUST RULE. The header is a claim anyone can make, and "rw" holds every
// capability, so it is honoured only when the server trusts it:
// `roles_header_trusted` is true when MARNIVOLE_SERVER_TRUST_ROLES_HEADER is
// exactly "1" or the listener is bound to a loopback address (127.0.0.0/8,
// ::1, or an IPv4-mapped 127.x address). The server frame decides it once,
// after the bind, from the address actually bound, and stores it in
// AuthConfig::trust_roles_header. Untrusted, `roles_from_headers` answers no
// roles for every request: the gate then refuses any required role and the
// principal is the anonymous one with no roles, as for a request without the
// header. Token mode never reads the header.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_AUTH_ROLE_GATE_H_
#define MARNIVOLE_API_AUTH_ROLE_GATE_H_

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/auth/request_headers.h"
#include "json/json_reader.h"
#include "json/json_record.h"

namespace marnivole {

// Input of the role rule. JSON: both keys optional (empty), no other key, no
// key twice, elements strings only.
struct ApiAuthRequest {
  std::vector<std::string> roles;
  std::vector<std::string> required_roles;
};
const JsonRecordDescription& json_description(std::type_identity<ApiAuthRequest>);

bool authorize(std::span<const std::string> roles, std::span<const std::string> required_roles) noexcept;
inline bool authorize(const ApiAuthRequest& request) noexcept {
  return authorize(request.roles, request.required_roles);
}

// The rule over JSON text: {"allowed":true} or {"allowed":false}, or the
// reader's error (message with " at line L column C").
std::expected<std::string, JsonError> authorize_from_str(std::string_view text);

// The header roles, or none when `trusted` is false (the trust rule above).
std::vector<std::string> roles_from_headers(const RequestHeaders& headers, bool trusted);

// The trust rule: `setting` is MARNIVOLE_SERVER_TRUST_ROLES_HEADER (nullopt
// when unset), `bound_address` the numeric address of the bound listener
// ("127.0.0.1", "::1", "::ffff:127.0.0.2", "0.0.0.0", ...). A text that is
// not a numeric address is not loopback.
bool roles_header_trusted(std::optional<std::string_view> setting, std::string_view bound_address);

// Whether MARNIVOLE_SERVER_TRUST_ROLES_HEADER, as given, trusts the header on
// any listener: exactly "1". Any other value leaves the loopback rule alone
// in charge (the start names it, auth_setting_notices.h).
bool roles_header_trust_setting(std::string_view setting) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_ROLE_GATE_H_
