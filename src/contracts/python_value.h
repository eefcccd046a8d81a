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
// CanonicalTextWriter writes the canonical text of values and of tape
// values for answers that carry large objects (id maps, packs); it writes
// exactly what push_python_json writes.
//
// FilterValue is the value model of the `where` filter language. It has the
// same kinds, number classes and unique-key dicts as a JSON value, and is
// read by the same reader, so it is the JSON value type itself.
//
// Pure functions; reentrant, no shared state (a writer object belongs to one
// thread). Recursion is bounded by the reader's nesting limit.
#ifndef MARNIVOLE_CONTRACTS_PYTHON_VALUE_H_
#define MARNIVOLE_CONTRACTS_PYTHON_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_tape.h"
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

// The member order of canonical text (json_writer.h): unsigned key bytes, a
// prefix first, equal keys in document order. Keys are ordered on sixteen
// bytes after the prefix every key of the object shares, taken as two
// integers, whole keys deciding only between equal words; objects that
// arrive as a few sorted runs (maps kept in canonical order and extended, or
// ids of one length that sort like their numbers) are merged run by run.
// Nested objects stack: add the keys of one object, sort from the size
// before them, read them, truncate back.
class CanonicalKeyOrder {
 public:
  struct Key {
    std::uint64_t high;  // key bytes [skip, skip + 8) big-endian, zero-padded
    std::uint64_t low;   // key bytes [skip + 8, skip + 16)
    std::string_view key;
    std::size_t index;  // the caller's handle of the member, rising in document order
  };

  void add(std::string_view key, std::size_t index) { keys_.push_back(Key{0, 0, key, index}); }
  // Sorts the keys added after the first `base`.
  void sort(std::size_t base);
  std::size_t size() const noexcept { return keys_.size(); }
  const Key& operator[](std::size_t i) const noexcept { return keys_[i]; }
  void truncate(std::size_t base) { keys_.resize(base); }

 private:
  std::vector<Key> keys_;
  std::vector<Key> scratch_;
  std::vector<std::size_t> runs_;
};

// Writes canonical text, the text push_python_json writes, of values and of
// values read into a tape (json_tape.h; no tree is built, of a repeated key
// only the last member counts). Strings that need no escape are copied;
// objects are ordered with CanonicalKeyOrder. Appends to `out`.
class CanonicalTextWriter {
 public:
  CanonicalTextWriter(std::string& out, bool ensure_ascii) : out_(out), ensure_ascii_(ensure_ascii) {}

  void write(const JsonValue& value);
  void write(const JsonTape& tape, std::size_t node);
  void write_string(std::string_view text);
  // The string at a tape node.
  void write_string(const JsonTape& tape, std::size_t node);
  void write_u64(std::uint64_t value);

  std::string& out() noexcept { return out_; }
  CanonicalKeyOrder& order() noexcept { return order_; }

 private:
  void write_object(const JsonObject& object);
  void write_tape_object(const JsonTape& tape, std::size_t node);

  std::string& out_;
  bool ensure_ascii_;
  CanonicalKeyOrder order_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_PYTHON_VALUE_H_
