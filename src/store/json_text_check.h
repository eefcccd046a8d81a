// require_json_text: the check a database store makes before it writes a
// text that must hold one JSON value (a run event's payload, a run's result
// or error). Any JSON type is accepted; anything else is the backend's
// InvalidPayload with the reader's message, so that no stored text fails
// its answer later.
//
// Thread-safety: a pure function.
#ifndef MARNIVOLE_STORE_JSON_TEXT_CHECK_H_
#define MARNIVOLE_STORE_JSON_TEXT_CHECK_H_

#include <string_view>

#include "store/database_error.h"

namespace marnivole {

DatabaseResult<void> require_json_text(std::string_view text, DatabaseBackend backend);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_JSON_TEXT_CHECK_H_
