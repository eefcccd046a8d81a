// Module initialisation of `marnivole._native`.
//
// Multi-phase initialisation: `PyInit__native` only hands the interpreter the
// static definition; the interpreter creates the module object and runs the
// one execution step, which adds, in this order and stopping at the first
// failure: `__version__`, `CONTRACT_VERSION`, the three exception classes and
// the module functions. Each addition also appends the name to `__all__`. The
// module keeps no per-module state and starts no thread.
#include "exceptions.h"
#include "functions.h"
#include "py_ref.h"

#include <exception>
#include <new>

namespace marnivole::py {

namespace {

constexpr const char* kVersion = "0.2.0";
constexpr const char* kContractVersion = "1.0.0";

// Appends `name` to the module's `__all__` (creating the list when missing),
// then sets the attribute. Returns false with an exception set on failure.
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_text(PyObject* module, const char* name, const char* text) {
  PyRef value = PyRef::steal(PyUnicode_FromString(text));
  return value && add_attribute(module, name, value.get());
}

bool add_class(PyObject* module, const char* name, PyObject* type) {
  return type != nullptr && add_attribute(module, name, type);
}

bool add_function(PyObject* module, PyMethodDef* definition) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef function = PyRef::steal(PyCFunction_NewEx(definition, module, module_name.get()));
  if (!function) return false;
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  return text != nullptr && add_attribute(module, text, function.get());
}

bool module_body(PyObject* module) {
  if (!add_text(module, "__version__", kVersion)) return false;
  if (!add_text(module, "CONTRACT_VERSION", kContractVersion)) return false;
  if (!add_class(module, "NativeContractTypeError", native_contract_type_error())) return false;
  if (!add_class(module, "NativeContractValueError", native_contract_value_error())) return false;
  if (!add_class(module, "NativeStoreValueError", native_store_value_error())) return false;
  for (PyMethodDef& definition : module_functions()) {
    if (!add_function(module, &definition)) return false;
  }
  return true;
}

int exec_module(PyObject* module) {
  if (module == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no module object");
    return -1;
  }
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object of type 'module'");
    return -1;
  }
  // Nothing may unwind into the interpreter: a C++ exception becomes a
  // Python exception at this boundary.
  try {
    return module_body(module) ? 0 : -1;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected failure while initialising the module");
  }
  return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kDefinition = {
    PyModuleDef_HEAD_INIT,
    "_native",  // m_name
    "",         // m_doc: the module's __doc__ is "", not None
    0,          // m_size: no per-module state
    nullptr,    // m_methods: functions are added by the execution step
    kSlots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

}  // namespace marnivole::py

extern "C" PyMODINIT_FUNC PyInit__native(void) {
  return PyModuleDef_Init(&marnivole::py::kDefinition);
}
