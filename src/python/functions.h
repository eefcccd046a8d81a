// The module functions and the helpers that every one of them shares.
//
// Each function is a thin boundary: bind the arguments, hand the text to one
// operation of a lower component, turn the result into a Python value and an
// error into one of the module's exceptions. The method definitions are
// listed in `module_functions()` in the order the module adds them (which is
// also the order of `__all__`).
#pragma once

#include "python_api.h"

#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json_reader.h"

namespace marnivole::py {

// The static method definitions, in the order of addition.
std::span<PyMethodDef> module_functions();

// Binds the one parameter `payload_json` of `function` and returns its UTF-8
// text; nullopt with a Python exception set on an argument error.
std::optional<std::string_view> payload_json_argument(const char* function, PyObject* const* args,
                                                      Py_ssize_t nargs, PyObject* kwnames);

// A new `str` from UTF-8 text (null with an exception set on failure).
PyObject* text_result(std::string_view text);

// The `bool` object for `value` (a new reference).
PyObject* bool_result(bool value);

// An operation from JSON text to JSON text whose failure is a reader error.
using JsonTextOperation = std::expected<std::string, JsonError> (*)(std::string_view);

// The whole body of a function with the one parameter `payload_json` whose
// operation follows the JSON error mapping: the answer text as `str`, a
// failure as NativeContractValueError with the error's text and no `code`.
PyObject* json_text_call(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         JsonTextOperation operation);

// Runs a function body so that no C++ exception unwinds into the
// interpreter: allocation failure becomes MemoryError, anything else
// SystemError with the exception's text.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected native failure");
  }
  return nullptr;
}

}  // namespace marnivole::py

// Signature of every fast-call-with-keywords module function.
#define MARNIVOLE_PY_FUNCTION(name) \
  PyObject* name(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
