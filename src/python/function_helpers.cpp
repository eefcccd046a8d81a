#include "arguments.h"
#include "functions.h"

namespace marnivole::py {

std::optional<std::string_view> payload_json_argument(const char* function, PyObject* const* args,
                                                      Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"payload_json"};
  PyObject* bound[1] = {nullptr};
  if (!bind_arguments(function, kNames, args, nargs, kwnames, bound)) return std::nullopt;
  return text_argument(function, kNames[0], bound[0]);
}

PyObject* text_result(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* bool_result(bool value) {
  PyObject* result = value ? Py_True : Py_False;
  Py_INCREF(result);
  return result;
}

}  // namespace marnivole::py
