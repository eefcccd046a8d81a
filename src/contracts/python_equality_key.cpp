#include "contracts/python_equality_key.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace marnivole {

namespace {

// Below this magnitude every integer is held exactly by a double.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
constexpr double kTwoTo64 = 18446744073709551616.0;

// The double an integer rounds to, when that double does not hold it.
std::optional<double> inexact_integer_rounding(const FilterValue& value) noexcept {
  if (value.is_u64()) {
    const std::uint64_t integer = value.as_u64();
    const double rounded = static_cast<double>(integer);
    if (rounded == kTwoTo64 || static_cast<std::uint64_t>(rounded) != integer) return rounded;
  } else if (value.is_i64()) {
    const std::int64_t integer = value.as_i64();
    const double rounded = static_cast<double>(integer);  // within [-2^63, 0]
    if (static_cast<std::int64_t>(rounded) != integer) return rounded;
  }
  return std::nullopt;
}

struct NumberClasses {
  std::vector<double> inexact_roundings;
  std::vector<double> large_doubles;  // only these can be such a rounding
};

void collect_number_classes(const FilterValue& value, NumberClasses& classes) {
  switch (value.kind()) {
    case JsonKind::kU64:
    case JsonKind::kI64:
      if (std::optional<double> rounded = inexact_integer_rounding(value)) {
        classes.inexact_roundings.push_back(*rounded);
      }
      return;
    case JsonKind::kDouble:
      if (std::fabs(value.as_double()) >= kExactIntegerLimit) classes.large_doubles.push_back(value.as_double());
      return;
    case JsonKind::kArray:
      for (const FilterValue& item : value.as_array()) collect_number_classes(item, classes);
      return;
    case JsonKind::kObject:
      for (const JsonMember& member : value.as_object()) collect_number_classes(member.value, classes);
      return;
    default:
      return;
  }
}

template <class T>
void push_key_bytes(std::string& out, T raw) {
  char bytes[sizeof raw];
  std::memcpy(bytes, &raw, sizeof raw);
  out.append(bytes, sizeof raw);
}

void push_key_text(std::string& out, std::string_view text) {
  push_key_bytes(out, text.size());
  out += text;
}

void push_double_key(std::string& out, double number) {
  out += 'n';
  push_key_bytes(out, number + 0.0);  // -0.0 + 0.0 is 0.0
}

bool push_number_key(std::string& out, const FilterValue& number, const PythonEqualityScope& scope) {
  if (number.is_double()) {
    if (scope.ambiguous_doubles.contains(number.as_double())) return false;
    push_double_key(out, number.as_double());
    return true;
  }
  if (std::optional<double> rounded = inexact_integer_rounding(number)) {
    if (scope.ambiguous_doubles.contains(*rounded)) return false;
    // Equal only to the same integer: no double it rounds to is present.
    if (number.is_u64()) {
      out += 'u';
      push_key_bytes(out, number.as_u64());
    } else {
      out += 'i';
      push_key_bytes(out, number.as_i64());
    }
    return true;
  }
  push_double_key(out, number.is_u64() ? static_cast<double>(number.as_u64()) : static_cast<double>(number.as_i64()));
  return true;
}

bool push_members_key(std::string& out, const JsonObject& dict, const PythonEqualityScope& scope) {
  std::vector<const JsonMember*> members;
  members.reserve(dict.size());
  for (const JsonMember& member : dict) members.push_back(&member);
  std::ranges::sort(members, {}, [](const JsonMember* member) -> std::string_view { return member->key; });
  out += 'd';
  push_key_bytes(out, members.size());
  const std::string* previous = nullptr;
  for (const JsonMember* member : members) {
    // A repeated key (kept only by the reader's buffered mode) makes the
    // member count differ from what a key lookup sees.
    if (previous != nullptr && *previous == member->key) return false;
    previous = &member->key;
    push_key_text(out, member->key);
    if (!push_python_equality_key(out, member->value, scope)) return false;
  }
  return true;
}

// The distinct keys of up to `count` values, end to end in one buffer, with
// an open-addressing (linear probing) table of their hashes kept at most half
// full. A repeated key is stored once, so that no probe runs through copies.
class KeySet {
 public:
  explicit KeySet(std::size_t count) : slots_(std::bit_ceil(std::max<std::size_t>(count * 2, 16))) {
    ends_.reserve(count);
  }

  // False, storing nothing, when the value has no key in `scope`.
  bool insert(const FilterValue& value, const PythonEqualityScope& scope) {
    const std::size_t start = keys_.size();
    if (!push_python_equality_key(keys_, value, scope)) {
      keys_.resize(start);
      return false;
    }
    const std::string_view key(keys_.data() + start, keys_.size() - start);
    const std::uint64_t hash = json_key_hash(key);
    std::size_t slot = probe(key, hash);
    if (slots_[slot].entry_plus_one != 0) {
      keys_.resize(start);  // already present
    } else {
      ends_.push_back(keys_.size());
      slots_[slot] = {static_cast<std::uint32_t>(ends_.size()), static_cast<std::uint32_t>(hash)};
    }
    return true;
  }

