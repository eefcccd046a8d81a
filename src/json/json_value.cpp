/*
 * Implements an insertion-ordered map and the tagged union that stores it, which contain each
 * other through the member values. The map keeps its members in one vector, and every lookup or
 * change by key goes through a plain scan or, once an index block exists, through a probe of that
 * block. The index stores positions, not pointers, so any change that moves members must also
 * update, rebuild or drop it. The union half tracks which payload is alive by its kind alone:
 * payloads are built by placement new, destroyed by hand, and the kind must be brought back in
 * step after each such step.
 */
#include "json/json_value.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <algorithm>

namespace marnivole {

namespace {

// Objects up to this size are searched linearly; larger ones get an index.
constexpr std::size_t kIndexThreshold = 16;

// Doubling the count keeps the load at half or less, and the power of two lets a probe wrap with a
// mask. For example 17 members give 34, rounded up to 64 slots, while 16 or fewer give the minimum
// of 32.
inline std::size_t index_capacity(std::size_t members) noexcept {
  return std::bit_ceil(std::max<std::size_t>(members * 2, 32));
}

// The empty key is accepted before any byte is read, since an empty view has no first byte and may
// have a null data pointer. Comparing the first byte spares the memcmp call for most mismatches.
inline bool same_key(const std::string& k, std::string_view key) noexcept {
  const std::size_t n = key.size();
  return k.size() == n && (n == 0 || (k[0] == key[0] && std::memcmp(k.data(), key.data(), n) == 0));
}

}  // namespace

// The index is an open-addressing (linear probing) table from key hash to
// member position. Each slot holds position + 1 (0 = empty) and the low hash
// bits for a cheap pre-check before comparing keys; it is kept at most half
// full.
void JsonObject::IndexFree::operator()(IndexSlot* block) const noexcept { ::operator delete(block); }

JsonObject::JsonObject() noexcept = default;
JsonObject::~JsonObject() = default;
JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  // The index block has a single owner and cannot be copied, so the copy builds its own from the
  // copied members.
  if (other.index_) rebuild_index();
}
JsonObject::JsonObject(JsonObject&& other) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    members_ = other.members_;
    // The old slots name positions of the replaced members, so they must go even when `other` has
    // no index.
    index_.reset();
    if (other.index_) rebuild_index();
  }
  return *this;
}
JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;

// Sizes only the member vector. The index is still created and grown by push_back_unchecked.
void JsonObject::reserve(std::size_t n) { members_.reserve(n); }

void JsonObject::clear() noexcept {
  members_.clear();
  index_.reset();
}

// The pointers are into the member vector, so an append that reallocates invalidates them. Keys
// must not be changed through them, because the index holds the hash of the key as it was
// inserted.
JsonObject::iterator JsonObject::begin() noexcept { return members_.data(); }
JsonObject::iterator JsonObject::end() noexcept { return members_.data() + members_.size(); }
JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.data(); }
JsonObject::const_iterator JsonObject::end() const noexcept { return members_.data() + members_.size(); }
JsonMember& JsonObject::member_at(std::size_t i) noexcept { return members_[i]; }
const JsonMember& JsonObject::member_at(std::size_t i) const noexcept { return members_[i]; }

// Leaves an empty table; entering members is up to the caller. With 20 members the capacity is 64,
// so 65 slots are allocated, the first for the capacity. Zeroed memory is what marks a slot as
// empty. The old block is released only after the new one has been allocated.
void JsonObject::make_index(std::size_t members) {
  const std::size_t capacity = index_capacity(members);
  auto* block = static_cast<IndexSlot*>(::operator new((capacity + 1) * sizeof(IndexSlot)));
  std::memset(static_cast<void*>(block), 0, (capacity + 1) * sizeof(IndexSlot));
  block[0].position_plus_one = static_cast<std::uint32_t>(capacity);
  index_.reset(block);
}

void JsonObject::rebuild_index() {
  make_index(members_.size());
  // Keys are not compared here, so repeated keys get a slot each. Going in order puts the first
  // occurrence earliest on the probe path, which is why find() answers with it.
  for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i, json_key_hash(members_[i].key));
}

// Needs at least one empty slot, as the probe has no other end, and does not check whether the key
// is already there.
void JsonObject::index_insert(std::size_t position, std::uint64_t hash) noexcept {
  IndexSlot* slots = index_.get() + 1;
  const std::size_t mask = index_[0].position_plus_one - 1;
  std::size_t slot = hash & mask;
  while (slots[slot].position_plus_one != 0) slot = (slot + 1) & mask;
  slots[slot] = {static_cast<std::uint32_t>(position + 1), static_cast<std::uint32_t>(hash)};
}

