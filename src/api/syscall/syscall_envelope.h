// The success envelope of a syscall and the audit word of its answer.
//
// syscall_result: an answer outside 200..299 comes back unchanged; a 2xx
//   answer becomes 200 {"version", "op", "status": "ok", "result": its body
//   read as JSON, {} when it does not read} (the inner status and content
//   type are dropped).
// syscall_audit_status: "error" for a status of 400 or more; "blocked" when
//   the body is a JSON object whose "status" is exactly "blocked"; else "ok".
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_SYSCALL_SYSCALL_ENVELOPE_H_
#define MARNIVOLE_API_SYSCALL_SYSCALL_ENVELOPE_H_

#include <string_view>

#include "api/routes/api_effect.h"
#include "json/json_value.h"

namespace marnivole {

ApiEffectResponse syscall_result(std::string_view version, std::string_view op, ApiEffectResponse inner);
std::string_view syscall_audit_status(const ApiEffectResponse& answer);

// {"version", "op", "status"} followed by nothing: the head of every
// envelope (the caller appends "result" and what else it answers).
JsonObject syscall_envelope_head(std::string_view version, std::string_view op, std::string_view status);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SYSCALL_SYSCALL_ENVELOPE_H_
