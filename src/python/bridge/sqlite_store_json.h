// The core of the SQLite bridge (`store_sqlite_json` without the host): one
// request in, the answer text or a (code, message) failure out.
//
// One request, in order (the first failure is the answer):
//   1. parse the text (a repeated key keeps its first place and last value)
//        -> MARNIVOLE_STORE_INVALID_JSON "invalid JSON: {reader error}"
//   2. the request must be an object with the key `operation` (null passes)
//        -> MARNIVOLE_STORE_INVALID_PAYLOAD "invalid SQLite store payload:
//           missing operation"
//   3. validate_sqlite_operation on that value
//        -> MARNIVOLE_STORE_INVALID_PAYLOAD "invalid SQLite store payload:
//           operation must be an object"
//   4. read the envelope with its operation (store_request.h)
//        -> MARNIVOLE_STORE_INVALID_PAYLOAD "invalid SQLite store payload:
//           {reader error}"
//   5. the request's context_id is the execution context (absent: "")
//   6. close and the transaction kinds go to the store cache, every other
//      kind runs on the store the cache chooses (sqlite_store_cache.h), by
//      the dispatch (sqlite_operation_json.h)
//   7. the answer as compact JSON text ("null" for the control kinds); a
//      store error becomes its code and display text (store_failure.h).
//
// validate_sqlite_operation: the value must be an object; when its `kind`
// is the string "batch" and its `operations` a non-empty array, every item
// passes the same test in order (nested batches included). Nothing else is
// examined here: the reader judges the rest.
//
// Thread-safety: any thread; the cache serialises what it must. (The module
// calls it with the interpreter lock held, so cores never overlap.)
#ifndef MARNIVOLE_PYTHON_BRIDGE_SQLITE_STORE_JSON_H_
#define MARNIVOLE_PYTHON_BRIDGE_SQLITE_STORE_JSON_H_

#include <expected>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "python/bridge/sqlite_store_cache.h"
#include "python/bridge/store_failure.h"

namespace marnivole {

std::expected<void, StoreFailure> validate_sqlite_operation(const JsonValue& operation);

// Steps 1 to 7 on the process's store cache, or on the one given.
std::expected<std::string, StoreFailure> sqlite_store_json_impl(std::string_view request_text);
std::expected<std::string, StoreFailure> sqlite_store_json_impl(std::string_view request_text,
                                                                SqliteStoreCache& cache);

// Steps 2 to 7 on a request parsed already (taken over): what the entry
// hands on, the same answer as its compact text would give.
std::expected<std::string, StoreFailure> sqlite_store_value_impl(JsonValue&& request, SqliteStoreCache& cache);

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_SQLITE_STORE_JSON_H_
