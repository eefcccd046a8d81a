/*
 * Stores a JSON value as a kind plus its payload, and a JSON object as a member vector with an
 * optional hash index beside it. Lookups scan the vector while it is small and probe the index
 * once it exists; both yield a position in the vector. A change to the vector must therefore
 * update, rebuild or drop the index before the next lookup. Values manage their payload by hand:
 * copy_from and move_from construct it and destroy ends it, so an old payload has to be destroyed
 * before another is built in its place.
 */
#include "json_value.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

namespace marnivole {

namespace {

// Objects up to this size are searched linearly; larger ones get an index.
constexpr std::size_t kIndexThreshold = 16;

inline std::uint64_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

}  // namespace

// Open-addressing (linear probing) table from key hash to member position.
// Each slot holds position + 1 (0 = empty) and the low hash bits for a
// cheap pre-check before comparing keys.
struct JsonObject::Index {
  struct Slot {
    std::uint32_t position_plus_one = 0;
    std::uint32_t hash = 0;
  };
  std::vector<Slot> slots;
  std::size_t mask = 0;

  // The table gets at least twice as many slots as members, rounded up to a power of two so that a
  // mask can wrap positions: 17 members ask for 34 slots and get 64, with mask 63. The empty half
  // guarantees that a probe comes to an end.
  void reset(std::size_t members) {
    std::size_t capacity = std::bit_ceil(std::max<std::size_t>(members * 2, 32));
    slots.assign(capacity, Slot{});
    mask = capacity - 1;
  }
};

JsonObject::JsonObject() noexcept = default;
JsonObject::~JsonObject() = default;
// The copy builds its own index, and only if the source had one.
JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  if (other.index_) rebuild_index();
}
JsonObject::JsonObject(JsonObject&& other) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    members_ = other.members_;
    index_.reset();
    if (other.index_) rebuild_index();
  }
  return *this;
}
JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;

void JsonObject::reserve(std::size_t n) { members_.reserve(n); }

// Both go together: a surviving slot would name a member that no longer exists.
void JsonObject::clear() noexcept {
  members_.clear();
  index_.reset();
}

JsonObject::iterator JsonObject::begin() noexcept { return members_.data(); }
JsonObject::iterator JsonObject::end() noexcept { return members_.data() + members_.size(); }
JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.data(); }
JsonObject::const_iterator JsonObject::end() const noexcept { return members_.data() + members_.size(); }
JsonMember& JsonObject::member_at(std::size_t i) noexcept { return members_[i]; }
const JsonMember& JsonObject::member_at(std::size_t i) const noexcept { return members_[i]; }

// Inserting in position order puts the earliest of repeated keys first on the probe path, so a
// lookup finds the same one as the linear scan.
void JsonObject::rebuild_index() {
  if (!index_) index_ = std::make_unique<Index>();
  index_->reset(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i);
}

// The member must already be in the vector and a slot must be free, or the probe loop would not
// end.
void JsonObject::index_insert(std::size_t position) {
  const std::uint64_t h = hash_key(members_[position].key);
  std::size_t slot = h & index_->mask;
  while (index_->slots[slot].position_plus_one != 0) slot = (slot + 1) & index_->mask;
  index_->slots[slot] = {static_cast<std::uint32_t>(position + 1), static_cast<std::uint32_t>(h)};
}

std::optional<std::size_t> JsonObject::index_of(std::string_view key) const noexcept {
  if (!index_) {
    const std::size_t n = key.size();
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const std::string& k = members_[i].key;
      // The n == 0 test comes first because key[0] of an empty view must not be read.
      if (k.size() == n && (n == 0 || (k[0] == key[0] && std::memcmp(k.data(), key.data(), n) == 0))) return i;
    }
    return std::nullopt;
  }
  const std::uint64_t h = hash_key(key);
  const auto h32 = static_cast<std::uint32_t>(h);
  for (std::size_t slot = h & index_->mask;; slot = (slot + 1) & index_->mask) {
    const Index::Slot& s = index_->slots[slot];
    // An empty slot ends the search, which is why swap_remove has to close gaps and cannot just
    // blank a slot.
    if (s.position_plus_one == 0) return std::nullopt;
    if (s.hash == h32 && members_[s.position_plus_one - 1].key == key) return s.position_plus_one - 1;
  }
}

