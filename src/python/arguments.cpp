/*
 * Binds the arguments of a fast call to named parameters and turns a str argument into a UTF-8
 * view. bind_arguments fills the caller's slots in parameter order with null standing for "not
 * given yet", so the slots themselves reveal duplicates and omissions. text_argument then takes
 * one bound value, and raise_argument_type words its type error. A failing call leaves a Python
 * exception set.
 */
#include "arguments.h"

#include "py_ref.h"

namespace marnivole::py {

namespace {

// The `__name__` of the type of `value`, or null with an exception set. The
// limited API hides the type object's fields, so this goes through the
// attribute.
PyRef type_name(PyObject* value) {
  return PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
}

}  // namespace

void raise_argument_type(const char* function, const char* parameter, const char* expected,
                         PyObject* value) {
  PyRef name = type_name(value);
  // A failed name lookup has set its own exception, which then stands instead of the TypeError.
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %U", function, parameter,
               expected, name.get());
}

bool bind_arguments(const char* function, std::span<const char* const> names,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out) {
  const auto count = static_cast<Py_ssize_t>(names.size());
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", function,
                 count, count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // Clears every slot the positional arguments do not reach; the duplicate and missing checks
  // below rely on that null, whatever the caller left in `out`.
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;

  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  if (keywords < 0) return false;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GetItem(kwnames, k);  // borrowed
    if (keyword == nullptr) return false;
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
      const int equal = PyUnicode_CompareWithASCIIString(keyword, names[i]);
      if (equal == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                   keyword);
      return false;
    }
    // The slot may have been filled by position or by an earlier keyword.
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   names[slot]);
      return false;
    }
    // Keyword values follow the positional ones: with nargs = 1, the second keyword (k = 1) has
    // its value in args[2].
    out[slot] = args[nargs + k];
  }

  for (Py_ssize_t i = 0; i < count; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> text_argument(const char* function, const char* parameter,
                                              PyObject* value) {
  if (!PyUnicode_Check(value)) {
    raise_argument_type(function, parameter, "str", value);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

}  // namespace marnivole::py
