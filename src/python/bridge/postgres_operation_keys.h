// The key check of the PostgreSQL bridge: before a request is read into its
// typed form, the top-level object and every operation object, batch items
// at any depth included, may hold only the keys their place accepts. The
// check looks at names only; presence and types are the request reader's.
//
// Key lists are data beside the request reader: a kind accepts "kind" and
// the reader's own field names of that kind (store_operation_fields), for
// the 73 kinds of the PostgreSQL protocol and for five SQLite-only kinds
// (raw_restore and the four stage-1 node projection kinds), which then fail
// in the reader as unknown kinds. Any other kind text has no list and passes.
//
// validate_postgres_operation, in order (the first refusal ends it; every
// refusal is MARNIVOLE_STORE_INVALID_PAYLOAD "invalid PostgreSQL store
// payload: " followed by):
//   not an object                        "operation must be an object"
//   `kind` absent or not a string        "operation kind must be a string"
//   a key outside the kind's list        "unknown field {:?}" (the first in
//                                        document order)
//   batch: `operations` not an array     "batch operations must be an array"
//   batch: each item by these same rules, in order; an item's refusal is
//   the batch's, unchanged (it names neither item nor depth).
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_PYTHON_BRIDGE_POSTGRES_OPERATION_KEYS_H_
#define MARNIVOLE_PYTHON_BRIDGE_POSTGRES_OPERATION_KEYS_H_

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "python/bridge/store_failure.h"

namespace marnivole {

// MARNIVOLE_STORE_INVALID_PAYLOAD "invalid PostgreSQL store payload: {detail}".
StoreFailure invalid_postgres_payload(std::string_view detail);

// `value` must be an object ("operation must be an object") whose keys all
// stand in `allowed` ("unknown field {:?}", the first in document order).
std::expected<void, StoreFailure> require_postgres_fields(const JsonValue& value,
                                                          std::span<const std::string_view> allowed);

// The check of one operation object and, for a batch, of its items.
std::expected<void, StoreFailure> validate_postgres_operation(const JsonValue& operation);

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_POSTGRES_OPERATION_KEYS_H_