JsonValue* JsonObject::find(std::string_view key) noexcept {
  auto i = index_of(key);
  return i ? &members_[*i].value : nullptr;
}

const JsonValue* JsonObject::find(std::string_view key) const noexcept {
  auto i = index_of(key);
  return i ? &members_[*i].value : nullptr;
}

// An existing key keeps its position and takes the new value. The returned reference lasts only
// until the vector next reallocates or moves its members.
JsonValue& JsonObject::insert_or_assign(std::string key, JsonValue value) {
  if (auto i = index_of(key)) {
    members_[*i].value = std::move(value);
    return members_[*i].value;
  }
  push_back_unchecked(std::move(key), std::move(value));
  return members_.back().value;
}

JsonValue& JsonObject::operator[](std::string_view key) {
  if (auto i = index_of(key)) return members_[*i].value;
  push_back_unchecked(std::string(key), JsonValue());
  return members_.back().value;
}

// The caller vouches that the key is new: a repeat is stored as a second member. The 17th member
// creates the index with 64 slots; these serve up to 32 members, and the 33rd forces a rebuild to
// 128.
void JsonObject::push_back_unchecked(std::string key, JsonValue value) {
  members_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    if (members_.size() * 2 > index_->slots.size()) {
      rebuild_index();
    } else {
      index_insert(members_.size() - 1);
    }
  } else if (members_.size() > kIndexThreshold) {
    rebuild_index();
  }
}

// Moves the last member into the hole instead of shifting the rest, so the member order changes;
// shift_remove keeps it.
bool JsonObject::swap_remove(std::string_view key) {
  auto found = index_of(key);
  if (!found) return false;
  const std::size_t hole = *found;
  const std::size_t last = members_.size() - 1;
  // `last` is also the size after removal, so going from 17 members to 16 drops the index, as in
  // shift_remove.
  if (index_ && last > kIndexThreshold) {
    // Keep the index: delete the removed member's slot by backward shift,
    // then point the last member's slot at the hole. Done before the members
    // move so that every slot still names its own member.
    auto& slots = index_->slots;
    const std::size_t mask = index_->mask;
    std::size_t gap = hash_key(key) & mask;
    while (slots[gap].position_plus_one != hole + 1) gap = (gap + 1) & mask;
    for (std::size_t next = (gap + 1) & mask; slots[next].position_plus_one != 0; next = (next + 1) & mask) {
      const std::size_t home = slots[next].hash & mask;
      // `next` may fill the gap unless its home lies cyclically in (gap, next].
      const bool stays = gap <= next ? (home > gap && home <= next) : (home > gap || home <= next);
      // With 64 slots, gap 62 and next 1, an entry whose home is 63, 0 or 1 stays, while one whose
      // home is 62 moves back into the gap. Moving the former would put it ahead of its home,
      // where no probe looks.
      if (!stays) {
        slots[gap] = slots[next];
        gap = next;
      }
    }
    slots[gap] = Index::Slot{};
    if (hole != last) {
      std::size_t s = hash_key(members_[last].key) & mask;
      while (slots[s].position_plus_one != last + 1) s = (s + 1) & mask;
      slots[s].position_plus_one = static_cast<std::uint32_t>(hole + 1);
    }
  } else {
    index_.reset();
  }
  if (hole != last) members_[hole] = std::move(members_[last]);
  members_.pop_back();
  return true;
}

// Erasing keeps the order but lowers each later position by one, so an index that is kept has to
// be rebuilt as a whole; the cost is linear in the member count.
bool JsonObject::shift_remove(std::string_view key) {
  auto found = index_of(key);
  if (!found) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(*found));
  if (index_) {
    if (members_.size() <= kIndexThreshold) {
      index_.reset();
    } else {
      rebuild_index();
    }
  }
  return true;
}

