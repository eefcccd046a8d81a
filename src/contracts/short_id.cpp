#include "contracts/short_id.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>

#include "json/json_reader.h"
#include "json/json_tape.h"
#include "json/json_writer.h"
#include "contracts/python_value.h"

namespace marnivole {

namespace {

using Status = std::expected<void, ContractError>;

constexpr std::string_view kPrefix = "<sid>";

bool contains_key(const std::vector<std::string_view>& keys, std::string_view key) noexcept {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// "<sid>" followed by the decimal number.
void push_short_id(std::string& out, std::uint64_t number) {
  out += kPrefix;
  push_u64(out, number);
}

// ---------------------------------------------------------------------------
// The walk, over any mapping of one string in place (`map_text`).

template <class MapText>
Status map_value(JsonValue& value, MapText& map_text) {
  if (std::string* text = value.if_string()) return map_text(*text);
  if (JsonArray* items = value.if_array()) {
    for (JsonValue& item : *items) {
      if (Status mapped = map_value(item, map_text); !mapped) return mapped;
    }
  }
  return {};
}

template <class MapText>
Status walk(JsonValue& value, MapText& map_text, std::int64_t depth, const std::vector<std::string_view>& scalar_keys,
            const std::vector<std::string_view>& list_keys) {
  if (depth < 0) return {};
  if (JsonArray* items = value.if_array()) {
    if (depth == 0) return {};
    for (JsonValue& item : *items) {
      if (Status walked = walk(item, map_text, depth, scalar_keys, list_keys); !walked) return walked;
    }
    return {};
  }
  JsonObject* object = value.if_object();
  if (object == nullptr) return {};
  for (JsonMember& member : *object) {
    Status done;
    if (contains_key(scalar_keys, member.key)) {
      done = map_value(member.value, map_text);
    } else if (contains_key(list_keys, member.key)) {
      if (JsonArray* items = member.value.if_array()) {
        for (JsonValue& item : *items) {
          if (done = map_value(item, map_text); !done) break;
        }
      }
    } else if (depth > 0) {
      done = walk(member.value, map_text, depth - 1, scalar_keys, list_keys);
    }
    if (!done) return done;
  }
  return {};
}

// Mapping one string with a state held as JSON values.
Status map_string(std::string& text, const ShortIdState& state, bool l2s) {
  if (l2s) {
    if (is_short_id(text)) return {};
    if (const JsonValue* known = state.l2s->find(text); known != nullptr && known->is_string()) {
      text = known->as_string();
      return {};
    }
    const std::uint64_t number = state.next->as_u64();
    // The last number has no successor: refuse instead of wrapping around
    // and issuing a short id that is already taken.
    if (number == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(ContractError::ShortIdStateInvalid());
    }
    std::string short_id;
    push_short_id(short_id, number);
    state.l2s->insert_or_assign(text, JsonValue(short_id));
    *state.next = JsonValue(number + 1);
    text.swap(short_id);  // text is now the short id, short_id the long id
    state.s2l->insert_or_assign(text, JsonValue(std::move(short_id)));
    return {};
  }
  if (!is_short_id(text)) return std::unexpected(ContractError::ShortIdInvalid());
  const JsonValue* known = state.s2l->find(text);
  if (known == nullptr || !known->is_string()) return std::unexpected(ContractError::ShortIdUnknown(text));
  text = known->as_string();
  return {};
}

// ---------------------------------------------------------------------------
// The request read from its tape. Only the input becomes a tree; the state's
// id maps, which hold most of a large request, stay views into the tape.

// One id map of the state: an object read from the tape, later repeats of a
// key replacing its value, with string values issued by this call added.
// Keys and texts view the tape or strings the caller keeps alive.
class IdMap {
 public:
  struct Entry {
    std::string_view key;
    std::string_view text;    // the value, when it is a string
    std::size_t node;         // the value's tape node when it is not a string, else JsonTape::kNoNode
    bool plain_key;           // key read without escapes: its source is its canonical text
    bool plain_text;          // the same for a text read from the tape
    std::uint64_t hash;
  };

  void read(const JsonTape& tape, std::size_t object) {
    const std::uint64_t count = tape.nodes[object].b;
    entries_.reserve(count);
    rehash(count + 16);
    std::size_t j = object + 1;
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::size_t value = j + 1;
      Entry entry{tape.string_at(j), {}, JsonTape::kNoNode, tape.nodes[j].kind() == JsonTapeNode::kRawString, false, 0};
      if (tape.is_string(value)) {
        entry.text = tape.string_at(value);
        entry.plain_text = tape.nodes[value].kind() == JsonTapeNode::kRawString;
      } else {
        entry.node = value;
      }
      entry.hash = json_key_hash(entry.key);
      std::uint32_t& slot = slot_of(entry.key, entry.hash);
      if (slot != 0) {
        Entry& present = entries_[slot - 1];
        present.text = entry.text;
        present.node = entry.node;
        present.plain_text = entry.plain_text;
      } else {
        entries_.push_back(entry);
        slot = static_cast<std::uint32_t>(entries_.size());
      }
      j = tape.next(value);
    }
  }

  const Entry* find(std::string_view key) {
    const std::uint32_t slot = slot_of(key, json_key_hash(key));
    return slot != 0 ? &entries_[slot - 1] : nullptr;
  }

  // Sets key's value to the string `text` (in the key's place when present).
  void assign(std::string_view key, std::string_view text) {
    const std::uint64_t hash = json_key_hash(key);
    std::uint32_t* slot = &slot_of(key, hash);
    if (*slot != 0) {
      Entry& present = entries_[*slot - 1];
      present.text = text;
      present.node = JsonTape::kNoNode;
      present.plain_text = false;
      return;
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      rehash(entries_.size() + 1);
      slot = &slot_of(key, hash);
    }
    entries_.push_back(Entry{key, text, JsonTape::kNoNode, false, false, hash});
    *slot = static_cast<std::uint32_t>(entries_.size());
  }

  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  // The slot holding key, or the empty slot where it would go.
  std::uint32_t& slot_of(std::string_view key, std::uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      std::uint32_t& slot = slots_[s];
      if (slot == 0) return slot;
      const Entry& entry = entries_[slot - 1];
      if (entry.hash == hash && entry.key == key) return slot;
    }
  }

