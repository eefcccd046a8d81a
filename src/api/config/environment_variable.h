// Reading the process environment the way every setting of the server is
// read: a variable that is unset, or whose value is not UTF-8, is absent; a
// set value is returned verbatim (not trimmed; the empty text stays empty).
// `environment_names` lists the names of every variable set, whatever its
// bytes, in the environment's order.
//
// Thread-safety: safe while nothing in the process changes the environment
// (the server never does).
#ifndef MARNIVOLE_API_CONFIG_ENVIRONMENT_VARIABLE_H_
#define MARNIVOLE_API_CONFIG_ENVIRONMENT_VARIABLE_H_

#include <optional>
#include <string>
#include <vector>

namespace marnivole {

std::optional<std::string> environment_variable(const char* name);
std::vector<std::string> environment_names();

}  // namespace marnivole

#endif  // MARNIVOLE_API_CONFIG_ENVIRONMENT_VARIABLE_H_
