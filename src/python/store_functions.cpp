// Module functions of the store group. store_memory_read_json builds a
// private in-memory store from the request's snapshot, answers one read and
// drops the store; a failure is raised through the store mapping
// (NativeStoreValueError with `code`). The computation never waits, so it
// simply runs to completion on the calling thread with the interpreter lock
// held.
#include <optional>
#include <string_view>

#include "exceptions.h"
#include "functions.h"

#include "python/bridge/memory_read.h"

namespace marnivole::py {

MARNIVOLE_PY_FUNCTION(store_memory_read_json) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> text = payload_json_argument("store_memory_read_json", args, nargs, kwnames);
    if (!text) return nullptr;
    auto answer = marnivole::store_memory_read_json(*text);
    if (!answer) return raise_store_error(answer.error().code, answer.error().message);
    return text_result(*answer);
  });
}

}  // namespace marnivole::py
