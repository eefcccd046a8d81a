// The PostgreSQL service's answer to a request text holding U+0000.
//
// A PostgreSQL text value cannot hold U+0000, and the store refuses a
// statement that would carry one before sending it, with the error
// DatabaseError::NulTextParameter. Which statement meets the text depends on
// the route, and each route words its store failures its own way (500
// MARNIVOLE_STORE_ERROR, or its 409 conflict); the mapping of a store error
// to an answer (route_errors.h) marks the answer to that error
// (refused_nul_text). Either way the text is the client's, so this one rule
// turns such an answer into the client's error:
//
//   refuse_nul_text(request, answer): when `answer` is marked and the
//   request holds a text with U+0000, the answer is 422
//   MARNIVOLE_INVALID_REQUEST
//   "{field} must not contain U+0000 (a PostgreSQL text cannot hold it)";
//   any other answer is returned unchanged.
//
// nul_text_field names the text: the path of the shallowest string holding
// U+0000 in the request body (members in body order before the next level:
// "workflow_id", "args.workflow_id", "nodes[0].id"); a member name holding
// one names its object ("a key of initial_state", "a key of the body").
// Without one in the body, the caller's claims are searched the same way
// ("token claim sub"). None: no field, and the answer stays as it was (the
// text did not come from this request).
//
// The SQLite store holds U+0000 like any other character, so its answers are
// never marked.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_APPLICATION_NUL_TEXT_REFUSAL_H_
#define MARNIVOLE_API_APPLICATION_NUL_TEXT_REFUSAL_H_

#include <optional>
#include <string>

#include "api/routes/api_effect.h"

namespace marnivole {

std::optional<std::string> nul_text_field(const ApiEffectRequest& request);
ApiEffectResponse refuse_nul_text(const ApiEffectRequest& request, ApiEffectResponse answer);

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_NUL_TEXT_REFUSAL_H_
