// The module's exception classes and the raising helpers of the error
// mappings.
//
// The three classes are created once per process, on first use, and shared
// by every module object (also across interpreters): each lives in its own
// process-wide once-cell that is never emptied. All functions need the
// interpreter lock; an accessor may release it briefly while another thread
// creates the class, so that the two never deadlock. An accessor returns a
// borrowed reference, or null with an exception set when the class could not
// be created.
#pragma once

#include "python_api.h"

#include <string_view>

namespace marnivole::py {

PyObject* native_contract_type_error();   // subclass of TypeError
PyObject* native_contract_value_error();  // subclass of ValueError
PyObject* native_store_value_error();     // subclass of ValueError

// Raises an instance of `type` built eagerly from `message` (its one
// argument) and, when `code` is not empty, with the attribute `code` set to
// it. A failure to set `code` is discarded: the exception is still raised,
// without it. Always returns null, for `return raise_with_code(...)`.
PyObject* raise_with_code(PyObject* type, std::string_view message, std::string_view code);

// The JSON mapping: `NativeContractValueError(message)`, no `code`.
PyObject* raise_json_error(std::string_view message);

// The store mapping: `NativeStoreValueError(message)` with `code`.
PyObject* raise_store_error(std::string_view code, std::string_view message);

}  // namespace marnivole::py
