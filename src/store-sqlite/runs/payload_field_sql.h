// The payload fields (store/payload_fields.h) in SQLite's SQL: the columns
// that take the fields out of a payload column with the JSON functions.
//
// Per field, the member's JSON text: `payload -> '$."k1"."k2"'` when
// json_valid(payload) (an invalid payload gives no member instead of the
// error those functions raise); a kInteger field only when json_type says
// "integer" and the text is at most kIntegerFieldBytes long. Then the
// whole-payload column: the payload when, at some step of some path, the
// number of members json_each finds under the key (which decodes escaped
// keys and sees every repetition) differs from whether `->` finds one
// (`->` takes the first of repeated keys and matches keys as written): there
// the reader's answer (last value, escapes decoded) cannot come from `->`.
// NULL otherwise.
//
// Paths and keys are bound parameters; keys must be plain names
// (payload_field_keys_plain), which the paths quote.
//
// Thread-safety: builds text only.
#ifndef MARNIVOLE_STORE_SQLITE_RUNS_PAYLOAD_FIELD_SQL_H_
#define MARNIVOLE_STORE_SQLITE_RUNS_PAYLOAD_FIELD_SQL_H_

#include <string_view>
#include <vector>

#include "store-sqlite/core/query.h"
#include "store/payload_fields.h"

namespace marnivole {

// Appends ",<field column>" per field and ",<whole-payload column>" over the
// TEXT column expression `payload`.
void append_payload_field_columns(SqliteQuery& query, std::string_view payload,
                                  const std::vector<PayloadField>& fields);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_RUNS_PAYLOAD_FIELD_SQL_H_
