// The door of the requests that write a run's data (a run submission, a
// worker's result) on a store that cannot hold every text
// (store/storable_text.h): such a text is refused before anything is
// written, instead of failing a later step at every attempt (every claim of
// the run's first message, every report of the step).
//
// unstorable_run_text(backend, body, body_path, ids), first answer wins:
//   - the store cannot hold U+0000 and the body holds it anywhere (a string
//     or a member name of the JSON the run will record,
//     json/json_text_nul.h): the answer to such a refusal, marked as one
//     (refused_text UnstorableText::kNul), so that the service names the
//     field within the whole request as it does for the store's own
//     refusal (application/unstorable_text_refusal.h), e.g.
//     "initial_state.x must not contain U+0000 (a PostgreSQL text cannot
//     hold it)";
//   - an id of `ids` (its field's name within the body, its value) longer
//     than the store's indexed id limit: unstorable_text_effect
//     (api/routes/route_errors.h) naming the first, after `body_path`, the
//     body's place within the request ("" for a body that is the request's,
//     "args." for the spawn syscall's), with the limit, e.g. "run_id is too
//     long for the PostgreSQL store (3000 bytes, at most 1024)". The door
//     names this field itself (the answer is not marked): of the texts of a
//     request only it knows which one the index would refuse;
//   - none.
// A store that holds every text (SQLite) refuses nothing.
//
// Thread-safety: a pure function.
#ifndef MARNIVOLE_API_RUNS_STORABLE_RUN_TEXT_H_
#define MARNIVOLE_API_RUNS_STORABLE_RUN_TEXT_H_

#include <initializer_list>
#include <optional>
#include <string_view>

#include "api/routes/api_effect.h"
#include "store/database_error.h"

namespace marnivole {

struct NamedId {
  std::string_view field;
  std::string_view value;
};

std::optional<ApiEffectResponse> unstorable_run_text(DatabaseBackend backend, std::string_view body,
                                                     std::string_view body_path, std::initializer_list<NamedId> ids);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_STORABLE_RUN_TEXT_H_
