// SyscallInput: the body of POST /api/syscall/v1/{op}, and syscall_input,
// its reader.
//
// The body is one JSON document: an object whose keys "version" (a string),
// "op" (a string) and "args" (an object, member order kept) may each appear
// once (other keys skipped unread, null refused for all three), or an array
// of those three in that order, shorter arrays leaving the rest at their
// defaults. After reading: version trimmed of white space, "v1" when that
// leaves nothing; op always the operation name of the path (the body's is
// never used); args {} when absent.
// A body that does not read: 422 MARNIVOLE_INVALID_REQUEST with the reader's
// text and position ("EOF while parsing a value at line 1 column 0" for an
// empty body; "invalid type: ..., expected struct SyscallInput" for another
// top-level value; "duplicate field `args`" for a repeated key).
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_SYSCALL_SYSCALL_INPUT_H_
#define MARNIVOLE_API_SYSCALL_SYSCALL_INPUT_H_

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/routes/api_effect.h"
#include "json/json_record.h"
#include "json/json_value.h"

namespace marnivole {

struct SyscallInput {
  std::string version;
  std::string op;
  JsonObject args;
};
const JsonRecordDescription& json_description(std::type_identity<SyscallInput>);

// The default version of a syscall and of the operation list.
inline constexpr std::string_view kSyscallVersion = "v1";

std::expected<SyscallInput, ApiEffectResponse> syscall_input(const ApiEffectRequest& request, std::string_view op);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SYSCALL_SYSCALL_INPUT_H_