std::optional<std::size_t> JsonObject::index_of(std::string_view key) const noexcept {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (same_key(members_[i].key, key)) return i;
    }
    return std::nullopt;
  }
  const std::uint64_t h = json_key_hash(key);
  const auto h32 = static_cast<std::uint32_t>(h);
  const IndexSlot* slots = index_.get() + 1;
  const std::size_t mask = index_[0].position_plus_one - 1;
  // The loop ends only at a match or an empty slot, so the table must never be full. An empty slot
  // proves absence, because insertion would have used it; removal has to preserve this.
  for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const IndexSlot& s = slots[slot];
    if (s.position_plus_one == 0) return std::nullopt;
    // Equal 32-bit hashes do not prove equal keys, so the key itself is still compared.
    if (s.hash == h32 && same_key(members_[s.position_plus_one - 1].key, key)) return s.position_plus_one - 1;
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

// The lookup runs before `key` is moved from. The returned reference lasts until the member vector
// reallocates or the member is moved by a removal.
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
  // The key is copied into a string only on this path, so looking up a present key allocates
  // nothing.
  push_back_unchecked(std::string(key), JsonValue());
  return members_.back().value;
}

// The 17th member creates an index of 64 slots, which serves up to 32 members; the 33rd makes 66 >
// 64 and rebuilds it with 128.
void JsonObject::push_back_unchecked(std::string key, JsonValue value) {
  members_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    if (members_.size() * 2 > index_[0].position_plus_one) {
      rebuild_index();
    } else {
      // The hash is taken from the stored key, since the parameter has been moved from.
      index_insert(members_.size() - 1, json_key_hash(members_.back().key));
    }
  } else if (members_.size() > kIndexThreshold) {
    rebuild_index();
  }
}

// Expects an empty object, as members already present would not be entered in the index. `count`
// must cover every add_member call that follows: add_member neither grows the index nor creates
// one.
void JsonObject::start_members(std::size_t count) {
  members_.reserve(count);
  if (count > kIndexThreshold) make_index(count);
}

// The returned reference stays valid while no more than the reserved number of members is added,
// so the caller can fill the value in place.
JsonValue& JsonObject::add_member(std::string_view key, bool replace) {
  if (!index_) {
    if (replace) {
      for (JsonMember& m : members_) {
        if (same_key(m.key, key)) {
          m.value = JsonValue();
          return m.value;
        }
      }
    }
    JsonMember& m = members_.emplace_back();
    m.key.assign(key.data(), key.size());
    return m.value;
  }
  // One hash per key: the probe that looks for the key ends at the free slot
  // the new member takes.
  const std::uint64_t h = json_key_hash(key);
  const auto h32 = static_cast<std::uint32_t>(h);
  IndexSlot* slots = index_.get() + 1;
  const std::size_t mask = index_[0].position_plus_one - 1;
  std::size_t slot = h & mask;
  for (; slots[slot].position_plus_one != 0; slot = (slot + 1) & mask) {
    // Without `replace` the loop only looks for the free slot and compares no keys, so a repeated
    // key is appended as another member.
    if (!replace) continue;
    const IndexSlot& s = slots[slot];
    JsonMember& m = members_[s.position_plus_one - 1];
    if (s.hash == h32 && same_key(m.key, key)) {
      m.value = JsonValue();
      return m.value;
    }
  }
  // The new member's position is the current size, and slots hold position + 1. This must
  // therefore be computed before the append.
  slots[slot] = {static_cast<std::uint32_t>(members_.size() + 1), h32};
  JsonMember& m = members_.emplace_back();
  m.key.assign(key.data(), key.size());
  return m.value;
}

void JsonObject::finish_members() noexcept {
  // For example 20 members read with only 5 distinct keys end here with an index they do not need,
  // and later lookups scan instead.
  if (index_ && members_.size() <= kIndexThreshold) index_.reset();
}

