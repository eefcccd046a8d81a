// The core of `store_postgres_json`: one PostgreSQL store request in, the
// answer text or a (code, message) failure out. It touches no Python object,
// so the module runs it with the interpreter lock released.
//
// One request, in order (the first failure is the answer):
//   1. parse the text (127 levels at most; a repeated key keeps its first
//      place and its last value)
//        -> MARNIVOLE_STORE_INVALID_JSON "invalid JSON: {reader error}"
//   2. the top level must be an object with only the keys dsn, schema,
//      transaction_id, operation -> MARNIVOLE_STORE_INVALID_PAYLOAD
//        "invalid PostgreSQL store payload: operation must be an object" /
//        "... unknown field {:?}" (the first in document order)
//   3. `operation` present (null counts as present)
//        -> "... missing operation"
//   4. the operation's keys (postgres_operation_keys.h)
//   5. the request read into its typed form (store_request.h)
//        -> "... {reader error}"
//   6. the road:
//      begin/commit/rollback_transaction  a non-empty transaction_id (else
//                     TransactionAborted "PostgreSQL transaction control
//                     requires transaction_id"), then the session registry
//                     (postgres_sessions.h); dsn and schema matter only to a
//                     begin; the answer is null
//      any other kind with a transaction_id (the empty text included): in
//                     that session
//      without: the store ownership check, then the pair's PostgresStore
//                     (built at its first call and kept for the next ones,
//                     postgres_store_cache.h, so a warm call opens no
//                     connection) and postgres_store_operation_json
//   7. the answer as compact JSON text; a store error becomes its code and
//      display text (store_failure.h).
//
// Thread-safety: any thread; calls share only the session registry.
#ifndef MARNIVOLE_PYTHON_BRIDGE_POSTGRES_STORE_JSON_H_
#define MARNIVOLE_PYTHON_BRIDGE_POSTGRES_STORE_JSON_H_

#include <expected>
#include <string>
#include <string_view>

#include "python/bridge/postgres_sessions.h"
#include "python/bridge/store_failure.h"

namespace marnivole {

// Steps 1 to 7 with the process's session registry, or with the one given.
std::expected<std::string, StoreFailure> postgres_store_json_impl(std::string_view request_text);
std::expected<std::string, StoreFailure> postgres_store_json_impl(std::string_view request_text,
                                                                  PostgresSessions& sessions);

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_POSTGRES_STORE_JSON_H_