  bool contains(std::string_view key) const noexcept {
    return slots_[probe(key, json_key_hash(key))].entry_plus_one != 0;
  }

 private:
  struct Slot {
    std::uint32_t entry_plus_one = 0;  // 0: free
    std::uint32_t hash = 0;            // low bits of the key's hash
  };

  // The slot holding `key`, else the free slot where the probe ends.
  std::size_t probe(std::string_view key, std::uint64_t hash) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (; slots_[slot].entry_plus_one != 0; slot = (slot + 1) & mask) {
      const Slot& s = slots_[slot];
      if (s.hash == static_cast<std::uint32_t>(hash) && entry(s.entry_plus_one - 1) == key) break;
    }
    return slot;
  }

  std::string_view entry(std::size_t i) const noexcept {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(keys_).substr(start, ends_[i] - start);
  }

  std::string keys_;
  std::vector<std::size_t> ends_;
  std::vector<Slot> slots_;
};

// Up to this many items on the shorter side, comparing every pair costs
// less than keying both lists, and it stays linear in the longer one.
constexpr std::size_t kPairwiseItems = 8;

}  // namespace

PythonEqualityScope python_equality_scope(const JsonArray& a, const JsonArray& b) {
  NumberClasses classes;
  for (const FilterValue& item : a) collect_number_classes(item, classes);
  for (const FilterValue& item : b) collect_number_classes(item, classes);
  PythonEqualityScope scope;
  if (classes.inexact_roundings.empty() || classes.large_doubles.empty()) return scope;
  const std::unordered_set<double> roundings(classes.inexact_roundings.begin(), classes.inexact_roundings.end());
  for (double large : classes.large_doubles) {
    if (roundings.contains(large)) scope.ambiguous_doubles.insert(large);
  }
  return scope;
}

bool push_python_equality_key(std::string& out, const FilterValue& value, const PythonEqualityScope& scope) {
  switch (value.kind()) {
    case JsonKind::kNull:
      out += 'z';
      return true;
    case JsonKind::kBool:
      push_double_key(out, value.as_bool() ? 1.0 : 0.0);
      return true;
    case JsonKind::kU64:
    case JsonKind::kI64:
    case JsonKind::kDouble:
      return push_number_key(out, value, scope);
    case JsonKind::kString:
      out += 's';
      push_key_text(out, value.as_string());
      return true;
    case JsonKind::kArray:
      out += 'l';
      push_key_bytes(out, value.as_array().size());
      for (const FilterValue& item : value.as_array()) {
        if (!push_python_equality_key(out, item, scope)) return false;
      }
      return true;
    case JsonKind::kObject:
      return push_members_key(out, value.as_object(), scope);
  }
  return false;
}

bool python_lists_share_item(const JsonArray& a, const JsonArray& b) {
  // An item of `a` is always the left operand of python_equals, as the
  // filter compares field items with operand items: only a dict with a
  // repeated key (which has no key) tells the orders apart.
  const auto equals_some_b = [&](const FilterValue& x) {
    return std::ranges::any_of(b, [&](const FilterValue& y) { return python_equals(x, y); });
  };
  const auto equals_some_a = [&](const FilterValue& y) {
    return std::ranges::any_of(a, [&](const FilterValue& x) { return python_equals(x, y); });
  };
  if (std::min(a.size(), b.size()) <= kPairwiseItems) return std::ranges::any_of(a, equals_some_b);

  // The shorter list's keys go into the set, the longer list's are looked up.
  const PythonEqualityScope scope = python_equality_scope(a, b);
  const bool a_shorter = a.size() <= b.size();
  KeySet keys(a_shorter ? a.size() : b.size());
  std::vector<const FilterValue*> unkeyed_a;
  std::vector<const FilterValue*> unkeyed_b;
  for (const FilterValue& item : a_shorter ? a : b) {
    if (!keys.insert(item, scope)) (a_shorter ? unkeyed_a : unkeyed_b).push_back(&item);
  }
  std::string key;
  for (const FilterValue& item : a_shorter ? b : a) {
    key.clear();
    if (!push_python_equality_key(key, item, scope)) {
      (a_shorter ? unkeyed_b : unkeyed_a).push_back(&item);
    } else if (keys.contains(key)) {
      return true;
    }
  }
  // Values without a key, against every item of the other list.
  return std::ranges::any_of(unkeyed_a, [&](const FilterValue* x) { return equals_some_b(*x); }) ||
         std::ranges::any_of(unkeyed_b, [&](const FilterValue* y) { return equals_some_a(*y); });
}

}  // namespace marnivole
