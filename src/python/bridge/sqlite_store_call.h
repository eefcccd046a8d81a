// One call of `store_sqlite_json` around the core (sqlite_store_json.h):
// the request is read far enough to tell the host which database and kind it
// is for, the host's enter hook names the execution context, the context is
// written into the request, the core runs, and the host's exit hook hears
// whether it succeeded. The host (the Python package's SQLite context
// module) is an interface here, so the order of the steps is plain C++.
//
// One call, in order:
//   1. parse the text -> MARNIVOLE_STORE_INVALID_JSON "invalid JSON: {}"
//   2. `path` must be a non-empty JSON string at the top level of an object
//        -> MARNIVOLE_STORE_INVALID_PAYLOAD "missing SQLite path"
//      (an empty path would open a private temporary database that no later
//      request can find again, so it is refused like a missing one)
//   3. kind: `operation`.`kind` when a string, else ""; reuse_session: the
//      top-level `reuse_session` when a boolean, else false (the core
//      refuses what is malformed, after both hooks)
//   4. host.enter(path, kind, reuse_session) gives the context id; a failed
//      enter ends the call (no exit)
//   5. `context_id` of the request is set to it (replaced in its place, or
//      appended)
//   6. with MARNIVOLE_SQLITE_DIAGNOSTICS exactly "1", one line on standard
//      error: "[sqlite-native-call] implementation=native context={}
//      operation={} reuse_session={true|false} database={}"
//   7. the core runs on the request (as its compact text would read)
//   8. host.exit(path, context id, kind, reuse_session, succeeded); a failed
//      exit replaces the core's outcome (the core's work stays done)
//   9. the core's answer or failure.
// Failures of steps 1 and 2 involve no hook.
//
// Thread-safety: as the core's; the host must accept calls from any thread.
#ifndef MARNIVOLE_PYTHON_BRIDGE_SQLITE_STORE_CALL_H_
#define MARNIVOLE_PYTHON_BRIDGE_SQLITE_STORE_CALL_H_

#include <string>
#include <string_view>
#include <variant>

#include "python/bridge/sqlite_store_cache.h"
#include "python/bridge/store_failure.h"

namespace marnivole {

// The host's hooks. A hook that fails returns false and keeps its own
// failure (the caller raises it); the call then ends.
class SqliteCallHost {
 public:
  virtual ~SqliteCallHost() = default;
  // Names the execution context of the request in `context_id`.
  virtual bool enter(std::string_view path, std::string_view kind, bool reuse_session, std::string& context_id) = 0;
  virtual bool exit(std::string_view path, std::string_view context_id, std::string_view kind, bool reuse_session,
                    bool succeeded) = 0;
};

// A hook failed; the host holds the failure.
struct SqliteHostFailure {};

// The answer text, the failure to raise, or the host's failure.
using SqliteCallOutcome = std::variant<std::string, StoreFailure, SqliteHostFailure>;

SqliteCallOutcome sqlite_store_call(std::string_view payload_json, SqliteCallHost& host,
                                    SqliteStoreCache& cache = SqliteStoreCache::process());

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_SQLITE_STORE_CALL_H_
