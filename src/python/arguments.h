// Argument binding for the module functions.
//
// Every module function takes only required positional-or-keyword
// parameters and uses the fast calling convention with keyword names. These
// helpers bind such a call and extract text arguments; on failure they raise
// `TypeError` (naming the function and the offending parameter) and report
// false/nullopt, so the caller returns null at once. Interpreter lock held.
#pragma once

#include "python_api.h"

#include <optional>
#include <span>
#include <string_view>

namespace marnivole::py {

// Binds `nargs` positional arguments and the keyword arguments named by
// `kwnames` (values following the positional ones in `args`) to the
// parameters `names`, in order. Each parameter must be given exactly once;
// unknown keywords and surplus arguments are refused. On success `out[i]`
// holds a borrowed reference to the argument of `names[i]`.
bool bind_arguments(const char* function, std::span<const char* const> names,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out);

// The UTF-8 text of `value`, which must be a `str` or an instance of a
// subclass of `str`. The view stays valid while `value` lives. A string that
// cannot be encoded as UTF-8 (a lone surrogate) raises the interpreter's
// encoding error.
std::optional<std::string_view> text_argument(const char* function, const char* parameter,
                                              PyObject* value);

// Raises TypeError "{function}() argument '{parameter}' must be {expected}, not {type}".
void raise_argument_type(const char* function, const char* parameter, const char* expected,
                         PyObject* value);

}  // namespace marnivole::py
