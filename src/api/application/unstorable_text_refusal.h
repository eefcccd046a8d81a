// The PostgreSQL service's answer to a request text its store cannot hold.
//
// A PostgreSQL text value cannot hold U+0000 nor bytes that are not UTF-8,
// and the database refuses a value past one of its limits (an index entry,
// where ids go, holds a few kilobytes). The store refuses the first two
// before it sends the statement, the database the third
// (text_parameter_refusal.h names the kinds). Which statement meets the text
// depends on the route, and each route words its store failures its own way
// (500 MARNIVOLE_STORE_ERROR, or its 409 conflict); the mapping of a store
// error to an answer (route_errors.h) marks the answer with the kind
// (refused_text). Either way the text is the client's, so this one rule
// turns such an answer into the client's error:
//
//   refuse_unstorable_text(request, route, answer): when `answer` is marked
//   and the request holds a text of that kind, the answer is 422
//   MARNIVOLE_INVALID_REQUEST with the message
//     U+0000:       "{field} must not contain U+0000 (a PostgreSQL text cannot hold it)"
//     not UTF-8:    "{field} must be UTF-8 (a PostgreSQL text cannot hold other bytes)"
//     past a limit: "{field} is too long for the PostgreSQL store ({n} bytes)"
//   any other answer is returned unchanged.
//
// unstorable_text_field names the text. The texts of a request, in the
// order searched: the body's (members in body order before the next level:
// "workflow_id", "args.workflow_id", "nodes[0].id"; a member name names its
// object: "a key of initial_state", "a key of the body"), the path's
// captured segments (named as in the route's template: "run_id"), the
// query's values (by their key, read raw as the routes read them), the
// caller's claims ("token claim sub", searched as the body is). For U+0000
// and bytes that are not UTF-8 the first text holding them is named; for a
// value past a limit, the longest text (the first of equals). None: no such
// text, and the answer stays as it was (the text did not come from this
// request).
//
// The SQLite store holds all of these like any other text, so its answers
// are never marked.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_APPLICATION_UNSTORABLE_TEXT_REFUSAL_H_
#define MARNIVOLE_API_APPLICATION_UNSTORABLE_TEXT_REFUSAL_H_

#include <optional>
#include <string>

#include "api/routes/api_effect.h"
#include "api/routes/route_table.h"

namespace marnivole {

std::optional<std::string> unstorable_text_field(const ApiEffectRequest& request, const RouteMatch& route,
                                                 UnstorableText kind);
ApiEffectResponse refuse_unstorable_text(const ApiEffectRequest& request, const RouteMatch& route,
                                         ApiEffectResponse answer);

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_UNSTORABLE_TEXT_REFUSAL_H_
