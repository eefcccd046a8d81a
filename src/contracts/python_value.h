// Python-compatible value semantics over JSON values.
//
// The contract functions judge data the way the host language, Python,
// would: str() texts, the repr of a string, truthiness, equality and
// ordering. Where Python's own behaviour is not wanted or not defined
// (container texts, pairs that cannot be ordered, integers beyond 2^53
// against doubles) the result is fixed here:
//
//  - python_string: None/True/False, number texts as canonical JSON writes
//    them, strings unquoted, arrays and objects as canonical JSON (ASCII off).
//  - python_repr_string: single quotes, only backslash and single quote
//    escaped (backslashes first).
//  - json_truthy: Python truthiness.
//  - python_equals: booleans count as 0/1 against numbers; two integers
//    compare exactly; otherwise numbers compare as doubles (an integer
//    rounded to the nearest double first); lists item by item; dicts as
//    unordered maps; any other pair of kinds is unequal.
//  - python_compare: null and dicts are incomparable with everything; two
//    booleans false < true; a boolean and a number as doubles; numbers as for
//    equality; strings by UTF-8 bytes; lists lexicographically, the first
//    non-equal item result (incomparable included) deciding; any other pair
//    is incomparable.
//
// FilterValue is the value model of the `where` filter language. It has the
// same kinds, number classes and unique-key dicts as a JSON value, and is
// read by the same reader, so it is the JSON value type itself.
//
// Pure functions; reentrant, no shared state. Recursion is bounded by the
// reader's nesting limit.
#ifndef MARNIVOLE_CONTRACTS_PYTHON_VALUE_H_
#define MARNIVOLE_CONTRACTS_PYTHON_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace marnivole {

using FilterValue = JsonValue;

enum class PythonOrdering : std::uint8_t { kLess, kEqual, kGreater, kIncomparable };

std::string python_string(const JsonValue& value);
void push_python_string(std::string& out, const JsonValue& value);

std::string python_repr_string(std::string_view text);
void push_python_repr_string(std::string& out, std::string_view text);

bool json_truthy(const JsonValue& value) noexcept;

bool python_equals(const FilterValue& a, const FilterValue& b) noexcept;
PythonOrdering python_compare(const FilterValue& left, const FilterValue& right) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_PYTHON_VALUE_H_
