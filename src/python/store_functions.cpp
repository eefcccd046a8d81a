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
#include <utility>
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

// The names every call looks up: constant texts, interned once per process
// and kept for its life (as the module's exception classes are), so that no
// call builds and hashes them again. Only touched with the interpreter lock
// held. A creation that fails leaves the cell empty and the error set; the
// next call tries again.
struct InternedName {
  const char* text;
  PyObject* value = nullptr;
};
InternedName context_module_name{kSqliteContextModule};
InternedName enter_hook_name{"native_sqlite_enter"};
InternedName exit_hook_name{"native_sqlite_exit"};

PyObject* interned(InternedName& name) {
  if (name.value == nullptr) name.value = PyUnicode_InternFromString(name.text);
  return name.value;
}

// The host module last found fully imported: one strong reference, or none.
// While sys.modules still maps the name to this very object, the next
// lookup takes it from there without asking the import machinery whether
// an import of it is still under way. A bound of one entry; only touched
// with the interpreter lock held; kept for the life of the process.
PyObject* settled_context_module = nullptr;

// The attribute under which Python keeps how a module was found and
// loaded; while the module's import runs, its `_initializing` is true.
constexpr const char* kModuleImportRecord = "__spec__";

// Whether no import of `module` is under way: the `_initializing` flag of
// its import record is absent or false (the test the import machinery
// makes before handing out a loaded module).
bool import_settled(PyObject* module) {
  PyRef import_record = PyRef::steal(PyObject_GetAttrString(module, kModuleImportRecord));
  if (!import_record) {
    PyErr_Clear();
    return true;
  }
  PyRef initializing = PyRef::steal(PyObject_GetAttrString(import_record.get(), "_initializing"));
  if (!initializing) {
    PyErr_Clear();
    return true;
  }
  const int busy = PyObject_IsTrue(initializing.get());
  if (busy < 0) PyErr_Clear();
  return busy == 0;
}

// The host module, imported by name: what `import` gives, without the
// import machinery's round trip when the module is loaded already (a
// module missing from sys.modules, or set to None there, takes the full
// import and its error). A replaced entry in sys.modules is seen at once.
PyRef sqlite_context_module() {
  PyObject* name = interned(context_module_name);
  if (name == nullptr) return PyRef();
  if (settled_context_module != nullptr) {
    PyObject* current = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);  // borrowed
    if (current == settled_context_module) return PyRef::borrow(current);
    if (current == nullptr && PyErr_Occurred()) return PyRef();
  }
  PyRef loaded = PyRef::steal(PyImport_GetModule(name));
  if (loaded && loaded.get() != Py_None) {
    if (import_settled(loaded.get())) {
      Py_INCREF(loaded.get());
      Py_XDECREF(std::exchange(settled_context_module, loaded.get()));
    }
    return loaded;
  }
  if (PyErr_Occurred()) return PyRef();
  return PyRef::steal(PyImport_Import(name));
}

// Whether `object` (may be null) is a str whose UTF-8 text is `text`.
bool same_text(PyObject* object, std::string_view text) {
  if (object == nullptr) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(data, static_cast<size_t>(size)) == text;
}

PyRef new_text(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The host hooks as the Python package provides them. The enter hook's
// result and its token are held until the call is over, so they are
// released after the exit hook has returned or raised. The str objects
// built for the enter hook's path and kind (and the context id it answered,
// when an exact str) are handed to the exit hook again when their texts are
// the exit's.
class PythonSqliteHost final : public SqliteCallHost {
 public:
  bool enter(std::string_view path, std::string_view kind, bool reuse_session, std::string& context_id) override {
    PyRef module = sqlite_context_module();
    if (!module) return false;
    PyObject* hook = interned(enter_hook_name);
    if (hook == nullptr) return false;
    path_ = new_text(path);
    if (!path_) return false;
    kind_ = new_text(kind);
    if (!kind_) return false;
    entered_ = PyRef::steal(PyObject_CallMethodObjArgs(module.get(), hook, path_.get(), kind_.get(),
                                                       reuse_session ? Py_True : Py_False, nullptr));
    if (!entered_) return false;
    PyRef context = item(0);
    if (!context) return false;
    // Item 0 is bound like a text argument (TypeError unless a str), then
    // item 1 is taken.
    std::optional<std::string_view> text = text_argument("native_sqlite_enter", "context_id", context.get());
    if (!text) return false;
    context_id.assign(*text);
    if (PyUnicode_CheckExact(context.get())) context_ = std::move(context);
    token_ = item(1);
    return static_cast<bool>(token_);
  }

  bool exit(std::string_view path, std::string_view context_id, std::string_view kind, bool reuse_session,
            bool succeeded) override {
    PyRef module = sqlite_context_module();
    if (!module) return false;
    PyObject* hook = interned(exit_hook_name);
    if (hook == nullptr) return false;
    PyRef path_text = same_text(path_.get(), path) ? PyRef::borrow(path_.get()) : new_text(path);
    if (!path_text) return false;
    PyRef kind_text = same_text(kind_.get(), kind) ? PyRef::borrow(kind_.get()) : new_text(kind);
    if (!kind_text) return false;
    // The context id is item 0 of the enter hook's answer: that str itself
    // when it is one exactly and its text is the id.
    PyRef context = same_text(context_.get(), context_id) ? PyRef::borrow(context_.get()) : new_text(context_id);
    if (!context) return false;
    PyRef result = PyRef::steal(PyObject_CallMethodObjArgs(module.get(), hook, path_text.get(), context.get(),
                                                           kind_text.get(), reuse_session ? Py_True : Py_False,
                                                           succeeded ? Py_True : Py_False, nullptr));
    return static_cast<bool>(result);
  }

 private:
  PyRef item(Py_ssize_t index) {
    // A tuple (what the package's hook answers) is indexed directly; any
    // other object through its own item lookup.
    PyObject* entered = entered_.get();
    if (PyTuple_CheckExact(entered) && index < PyTuple_Size(entered)) {
      return PyRef::borrow(PyTuple_GetItem(entered, index));
    }
    PyRef key = PyRef::steal(PyLong_FromSsize_t(index));
    if (!key) return key;
    return PyRef::steal(PyObject_GetItem(entered, key.get()));
  }

  PyRef path_;
  PyRef kind_;
  PyRef entered_;
  PyRef context_;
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
