// Reading the server's settings from the environment.
//
//   environment(name, default)  `environment_variable(name)` (set and
//                               UTF-8, the empty text included), else the
//                               default
//   usable_environment(name)    the value when set, valid UTF-8 and not
//                               blank (Unicode white space only); passed on
//                               untrimmed. Else why not, in words that
//                               follow the name, so that a start notice
//                               never calls a value given "not set": "is
//                               not set", "is set but empty", "is set to
//                               white space only", "is not UTF-8"
//   parse_required_roles(text)  split at ",", each piece trimmed of Unicode
//                               white space, empty pieces dropped, order,
//                               case and duplicates kept
//   with_connection_limits(options)
//                               `options` with what the environment sets:
//                               MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS (the
//                               body's time limit),
//                               MARNIVOLE_SERVER_MAX_CONNECTIONS (open
//                               connections at once) and
//                               MARNIVOLE_SERVER_MEMORY_BUDGET_MIB (the
//                               memory budget in MiB), read by the rule and
//                               within the bounds of
//                               api/config/number_setting.h; a variable
//                               whose default applies there leaves the
//                               option as it is
//
// Thread-safety: reads the process environment, which nothing in the server
// writes.
#ifndef MARNIVOLE_API_SERVER_SERVER_ENVIRONMENT_H_
#define MARNIVOLE_API_SERVER_SERVER_ENVIRONMENT_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server/http_server.h"

namespace marnivole {

std::string environment(const char* name, std::string_view default_value);
std::expected<std::string, std::string> usable_environment(const char* name);
std::vector<std::string> parse_required_roles(std::string_view text);
HttpServerOptions with_connection_limits(HttpServerOptions options);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_SERVER_ENVIRONMENT_H_
