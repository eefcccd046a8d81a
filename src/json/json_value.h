// JSON value: the in-memory form of every JSON document the system reads,
// hashes, compares and writes.
//
// A JsonValue is exactly one of
//   null, boolean,
//   number: unsigned 64-bit integer (every integer >= 0),
//           signed 64-bit integer (negative integers only),
//           double (always finite),
//   string (valid UTF-8), array, object.
// Objects keep their members in insertion order and hold each key once:
// inserting an existing key replaces its value in place (the member keeps its
// first position). Key lookup is linear for small objects and goes through a
// hash index once an object grows past a few members, so building an object of
// n members costs O(n).
//
// The one exception to unique keys is JsonObject::push_back_unchecked, used by
// the reader's buffered mode (parse options) to keep repeated keys in document
// order; such an object answers find() with the first occurrence.
//
// Values are plain owned data: copyable, movable, no shared state. Distinct
// values may be used from distinct threads freely; one value is not
// synchronised.
#ifndef MARNIVOLE_JSON_JSON_VALUE_H_
#define MARNIVOLE_JSON_JSON_VALUE_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marnivole {

// Hash of a key (the index of a JsonObject, and maps keyed by text
// elsewhere): word-at-a-time, a few instructions for the short keys objects
// usually have. Only ever compared within one process.
inline std::uint64_t json_key_hash(std::string_view key) noexcept;

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;

enum class JsonKind : std::uint8_t {
  kNull,
  kBool,
  kU64,     // integer >= 0
  kI64,     // integer < 0
  kDouble,  // finite double
  kString,
  kArray,
  kObject,
};

// Ordered map from string keys to values (see the file comment).
class JsonObject {
 public:
  using iterator = JsonMember*;
  using const_iterator = const JsonMember*;

  JsonObject() noexcept;
  ~JsonObject();
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(std::size_t n);
  void clear() noexcept;

  // Members in insertion order.
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  JsonMember& member_at(std::size_t i) noexcept;
  const JsonMember& member_at(std::size_t i) const noexcept;

  // Lookup; nullptr when absent.
  JsonValue* find(std::string_view key) noexcept;
  const JsonValue* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Position of key in insertion order, or nullopt.
  std::optional<std::size_t> index_of(std::string_view key) const noexcept;

  // Inserts key at the end, or replaces the value of an existing key in its
  // first position. Returns the stored value.
  JsonValue& insert_or_assign(std::string key, JsonValue value);
  // Returns the value of key, inserting null at the end when absent.
  JsonValue& operator[](std::string_view key);

  // Removes key; the last member moves into the hole (O(1) besides lookup).
  // Returns whether the key was present.
  bool swap_remove(std::string_view key);
  // Removes key keeping the order of the other members (O(n)).
  bool shift_remove(std::string_view key);

  // Appends without looking for an existing key. Only for buffered reading,
  // which must keep repeated keys; see the file comment.
  void push_back_unchecked(std::string key, JsonValue value);

  // Same keys with equal values, in any order.
  friend bool operator==(const JsonObject& a, const JsonObject& b) noexcept;

 private:
  friend class JsonTreeBuilder;

  // Index: one block of 1 + capacity slots (a power of two); slot 0 holds
  // the capacity, the open-addressing table follows.
  struct IndexSlot {
    std::uint32_t position_plus_one;
    std::uint32_t hash;
  };
  struct IndexFree {
    void operator()(IndexSlot* block) const noexcept;
  };
  using IndexBlock = std::unique_ptr<IndexSlot[], IndexFree>;

  void rebuild_index();
  void make_index(std::size_t members);
  void index_insert(std::size_t position, std::uint64_t hash) noexcept;

  // Building from read text (the reader's tree builder): start_members sizes
  // the members and, for more than a few members, the index once for
  // `count` members; add_member appends key with a null value and returns
  // that value, or, when `replace` is set and key is already present, nulls
  // the present member's value and returns it; finish_members drops an index
  // the object turned out too small for (repeated keys).
  void start_members(std::size_t count);
  JsonValue& add_member(std::string_view key, bool replace);
  void finish_members() noexcept;

  std::vector<JsonMember> members_;
  IndexBlock index_;  // present once size() exceeds a threshold
};

class JsonValue {
 public:
  // null
  JsonValue() noexcept : kind_(JsonKind::kNull) { u64_ = 0; }
  JsonValue(std::nullptr_t) noexcept : JsonValue() {}

