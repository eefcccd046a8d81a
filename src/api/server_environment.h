// Reading the server's settings from the environment.
//
//   environment(name, default)  `environment_variable(name)` (set and
//                               UTF-8, the empty text included), else the
//                               default
//   usable_environment(name)    the value when set, valid UTF-8 and not
//                               blank (Unicode white space only); passed on
//                               untrimmed
//   parse_required_roles(text)  split at ",", each piece trimmed of Unicode
//                               white space, empty pieces dropped, order,
//                               case and duplicates kept
//
// Thread-safety: reads the process environment, which nothing in the server
// writes.
#ifndef MARNIVOLE_API_SERVER_ENVIRONMENT_H_
#define MARNIVOLE_API_SERVER_ENVIRONMENT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnivole {

std::string environment(const char* name, std::string_view default_value);
std::optional<std::string> usable_environment(const char* name);
std::vector<std::string> parse_required_roles(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_ENVIRONMENT_H_
