// Keys of filter values under Python equality, and the search for an equal
// pair of items between two lists that they make linear.
//
// "$in" and "$nin" ask whether python_equals holds for some item of one list
// and some item of another; comparing every pair costs the product of the
// lengths. Instead each item gets a key, a byte string, such that two keyed
// values have the same key exactly when python_equals holds between them:
// the keys of one list go into a hash set and each item of the other is
// looked up.
//
// The key of a value:
//  - a boolean, a double, or an integer that a double holds exactly: that
//    double (-0.0 as 0.0), so True, 1 and 1.0 share a key;
//  - an integer that no double holds (beyond 2^53 in magnitude, such as
//    2^53 + 1): the integer itself;
//  - null, strings by their bytes, lists item by item, dicts member by member
//    in the byte order of their keys (equality ignores member order). Each
//    part carries its kind and its length, so that the keys of two different
//    values never coincide.
//
// One case has no such key: python_equals compares an integer with a double
// by rounding the integer, so the double 2^53 equals both the integer 2^53
// and the integer 2^53 + 1, which are unequal to each other. The scope of a
// search (PythonEqualityScope) names the doubles among its values for which
// this happens: doubles that also occur as the rounding of an integer they
// do not hold. A value holding such a double, or an integer rounding to one,
// gets no key, and only such values are compared pair by pair, each with
// every item of the other list. Keys of values from different scopes must
// not be compared.
//
// Pure functions; reentrant, no shared state. Recursion is bounded by the
// nesting of the values (the reader's limit).
#ifndef MARNIVOLE_CONTRACTS_PYTHON_EQUALITY_KEY_H_
#define MARNIVOLE_CONTRACTS_PYTHON_EQUALITY_KEY_H_

#include <string>
#include <unordered_set>

#include "contracts/python_value.h"

namespace marnivole {

struct PythonEqualityScope {
  // Doubles equal to integers that differ from each other, among the values
  // of the search; usually empty.
  std::unordered_set<double> ambiguous_doubles;
};

// The scope of a search between the items of `a` and those of `b`; work
// linear in their sizes.
PythonEqualityScope python_equality_scope(const JsonArray& a, const JsonArray& b);

// Appends the key of `value` to `out` and answers true; answers false, with
// `out` holding part of a key, when the value holds a number of an
// ambiguous class of `scope`.
bool push_python_equality_key(std::string& out, const FilterValue& value, const PythonEqualityScope& scope);

// Whether python_equals(x, y) holds for some item x of `a` and some item y
// of `b`. Work and memory grow linearly with the sizes of both lists (dict
// members are sorted, n log n), except for the values without a key.
bool python_lists_share_item(const JsonArray& a, const JsonArray& b);

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_PYTHON_EQUALITY_KEY_H_