  // Exactly bool (no implicit pointer or integer conversion).
  template <class T>
    requires std::same_as<T, bool>
  JsonValue(T b) noexcept : kind_(JsonKind::kBool) {
    u64_ = 0;
    bool_ = b;
  }
  // Integers: non-negative values become kU64, negative ones kI64.
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  JsonValue(T v) noexcept {
    set_i64(static_cast<std::int64_t>(v));
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  JsonValue(T v) noexcept : kind_(JsonKind::kU64) {
    u64_ = static_cast<std::uint64_t>(v);
  }
  // A finite double; NaN and infinities become null (JSON has no text for them).
  template <std::floating_point T>
  JsonValue(T v) noexcept {
    set_double(static_cast<double>(v));
  }
  JsonValue(std::string s) noexcept : kind_(JsonKind::kString) { new (&string_) std::string(std::move(s)); }
  JsonValue(std::string_view s) : kind_(JsonKind::kString) { new (&string_) std::string(s); }
  JsonValue(const char* s) : JsonValue(std::string_view(s)) {}
  JsonValue(JsonArray a) noexcept : kind_(JsonKind::kArray) { new (&array_) JsonArray(std::move(a)); }
  JsonValue(JsonObject o) noexcept : kind_(JsonKind::kObject) { new (&object_) JsonObject(std::move(o)); }

  ~JsonValue() { destroy(); }
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  void swap(JsonValue& other) noexcept;

  JsonKind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == JsonKind::kNull; }
  bool is_bool() const noexcept { return kind_ == JsonKind::kBool; }
  bool is_u64() const noexcept { return kind_ == JsonKind::kU64; }
  bool is_i64() const noexcept { return kind_ == JsonKind::kI64; }
  bool is_double() const noexcept { return kind_ == JsonKind::kDouble; }
  bool is_integer() const noexcept { return is_u64() || is_i64(); }
  bool is_number() const noexcept { return is_integer() || is_double(); }
  bool is_string() const noexcept { return kind_ == JsonKind::kString; }
  bool is_array() const noexcept { return kind_ == JsonKind::kArray; }
  bool is_object() const noexcept { return kind_ == JsonKind::kObject; }

  // Unchecked accessors: the kind must match.
  bool as_bool() const noexcept { return bool_; }
  std::uint64_t as_u64() const noexcept { return u64_; }
  std::int64_t as_i64() const noexcept { return i64_; }
  double as_double() const noexcept { return double_; }
  const std::string& as_string() const noexcept { return string_; }
  std::string& as_string() noexcept { return string_; }
  const JsonArray& as_array() const noexcept { return array_; }
  JsonArray& as_array() noexcept { return array_; }
  const JsonObject& as_object() const noexcept { return object_; }
  JsonObject& as_object() noexcept { return object_; }

  // Checked accessors: nullptr / nullopt when the kind does not match.
  const std::string* if_string() const noexcept { return is_string() ? &string_ : nullptr; }
  std::string* if_string() noexcept { return is_string() ? &string_ : nullptr; }
  const JsonArray* if_array() const noexcept { return is_array() ? &array_ : nullptr; }
  JsonArray* if_array() noexcept { return is_array() ? &array_ : nullptr; }
  const JsonObject* if_object() const noexcept { return is_object() ? &object_ : nullptr; }
  JsonObject* if_object() noexcept { return is_object() ? &object_ : nullptr; }
  std::optional<bool> get_bool() const noexcept;
  // The integer when it fits the type (kU64 or kI64 only; never a double).
  std::optional<std::uint64_t> get_u64() const noexcept;
  std::optional<std::int64_t> get_i64() const noexcept;
  // Any number converted to double (integers rounded to nearest).
  std::optional<double> get_double() const noexcept;

  // Member of an object; nullptr for a missing key or a non-object.
  const JsonValue* find(std::string_view key) const noexcept;
  JsonValue* find(std::string_view key) noexcept;

  // Same kind and equal content; doubles compare with ==, objects as maps
  // (member order does not matter), arrays element by element.
  friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;

 private:
  friend class JsonTreeBuilder;

  void set_i64(std::int64_t v) noexcept {
    if (v < 0) {
      kind_ = JsonKind::kI64;
      i64_ = v;
    } else {
      kind_ = JsonKind::kU64;
      u64_ = static_cast<std::uint64_t>(v);
    }
  }
  void set_double(double v) noexcept;
  void destroy() noexcept;
  void copy_scalar(const JsonValue& other) noexcept;
  void copy_from(const JsonValue& other);
  void move_from(JsonValue&& other) noexcept;

  JsonKind kind_;
  union {
    bool bool_;
    std::uint64_t u64_;
    std::int64_t i64_;
    double double_;
    std::string string_;
    JsonArray array_;
    JsonObject object_;
  };
};

struct JsonMember {
  std::string key;
  JsonValue value;

  friend bool operator==(const JsonMember& a, const JsonMember& b) noexcept = default;
};

inline std::size_t JsonObject::size() const noexcept { return members_.size(); }
inline bool JsonObject::empty() const noexcept { return members_.empty(); }

inline void swap(JsonValue& a, JsonValue& b) noexcept { a.swap(b); }

namespace json_value_detail {

inline std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t load32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// 64x64 -> 128-bit multiply, folded: the mixing step of the key hash.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace json_value_detail

inline std::uint64_t json_key_hash(std::string_view key) noexcept {
  using json_value_detail::fold_multiply;
  using json_value_detail::load32;
  using json_value_detail::load64;
  constexpr std::uint64_t k0 = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t k1 = 0xC2B2AE3D27D4EB4Full;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  std::size_t n = key.size();
  std::uint64_t h = k0 ^ (n * k1);
  while (n > 16) {
    h = fold_multiply(load64(p) ^ k1, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  std::uint64_t a;
  std::uint64_t b;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
    b = 0;
  } else {
    a = 0;
    b = 0;
  }
  return fold_multiply(a ^ k1, b ^ h ^ k0);
}

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_VALUE_H_
