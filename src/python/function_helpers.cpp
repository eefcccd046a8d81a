/*
 * Carries a call from Python arguments to native text and back. json_text_call binds payload_json,
 * runs the operation and returns a str or raises the JSON error, all inside guarded.
 */
#include "arguments.h"
#include "exceptions.h"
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
  // The explicit length keeps embedded NUL characters.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* json_text_call(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         JsonTextOperation operation) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> text = payload_json_argument(function, args, nargs, kwnames);
    // The exception is already set, so null alone reports the failure.
    if (!text) return nullptr;
    std::expected<std::string, JsonError> answer = operation(*text);
    if (!answer) return raise_json_error(answer.error().to_string());
    return text_result(*answer);
  });
}

PyObject* bool_result(bool value) {
  PyObject* result = value ? Py_True : Py_False;
  // Py_True and Py_False are shared objects; the caller receives a reference of its own to
  // release.
  Py_INCREF(result);
  return result;
}

}  // namespace marnivole::py
