#include "exceptions.h"

#include "py_ref.h"

#include <atomic>
#include <mutex>

namespace marnivole::py {

namespace {

// A process-wide once-cell holding one strong reference to an exception
// class. Filled exactly once, never emptied.
struct ClassCell {
  const char* qualified_name;
  PyObject* const* base;  // address of the interpreter's base class pointer
  std::once_flag once;
  std::atomic<PyObject*> value{nullptr};
};

ClassCell contract_type_cell{"marnivole._native.NativeContractTypeError", &PyExc_TypeError, {}, {}};
ClassCell contract_value_cell{"marnivole._native.NativeContractValueError", &PyExc_ValueError, {}, {}};
ClassCell store_value_cell{"marnivole._native.NativeStoreValueError", &PyExc_ValueError, {}, {}};

struct CreationFailed {};

PyObject* get_or_create(ClassCell& cell) {
  if (PyObject* ready = cell.value.load(std::memory_order_acquire)) return ready;
  // The cell is empty: drop the interpreter lock while waiting in the
  // one-time initialisation, so that a thread creating the class (which needs
  // the lock) and a thread waiting for it (which holds it) cannot deadlock.
  // A failed creation leaves the cell empty (the flag is not set when the
  // initialiser throws), and the caller sees a failure instead of a crash.
  PyThreadState* state = PyEval_SaveThread();
  bool created_ok = true;
  try {
    std::call_once(cell.once, [&] {
      PyEval_RestoreThread(state);
      PyObject* created = PyErr_NewExceptionWithDoc(cell.qualified_name, nullptr, *cell.base, nullptr);
      state = PyEval_SaveThread();
      if (created == nullptr) throw CreationFailed{};
      cell.value.store(created, std::memory_order_release);
    });
  } catch (const CreationFailed&) {
    created_ok = false;
  }
  PyEval_RestoreThread(state);
  if (!created_ok) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    return nullptr;
  }
  return cell.value.load(std::memory_order_acquire);
}

PyRef new_text(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace

PyObject* native_contract_type_error() { return get_or_create(contract_type_cell); }
PyObject* native_contract_value_error() { return get_or_create(contract_value_cell); }
PyObject* native_store_value_error() { return get_or_create(store_value_cell); }

PyObject* raise_with_code(PyObject* type, std::string_view message, std::string_view code) {
  if (type == nullptr) return nullptr;
  PyRef text = new_text(message);
  if (!text) return nullptr;
  PyRef instance = PyRef::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
  if (!instance) return nullptr;
  if (!code.empty()) {
    PyRef code_text = new_text(code);
    if (!code_text || PyObject_SetAttrString(instance.get(), "code", code_text.get()) < 0) {
      PyErr_Clear();  // the mapped error wins; it is raised without `code`
    }
  }
  PyErr_SetObject(type, instance.get());
  return nullptr;
}

PyObject* raise_json_error(std::string_view message) {
  PyObject* type = native_contract_value_error();
  if (type == nullptr) return nullptr;
  PyRef text = new_text(message);
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_store_error(std::string_view code, std::string_view message) {
  return raise_with_code(native_store_value_error(), message, code);
}

}  // namespace marnivole::py
