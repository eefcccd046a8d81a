// Module functions of the store group. store_memory_read_json builds a
// private in-memory store from the request's snapshot, answers one read and
// drops the store; a failure is raised through the store mapping
// (NativeStoreValueError with `code`). The computation never waits, so it
// simply runs to completion on the calling thread with the interpreter lock
// held.
//
// store_sqlite_json runs one request of the SQLite bridge
// (python/bridge/sqlite_store_call.h) with the host hooks of the module
// `marnivole.engine_core.sqlite_context`, imported by name before each hook.
// The interpreter lock is held throughout, busy waits on a locked database
// included; other threads run only inside the hooks. A hook's exception
// (or the import's) reaches the caller unchanged.
//
// store_postgres_json copies the request text, releases the interpreter lock
// for the whole request (connections, statements, session hand-offs), and
// takes it back to build the answer or raise.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "arguments.h"
#include "exceptions.h"
#include "functions.h"
#include "py_ref.h"

#include "python/bridge/memory_read.h"
#include "python/bridge/postgres_store_json.h"
#include "python/bridge/sqlite_store_call.h"

namespace marnivole::py {
namespace {

constexpr const char* kSqliteContextModule = "marnivole.engine_core.sqlite_context";

// The host module, imported by name: what `import` gives, without the
// import machinery's round trip when the module is loaded already (a
// module missing from sys.modules, or set to None there, takes the full
// import and its error).
PyRef sqlite_context_module() {
  PyRef name = PyRef::steal(PyUnicode_FromString(kSqliteContextModule));
  if (!name) return name;
  PyRef loaded = PyRef::steal(PyImport_GetModule(name.get()));
  if (loaded && loaded.get() != Py_None) return loaded;
  if (PyErr_Occurred()) return PyRef();
  return PyRef::steal(PyImport_Import(name.get()));
}

// The host hooks as the Python package provides them. The enter hook's
// result and its token are held until the call is over, so they are
// released after the exit hook has returned or raised.
class PythonSqliteHost final : public SqliteCallHost {
 public:
  bool enter(std::string_view path, std::string_view kind, bool reuse_session, std::string& context_id) override {
    PyRef module = sqlite_context_module();
    if (!module) return false;
    entered_ = PyRef::steal(PyObject_CallMethod(module.get(), "native_sqlite_enter", "s#s#O", path.data(),
                                                static_cast<Py_ssize_t>(path.size()), kind.data(),
                                                static_cast<Py_ssize_t>(kind.size()), reuse_session ? Py_True : Py_False));
    if (!entered_) return false;
    PyRef context = item(0);
    if (!context) return false;
    // Item 0 is bound like a text argument (TypeError unless a str), then
    // item 1 is taken.
    std::optional<std::string_view> text = text_argument("native_sqlite_enter", "context_id", context.get());
    if (!text) return false;
    context_id.assign(*text);
    token_ = item(1);
    return static_cast<bool>(token_);
  }

  bool exit(std::string_view path, std::string_view context_id, std::string_view kind, bool reuse_session,
            bool succeeded) override {
    PyRef module = sqlite_context_module();
    if (!module) return false;
    PyRef result = PyRef::steal(PyObject_CallMethod(
        module.get(), "native_sqlite_exit", "s#s#s#OO", path.data(), static_cast<Py_ssize_t>(path.size()),
        context_id.data(), static_cast<Py_ssize_t>(context_id.size()), kind.data(),
        static_cast<Py_ssize_t>(kind.size()), reuse_session ? Py_True : Py_False, succeeded ? Py_True : Py_False));
    return static_cast<bool>(result);
  }

 private:
  PyRef item(long index) {
    PyRef key = PyRef::steal(PyLong_FromLong(index));
    if (!key) return key;
    return PyRef::steal(PyObject_GetItem(entered_.get(), key.get()));
  }

  PyRef entered_;
  PyRef token_;
};

}  // namespace

MARNIVOLE_PY_FUNCTION(store_memory_read_json) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> text = payload_json_argument("store_memory_read_json", args, nargs, kwnames);
    if (!text) return nullptr;
    auto answer = marnivole::store_memory_read_json(*text);
    if (!answer) return raise_store_error(answer.error().code, answer.error().message);
    return text_result(*answer);
  });
}

MARNIVOLE_PY_FUNCTION(store_sqlite_json) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> text = payload_json_argument("store_sqlite_json", args, nargs, kwnames);
    if (!text) return nullptr;
    SqliteCallOutcome outcome;
    {
      PythonSqliteHost host;
      outcome = sqlite_store_call(*text, host);
    }
    if (std::holds_alternative<SqliteHostFailure>(outcome)) return nullptr;
    if (const StoreFailure* failure = std::get_if<StoreFailure>(&outcome)) {
      return raise_store_error(failure->code, failure->message);
    }
    return text_result(std::get<std::string>(outcome));
  });
}

MARNIVOLE_PY_FUNCTION(store_postgres_json) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> text = payload_json_argument("store_postgres_json", args, nargs, kwnames);
    if (!text) return nullptr;
    std::expected<std::string, StoreFailure> answer;
    {
      std::string request(*text);
      GilRelease released;
      answer = postgres_store_json_impl(request);
    }
    if (!answer) return raise_store_error(answer.error().code, answer.error().message);
    return text_result(*answer);
  });
}

}  // namespace marnivole::py