// Member order does not matter. With distinct keys, equal sizes and a match in b for each member
// of a are enough to prove equality.
bool operator==(const JsonObject& a, const JsonObject& b) noexcept {
  if (a.size() != b.size()) return false;
  for (const JsonMember& m : a) {
    const JsonValue* other = b.find(m.key);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

void JsonValue::set_double(double v) noexcept {
  // JSON has no text for NaN or infinity, so they become null. The payload is zeroed because
  // copying a null still reads u64_.
  if (std::isfinite(v)) {
    kind_ = JsonKind::kDouble;
    double_ = v;
  } else {
    kind_ = JsonKind::kNull;
    u64_ = 0;
  }
}

void JsonValue::destroy() noexcept {
  switch (kind_) {
    case JsonKind::kString:
      string_.~basic_string();
      break;
    case JsonKind::kArray:
      array_.~JsonArray();
      break;
    case JsonKind::kObject:
      object_.~JsonObject();
      break;
    default:
      break;
  }
}

// Must be called with no live payload here. kind_ is set last, so if a copy throws, the value is
// not marked as holding a payload that was never built.
void JsonValue::copy_from(const JsonValue& other) {
  switch (other.kind_) {
    case JsonKind::kString:
      new (&string_) std::string(other.string_);
      break;
    case JsonKind::kArray:
      new (&array_) JsonArray(other.array_);
      break;
    case JsonKind::kObject:
      new (&object_) JsonObject(other.object_);
      break;
    default:
      u64_ = other.u64_;
      break;
  }
  kind_ = other.kind_;
}

// The source keeps its kind and a moved-from payload, which still has to be destroyed on its side.
void JsonValue::move_from(JsonValue&& other) noexcept {
  switch (other.kind_) {
    case JsonKind::kString:
      new (&string_) std::string(std::move(other.string_));
      break;
    case JsonKind::kArray:
      new (&array_) JsonArray(std::move(other.array_));
      break;
    case JsonKind::kObject:
      new (&object_) JsonObject(std::move(other.object_));
      break;
    default:
      u64_ = other.u64_;
      break;
  }
  kind_ = other.kind_;
}

JsonValue::JsonValue(const JsonValue& other) : kind_(JsonKind::kNull) { copy_from(other); }

JsonValue::JsonValue(JsonValue&& other) noexcept : kind_(JsonKind::kNull) { move_from(std::move(other)); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Copying first leaves this value untouched if the copy throws, and lets the source be a part of
  // this value.
  if (this != &other) {
    JsonValue copy(other);
    swap(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // `other` may be a member of this value; move it out before destroying.
    JsonValue tmp(std::move(other));
    destroy();
    kind_ = JsonKind::kNull;
    move_from(std::move(tmp));
  }
  return *this;
}

void JsonValue::swap(JsonValue& other) noexcept {
  if (this == &other) return;
  JsonValue tmp(std::move(other));
  other.destroy();
  other.kind_ = JsonKind::kNull;
  other.move_from(std::move(*this));
  destroy();
  kind_ = JsonKind::kNull;
  move_from(std::move(tmp));
}

std::optional<bool> JsonValue::get_bool() const noexcept {
  if (is_bool()) return bool_;
  return std::nullopt;
}

std::optional<std::uint64_t> JsonValue::get_u64() const noexcept {
  if (is_u64()) return u64_;
  return std::nullopt;
}

// An unsigned value counts when it fits: 2^63-1 is returned, 2^63 is not.
std::optional<std::int64_t> JsonValue::get_i64() const noexcept {
  if (is_i64()) return i64_;
  if (is_u64() && u64_ <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u64_);
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 2^53+1 comes back as 2^53.
std::optional<double> JsonValue::get_double() const noexcept {
  switch (kind_) {
    case JsonKind::kU64:
      return static_cast<double>(u64_);
    case JsonKind::kI64:
      return static_cast<double>(i64_);
    case JsonKind::kDouble:
      return double_;
    default:
      return std::nullopt;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  return is_object() ? object_.find(key) : nullptr;
}

JsonValue* JsonValue::find(std::string_view key) noexcept { return is_object() ? object_.find(key) : nullptr; }

bool operator==(const JsonValue& a, const JsonValue& b) noexcept {
  // Numbers are not compared across kinds, so an unsigned 1 and a double 1.0 differ.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonKind::kNull:
      return true;
    case JsonKind::kBool:
      return a.bool_ == b.bool_;
    case JsonKind::kU64:
      return a.u64_ == b.u64_;
    case JsonKind::kI64:
      return a.i64_ == b.i64_;
    case JsonKind::kDouble:
      return a.double_ == b.double_;
    case JsonKind::kString:
      return a.string_ == b.string_;
    case JsonKind::kArray:
      return a.array_ == b.array_;
    case JsonKind::kObject:
      return a.object_ == b.object_;
  }
  return false;
}

}  // namespace marnivole
