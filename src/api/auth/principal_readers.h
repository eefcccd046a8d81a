// The three readers through which operations look at a principal (the JSON
// object of request_identity.h). None fails: each falls back to "ro", the
// empty list or "anonymous".
//
// principal_role: "role" when a string, in ASCII lower case, if that is
//   exactly "ro" or "rw"; "ro" otherwise (other text, surrounding spaces, a
//   non-string, no key, a principal that is not an object).
// principal_strings(key): the value under `key` when a string, split at
//   every comma; when an array, its string elements (others skipped). Each
//   piece trimmed of Unicode white space, empty pieces dropped, the rest in
//   ASCII lower case, order and duplicates kept. Any other type or no key:
//   empty.
// principal_subject: the first of "sub", "user_id", "agent_id" that holds a
//   string (a blank one included: the later keys are then not consulted),
//   trimmed of Unicode white space, in ASCII lower case; "anonymous" when
//   that leaves nothing or no key holds a string.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_AUTH_PRINCIPAL_READERS_H_
#define MARNIVOLE_API_AUTH_PRINCIPAL_READERS_H_

#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"

namespace marnivole {

std::string principal_role(const JsonValue& principal);
std::vector<std::string> principal_strings(const JsonValue& principal, std::string_view key);
std::string principal_subject(const JsonValue& principal);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_PRINCIPAL_READERS_H_