  void rehash(std::size_t members) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(members * 2, 16)), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      std::size_t s = entries_[e].hash & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<std::uint32_t>(e + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 = empty
};

// The state of one call: the id maps, the next number and the texts of the
// ids this call issues.
struct TapeState {
  IdMap l2s;
  IdMap s2l;
  std::uint64_t next = 0;
  std::deque<std::string> issued;  // stable addresses: the maps view them
};

Status map_string(std::string& text, TapeState& state, bool l2s) {
  if (l2s) {
    if (is_short_id(text)) return {};
    if (const IdMap::Entry* known = state.l2s.find(text); known != nullptr && known->node == JsonTape::kNoNode) {
      text.assign(known->text);
      return {};
    }
    const std::uint64_t number = state.next;
    if (number == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(ContractError::ShortIdStateInvalid());
    }
    std::string& short_id = state.issued.emplace_back();
    push_short_id(short_id, number);
    const std::string& long_id = state.issued.emplace_back(text);
    state.l2s.assign(long_id, short_id);
    state.next = number + 1;
    state.s2l.assign(short_id, long_id);
    text.assign(short_id);
    return {};
  }
  if (!is_short_id(text)) return std::unexpected(ContractError::ShortIdInvalid());
  const IdMap::Entry* known = state.s2l.find(text);
  if (known == nullptr || known->node != JsonTape::kNoNode) return std::unexpected(ContractError::ShortIdUnknown(text));
  text.assign(known->text);
  return {};
}

// A text of an id map: `plain` when it was read without escapes (with ASCII
// mode off its source is its canonical text), else written escaped.
void write_text(CanonicalWriter& writer, std::string_view text, bool plain) {
  if (plain) {
    writer.put('"');
    writer.append(text);
    writer.put('"');
  } else {
    writer.write_string(text);
  }
}

void write_id_map(CanonicalWriter& writer, const JsonTape& tape, const IdMap& map) {
  CanonicalKeyOrder& order = writer.order();
  const auto& entries = map.entries();
  const std::size_t base = order.size();
  for (std::size_t i = 0; i < entries.size(); ++i) order.add(entries[i].key, i);
  order.sort(base);
  writer.put('{');
  for (std::size_t i = base; i < base + entries.size(); ++i) {
    if (i != base) writer.put(',');
    const IdMap::Entry& e = entries[order[i].index];
    // Strings read without escapes are their canonical text in quotes.
    write_text(writer, e.key, e.plain_key);
    writer.put(':');
    if (e.node != JsonTape::kNoNode) {
      writer.write(tape, e.node);
    } else {
      write_text(writer, e.text, e.plain_text);
    }
  }
  writer.put('}');
  order.truncate(base);
}

// The state object at node `state`, its maps and next number replaced by
// the working ones (the members the lookups found: the last of each name).
void write_state(CanonicalWriter& writer, const JsonTape& tape, std::size_t state, const TapeState& working,
                 std::size_t l2s_node, std::size_t s2l_node, std::size_t next_node) {
  CanonicalKeyOrder& order = writer.order();
  const std::size_t base = order.size();
  order.add_tape_keys(tape, state);
  order.sort(base);
  writer.put('{');
  bool written = false;
  for (std::size_t i = base; i < order.size(); ++i) {
    if (order.repeated_next(i)) continue;
    if (written) writer.put(',');
    written = true;
    const std::size_t key = order[i].index;
    writer.write_string(tape, key);
    writer.put(':');
    const std::size_t value = key + 1;
    if (value == l2s_node) {
      write_id_map(writer, tape, working.l2s);
    } else if (value == s2l_node) {
      write_id_map(writer, tape, working.s2l);
    } else if (value == next_node) {
      writer.write_u64(working.next);
    } else {
      writer.write(tape, value);
    }
  }
  writer.put('}');
  order.truncate(base);
}

// short_id_keys on a tape node.
std::expected<std::vector<std::string_view>, ContractError> tape_keys(const JsonTape& tape, std::size_t node) {
  if (node == JsonTape::kNoNode || tape.nodes[node].kind() != JsonTapeNode::kArray) {
    return std::unexpected(ContractError::ShortIdStateInvalid());
  }
  std::vector<std::string_view> keys;
  keys.reserve(tape.nodes[node].b);
  for (std::size_t j = node + 1; j < tape.nodes[node].a(); j = tape.next(j)) {
    if (!tape.is_string(j)) return std::unexpected(ContractError::ShortIdStateInvalid());
    keys.push_back(tape.string_at(j));
  }
  return keys;
}

}  // namespace