bool JsonObject::swap_remove(std::string_view key) {
  auto found = index_of(key);
  if (!found) return false;
  const std::size_t hole = *found;
  const std::size_t last = members_.size() - 1;
  // `last` is also the member count after the removal, so an object shrinking to 16 members takes
  // the other branch and loses its index.
  if (index_ && last > kIndexThreshold) {
    // Keep the index: delete the removed member's slot by backward shift,
    // then point the last member's slot at the hole. Done before the members
    // move so that every slot still names its own member.
    IndexSlot* slots = index_.get() + 1;
    const std::size_t mask = index_[0].position_plus_one - 1;
    // The slot is recognised by its position, which is unique, rather than by comparing keys.
    std::size_t gap = json_key_hash(key) & mask;
    while (slots[gap].position_plus_one != hole + 1) gap = (gap + 1) & mask;
    // Simply emptying the slot would cut the probe run and hide later entries, so they are moved
    // back until the run ends at an empty slot.
    for (std::size_t next = (gap + 1) & mask; slots[next].position_plus_one != 0; next = (next + 1) & mask) {
      // The stored low hash bits are enough to find the home slot without rehashing the key. With
      // gap 62 and next 0 in 64 slots, an entry with home 63 stays, while one with home 61 moves
      // into the gap.
      const std::size_t home = slots[next].hash & mask;
      // `next` may fill the gap unless its home lies cyclically in (gap, next].
      const bool stays = gap <= next ? (home > gap && home <= next) : (home > gap || home <= next);
      if (!stays) {
        slots[gap] = slots[next];
        gap = next;
      }
    }
    slots[gap] = IndexSlot{};
    if (hole != last) {
      std::size_t s = json_key_hash(members_[last].key) & mask;
      while (slots[s].position_plus_one != last + 1) s = (s + 1) & mask;
      // Only the position changes; the moved member keeps its key, hence its hash and slot.
      slots[s].position_plus_one = static_cast<std::uint32_t>(hole + 1);
    }
  } else {
    index_.reset();
  }
  if (hole != last) members_[hole] = std::move(members_[last]);
  members_.pop_back();
  return true;
}

bool JsonObject::shift_remove(std::string_view key) {
  auto found = index_of(key);
  if (!found) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(*found));
  if (index_) {
    if (members_.size() <= kIndexThreshold) {
      index_.reset();
    } else {
      // Every member behind the removed one has moved down by one, so their stored positions are
      // all out of date.
      rebuild_index();
    }
  }
  return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) noexcept {
  if (a.size() != b.size()) return false;
  // One direction is enough: with equal sizes and unique keys, finding each key of `a` in `b`
  // leaves none over in `b`.
  for (const JsonMember& m : a) {
    const JsonValue* other = b.find(m.key);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

void JsonValue::set_double(double v) noexcept {
  // Both branches set the kind and a payload, as the constructor relies on this for its initial
  // state. Nothing is destroyed first, so the value must not hold a string, array or object.
  if (std::isfinite(v)) {
    kind_ = JsonKind::kDouble;
    double_ = v;
  } else {
    kind_ = JsonKind::kNull;
    u64_ = 0;
  }
}

// Leaves kind_ as it was, so a caller that keeps the value must reset it before anything can
// destroy the payload a second time.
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

// Copies the scalar through the member that is active in `other`: reading
// another member of the union would be undefined.
void JsonValue::copy_scalar(const JsonValue& other) noexcept {
  switch (other.kind_) {
    case JsonKind::kBool:
      bool_ = other.bool_;
      break;
    case JsonKind::kU64:
      u64_ = other.u64_;
      break;
    case JsonKind::kI64:
      i64_ = other.i64_;
      break;
    case JsonKind::kDouble:
      double_ = other.double_;
      break;
    default:
      u64_ = 0;  // null
      break;
  }
}

// Builds into raw storage, so this value must not own a live payload.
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
      copy_scalar(other);
      break;
  }
  // Set last, so that if copying the payload throws, the kind does not claim a payload that was
  // never built.
  kind_ = other.kind_;
}

// `other` keeps its kind and a moved-from payload that its owner must still destroy; it does not
// become null.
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
      copy_scalar(other);
      break;
  }
  kind_ = other.kind_;
}

JsonValue::JsonValue(const JsonValue& other) : kind_(JsonKind::kNull) { copy_from(other); }

JsonValue::JsonValue(JsonValue&& other) noexcept : kind_(JsonKind::kNull) { move_from(std::move(other)); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // The copy is complete before this value changes, so a failed allocation leaves the old value
    // intact, and `other` may be an element of this value.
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
  // Moving out left a live, moved-from payload, which has to be destroyed before another is built
  // in its place.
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
  // A kI64 value is negative by construction and never fits, so it gives nullopt.
  if (is_u64()) return u64_;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::get_i64() const noexcept {
  if (is_i64()) return i64_;
  // 9223372036854775807 is returned, while 9223372036854775808 gives nullopt.
  if (is_u64() && u64_ <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u64_);
  return std::nullopt;
}

std::optional<double> JsonValue::get_double() const noexcept {
  switch (kind_) {
    case JsonKind::kU64:
      // Integers above 2^53 may lose precision: 9007199254740993 becomes 9007199254740992.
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
  // The integer 1 and the double 1.0 therefore differ. Equal integers do share a kind, since the
  // sign decides between kU64 and kI64.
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
