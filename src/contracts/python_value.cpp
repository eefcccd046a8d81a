/*
 * Gives JSON values the texts, truthiness, equality and order that Python would. Equality and
 * ordering share one numeric path: compare_numeric chooses between exact integer comparison and
 * comparison as doubles, and both python_equals and python_compare try it before they look at
 * kinds. Both recurse into lists, but only equality has an answer for null and dicts. The text
 * functions append to the caller's string, and their returning forms start from an empty one.
 */
#include "contracts/python_value.h"

#include <cstddef>

#include "json/json_writer.h"

namespace marnivole {

namespace {

bool is_number_like(const JsonValue& v) noexcept { return v.is_number() || v.is_bool(); }

// Exact comparison of two integers of either class.
PythonOrdering compare_integers(const JsonValue& a, const JsonValue& b) noexcept {
  // Non-negative integers are u64 and negative ones i64, so a number has just one class, and a
  // mixed pair is decided by class alone.
  if (a.is_u64() && b.is_u64()) {
    if (a.as_u64() == b.as_u64()) return PythonOrdering::kEqual;
    return a.as_u64() < b.as_u64() ? PythonOrdering::kLess : PythonOrdering::kGreater;
  }
  if (a.is_i64() && b.is_i64()) {
    if (a.as_i64() == b.as_i64()) return PythonOrdering::kEqual;
    return a.as_i64() < b.as_i64() ? PythonOrdering::kLess : PythonOrdering::kGreater;
  }
  // One negative (i64), one non-negative (u64).
  return a.is_i64() ? PythonOrdering::kLess : PythonOrdering::kGreater;
}

// A boolean or number as a double (integers rounded to nearest).
double number_as_double(const JsonValue& v) noexcept {
  switch (v.kind()) {
    case JsonKind::kBool:
      return v.as_bool() ? 1.0 : 0.0;
    case JsonKind::kU64:
      return static_cast<double>(v.as_u64());
    case JsonKind::kI64:
      return static_cast<double>(v.as_i64());
    default:
      return v.as_double();
  }
}

PythonOrdering compare_doubles(double a, double b) noexcept {
  if (a < b) return PythonOrdering::kLess;
  if (a > b) return PythonOrdering::kGreater;
  // Neither less nor greater counts as equal, which makes -0.0 equal to 0.0; a NaN would end up
  // here too.
  return PythonOrdering::kEqual;  // doubles here are always finite
}

// Numbers and booleans: booleans count as the integers 0 and 1.
PythonOrdering compare_numeric(const JsonValue& a, const JsonValue& b) noexcept {
  if (a.is_bool() && b.is_bool()) {
    if (a.as_bool() == b.as_bool()) return PythonOrdering::kEqual;
    return a.as_bool() ? PythonOrdering::kGreater : PythonOrdering::kLess;
  }
  // Two integers must not reach the doubles below: 9007199254740993 and 9007199254740992 round to
  // the same double and would compare equal. A boolean against an integer may, since no other
  // integer rounds to 0.0 or 1.0.
  if (a.is_integer() && b.is_integer()) return compare_integers(a, b);
  return compare_doubles(number_as_double(a), number_as_double(b));
}

PythonOrdering compare_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  if (c == 0) return PythonOrdering::kEqual;
  return c < 0 ? PythonOrdering::kLess : PythonOrdering::kGreater;
}

}  // namespace

void push_python_string(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull:
      out += "None";
      return;
    case JsonKind::kBool:
      out += value.as_bool() ? "True" : "False";
      return;
    case JsonKind::kU64:
      push_u64(out, value.as_u64());
      return;
    case JsonKind::kI64:
      push_i64(out, value.as_i64());
      return;
    case JsonKind::kDouble:
      push_canonical_float(out, value.as_double());
      return;
    case JsonKind::kString:
      // Only a top-level string goes out bare; inside a container it keeps its quotes, so "x"
      // gives x but ["x"] gives ["x"].
      out += value.as_string();
      return;
    case JsonKind::kArray:
    case JsonKind::kObject:
      push_python_json(out, value, /*ensure_ascii=*/false);
      return;
  }
}

std::string python_string(const JsonValue& value) {
  std::string out;
  push_python_string(out, value);
  return out;
}

void push_python_repr_string(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; each escape adds one more byte, for which the string may
  // grow again.
  out.reserve(out.size() + text.size() + 2);
  out += '\'';
  for (char c : text) {
    // One pass looks at each input character once, so the backslash added before a quote is not
    // doubled itself: a backslash and a quote come out as two backslashes, a backslash and a
    // quote. Other characters, newlines included, pass unchanged.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  out += '\'';
}

std::string python_repr_string(std::string_view text) {
  std::string out;
  push_python_repr_string(out, text);
  return out;
}

bool json_truthy(const JsonValue& value) noexcept {
  switch (value.kind()) {
    case JsonKind::kNull:
      return false;
    case JsonKind::kBool:
      return value.as_bool();
    case JsonKind::kU64:
      return value.as_u64() != 0;
    case JsonKind::kI64:
      return true;  // always negative
    case JsonKind::kDouble:
      // -0.0 compares equal to 0.0 and is falsy as well.
      return value.as_double() != 0.0;
    case JsonKind::kString:
      return !value.as_string().empty();
    case JsonKind::kArray:
      return !value.as_array().empty();
    case JsonKind::kObject:
      return !value.as_object().empty();
  }
  return false;
}

bool python_equals(const FilterValue& a, const FilterValue& b) noexcept {
  // This has to precede the kind check: 1, 1.0 and true have three different kinds and would be
  // unequal there.
  if (is_number_like(a) && is_number_like(b)) return compare_numeric(a, b) == PythonOrdering::kEqual;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::kNull:
      return true;
    case JsonKind::kString:
      return a.as_string() == b.as_string();
    case JsonKind::kArray: {
      const JsonArray& x = a.as_array();
      const JsonArray& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!python_equals(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonKind::kObject: {
      const JsonObject& x = a.as_object();
      const JsonObject& y = b.as_object();
      // With unique keys, equal sizes and each key of x found in y mean the same key set, so y
      // needs no second pass. The lookup by key is what makes member order irrelevant.
      if (x.size() != y.size()) return false;
      for (const JsonMember& member : x) {
        const JsonValue* other = y.find(member.key);
        if (other == nullptr || !python_equals(member.value, *other)) return false;
      }
      return true;
    }
    default:
      return false;  // numbers and booleans were handled above
  }
}

PythonOrdering python_compare(const FilterValue& left, const FilterValue& right) noexcept {
  if (is_number_like(left) && is_number_like(right)) return compare_numeric(left, right);
  if (left.is_string() && right.is_string()) return compare_bytes(left.as_string(), right.as_string());
  if (left.is_array() && right.is_array()) {
    const JsonArray& x = left.as_array();
    const JsonArray& y = right.as_array();
    // Only the shared prefix is compared item by item; when it is all equal, the shorter list is
    // less, so [1] comes before [1,0].
    const std::size_t common = x.size() < y.size() ? x.size() : y.size();
    for (std::size_t i = 0; i < common; ++i) {
      const PythonOrdering item = python_compare(x[i], y[i]);
      // An incomparable item ends the search like any other difference: [1,"a"] against [1,2] is
      // incomparable, while [1,"a"] against [2,3] is already less at the first item.
      if (item != PythonOrdering::kEqual) return item;
    }
    if (x.size() == y.size()) return PythonOrdering::kEqual;
    return x.size() < y.size() ? PythonOrdering::kLess : PythonOrdering::kGreater;
  }
  return PythonOrdering::kIncomparable;
}

}  // namespace marnivole