bool is_short_id(std::string_view text) noexcept {
  if (text.size() <= kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : text.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::expected<ShortIdState, ContractError> short_id_state(JsonValue& state) {
  ShortIdState view;
  if (!state.is_object()) return std::unexpected(ContractError::ShortIdStateInvalid());
  JsonValue* l2s = state.find("l2s");
  JsonValue* s2l = state.find("s2l");
  JsonValue* next = state.find("next");
  if (l2s == nullptr || s2l == nullptr || next == nullptr || !l2s->is_object() || !s2l->is_object() ||
      !next->is_u64()) {
    return std::unexpected(ContractError::ShortIdStateInvalid());
  }
  view.l2s = &l2s->as_object();
  view.s2l = &s2l->as_object();
  view.next = next;
  return view;
}

std::expected<std::vector<std::string_view>, ContractError> short_id_keys(const JsonValue* member) {
  if (member == nullptr || !member->is_array()) return std::unexpected(ContractError::ShortIdStateInvalid());
  std::vector<std::string_view> keys;
  keys.reserve(member->as_array().size());
  for (const JsonValue& item : member->as_array()) {
    if (!item.is_string()) return std::unexpected(ContractError::ShortIdStateInvalid());
    keys.push_back(item.as_string());
  }
  return keys;
}

Status short_id_value(JsonValue& value, const ShortIdState& state, bool l2s) {
  auto map_text = [&](std::string& text) { return map_string(text, state, l2s); };
  return map_value(value, map_text);
}

Status short_id_walk(JsonValue& value, const ShortIdState& state, std::int64_t depth,
                     const std::vector<std::string_view>& scalar_keys, const std::vector<std::string_view>& list_keys,
                     bool l2s) {
  auto map_text = [&](std::string& text) { return map_string(text, state, l2s); };
  return walk(value, map_text, depth, scalar_keys, list_keys);
}

// The same steps as on a parsed request (short_id_state and the walk above),
// read from the request's tape: the id maps are looked up and extended as
// views of the text instead of being built as objects, and the answer is
// written from them.
std::expected<std::string, ContractError> short_id_transform_from_str(std::string_view text) {
  JsonTape tape;
  if (auto read = read_json_tape(text, tape); !read) {
    return std::unexpected(ContractError::InvalidJson(std::move(read.error())));
  }
  if (tape.nodes[0].kind() != JsonTapeNode::kObject) return std::unexpected(ContractError::ShortIdRequestType());

  const std::size_t state = tape.member(0, "state");
  if (state == JsonTape::kNoNode || tape.nodes[state].kind() != JsonTapeNode::kObject) {
    return std::unexpected(ContractError::ShortIdStateInvalid());
  }
  const std::size_t l2s_node = tape.member(state, "l2s");
  const std::size_t s2l_node = tape.member(state, "s2l");
  const std::size_t next_node = tape.member(state, "next");
  if (l2s_node == JsonTape::kNoNode || s2l_node == JsonTape::kNoNode || next_node == JsonTape::kNoNode ||
      tape.nodes[l2s_node].kind() != JsonTapeNode::kObject || tape.nodes[s2l_node].kind() != JsonTapeNode::kObject ||
      tape.nodes[next_node].kind() != JsonTapeNode::kInteger || tape.nodes[next_node].a() != 0) {
    return std::unexpected(ContractError::ShortIdStateInvalid());
  }

  const std::size_t input = tape.member(0, "input");
  if (input == JsonTape::kNoNode) return std::unexpected(ContractError::ShortIdRequestType());

  const std::size_t direction = tape.member(0, "direction");
  if (direction == JsonTape::kNoNode || !tape.is_string(direction) ||
      (tape.string_at(direction) != "l2s" && tape.string_at(direction) != "s2l")) {
    return std::unexpected(ContractError::ShortIdRequestType());
  }
  const bool l2s = tape.string_at(direction) == "l2s";

  const std::size_t depth_node = tape.member(0, "depth");
  if (depth_node == JsonTape::kNoNode || tape.nodes[depth_node].kind() != JsonTapeNode::kInteger ||
      (tape.nodes[depth_node].a() == 0 &&
       tape.nodes[depth_node].b > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return std::unexpected(ContractError::ShortIdRequestType());
  }
  const auto depth = static_cast<std::int64_t>(tape.nodes[depth_node].b);

  auto scalar_keys = tape_keys(tape, tape.member(0, "scalar_keys"));
  if (!scalar_keys) return std::unexpected(std::move(scalar_keys.error()));
  auto list_keys = tape_keys(tape, tape.member(0, "list_keys"));
  if (!list_keys) return std::unexpected(std::move(list_keys.error()));

  const std::size_t primitive = tape.member(0, "primitive");
  const bool is_primitive = primitive != JsonTape::kNoNode && tape.nodes[primitive].kind() == JsonTapeNode::kTrue;

  TapeState working;
  working.l2s.read(tape, l2s_node);
  working.s2l.read(tape, s2l_node);
  working.next = tape.nodes[next_node].b;
  JsonValue value = json_tape_value(tape, input);
  auto map_text = [&](std::string& text) { return map_string(text, working, l2s); };
  Status done = is_primitive ? map_value(value, map_text) : walk(value, map_text, depth, *scalar_keys, *list_keys);
  if (!done) return std::unexpected(std::move(done.error()));

  // The answer repeats the request's state and input, about its size.
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 64);
  {
    CanonicalWriter writer(out, /*ensure_ascii=*/false);
    writer.append("{\"state\":");
    write_state(writer, tape, state, working, l2s_node, s2l_node, next_node);
    writer.append(",\"value\":");
    writer.write(value);
    writer.put('}');
  }
  return out;
}

}  // namespace marnivole
