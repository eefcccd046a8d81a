#include "contracts/short_id.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "contracts/json_reader.h"
#include "contracts/json_record.h"
#include "contracts/json_writer.h"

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
    std::string short_id(kPrefix);
    push_u64(short_id, number);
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

// Canonical text (ASCII off) of the answer, the same text push_python_json
// writes. The id maps are objects of many members, which the general writer
// sorts comparing whole keys; here members are sorted on sixteen key bytes
// after the prefix every key of the object shares, taken as two integers,
// the whole keys deciding only between equal words. Plain strings go
// straight into the output.
class CanonicalAnswerWriter {
 public:
  explicit CanonicalAnswerWriter(std::string& out) : out_(out) {}

  void write(const JsonValue& value) {
    switch (value.kind()) {
      case JsonKind::kNull:
        out_ += "null";
        return;
      case JsonKind::kBool:
        out_ += value.as_bool() ? "true" : "false";
        return;
      case JsonKind::kString:
        json_record_detail::push_string_text(out_, value.as_string());
        return;
      case JsonKind::kArray: {
        out_ += '[';
        bool first = true;
        for (const JsonValue& item : value.as_array()) {
          if (!first) out_ += ',';
          first = false;
          write(item);
        }
        out_ += ']';
        return;
      }
      case JsonKind::kObject:
        write_object(value.as_object());
        return;
      default:
        push_python_json(out_, value, /*ensure_ascii=*/false);
        return;
    }
  }

 private:
  struct Entry {
    std::uint64_t high;  // key bytes [skip, skip + 8) as a big-endian integer, zero-padded
    std::uint64_t low;   // key bytes [skip + 8, skip + 16)
    const JsonMember* member;
  };

  static std::uint64_t key_word(const std::string& key, std::size_t from) noexcept {
    if (key.size() >= from + 8) {
      std::uint64_t word;
      std::memcpy(&word, key.data() + from, 8);
      if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
      return word;
    }
    std::uint64_t word = 0;
    const std::size_t end = std::min(key.size(), from + 8);
    for (std::size_t i = from; i < end; ++i) word |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * (7 - (i - from)));
    return word;
  }

  // Key byte order (unsigned bytes, a prefix first), equal keys in document
  // order: the order of the general writer.
  static bool entry_less(const Entry& a, const Entry& b) noexcept {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    const int c = a.member->key.compare(b.member->key);
    return c < 0 || (c == 0 && a.member < b.member);
  }

  // Sorts with entry_less. Maps built by earlier calls arrive as a few
  // sorted runs (ids are issued in order and keys of one length sort like
  // their numbers), so runs are found and merged; many short runs go to
  // std::sort instead.
  void sort_entries(Entry* first, Entry* last) {
    const auto n = static_cast<std::size_t>(last - first);
    runs_.clear();
    runs_.push_back(0);
    for (std::size_t i = 1; i < n; ++i) {
      if (entry_less(first[i], first[i - 1])) runs_.push_back(i);
    }
    if (runs_.size() == 1) return;
    if (runs_.size() > 8 + n / 32) {
      std::sort(first, last, entry_less);
      return;
    }
    runs_.push_back(n);
    scratch_.resize(n);
    Entry* from = first;
    Entry* to = scratch_.data();
    while (runs_.size() > 2) {
      // Merge neighbouring runs pairwise (stable: the left run first on ties).
      std::size_t kept = 0;
      std::size_t r = 0;
      for (; r + 2 < runs_.size(); r += 2) {
        std::merge(from + runs_[r], from + runs_[r + 1], from + runs_[r + 1], from + runs_[r + 2], to + runs_[r],
                   entry_less);
        runs_[kept++] = runs_[r];
      }
      if (r + 1 < runs_.size()) {
        std::copy(from + runs_[r], from + runs_[r + 1], to + runs_[r]);
        runs_[kept++] = runs_[r];
      }
      runs_[kept++] = n;
      runs_.resize(kept);
      std::swap(from, to);
    }
    if (from != first) std::copy(from, from + n, first);
  }

  void write_object(const JsonObject& object) {
    // Sorted entries of every open object share one vector.
    const std::size_t base = order_.size();
    std::size_t skip = 0;
    if (object.size() > 1) {
      const std::string& first = object.begin()->key;
      skip = first.size();
      for (const JsonMember& m : object) {
        std::size_t same = 0;
        const std::size_t limit = std::min(skip, m.key.size());
        while (same < limit && m.key[same] == first[same]) ++same;
        skip = same;
      }
    }
    for (const JsonMember& m : object) order_.push_back(Entry{key_word(m.key, skip), key_word(m.key, skip + 8), &m});
    sort_entries(order_.data() + base, order_.data() + order_.size());
    out_ += '{';
    for (std::size_t i = base; i < base + object.size(); ++i) {
      if (i != base) out_ += ',';
      const JsonMember* m = order_[i].member;
      json_record_detail::push_string_text(out_, m->key);
      out_ += ':';
      write(m->value);
    }
    out_ += '}';
    order_.resize(base);
  }

  std::string& out_;
  std::vector<Entry> order_;
  std::vector<Entry> scratch_;      // the merge's second buffer
  std::vector<std::size_t> runs_;  // starts of the sorted runs
};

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
  if (std::string* text = value.if_string()) return map_string(*text, state, l2s);
  if (JsonArray* items = value.if_array()) {
    for (JsonValue& item : *items) {
      if (Status mapped = short_id_value(item, state, l2s); !mapped) return mapped;
    }
  }
  return {};
}

Status short_id_walk(JsonValue& value, const ShortIdState& state, std::int64_t depth,
                     const std::vector<std::string_view>& scalar_keys, const std::vector<std::string_view>& list_keys,
                     bool l2s) {
  if (depth < 0) return {};
  if (JsonArray* items = value.if_array()) {
    if (depth == 0) return {};
    for (JsonValue& item : *items) {
      if (Status walked = short_id_walk(item, state, depth, scalar_keys, list_keys, l2s); !walked) return walked;
    }
    return {};
  }
  JsonObject* object = value.if_object();
  if (object == nullptr) return {};
  for (JsonMember& member : *object) {
    Status done;
    if (contains_key(scalar_keys, member.key)) {
      done = short_id_value(member.value, state, l2s);
    } else if (contains_key(list_keys, member.key)) {
      if (JsonArray* items = member.value.if_array()) {
        for (JsonValue& item : *items) {
          if (done = short_id_value(item, state, l2s); !done) break;
        }
      }
    } else if (depth > 0) {
      done = short_id_walk(member.value, state, depth - 1, scalar_keys, list_keys, l2s);
    }
    if (!done) return done;
  }
  return {};
}

std::expected<std::string, ContractError> short_id_transform_from_str(std::string_view text) {
  std::expected<JsonValue, JsonError> parsed = parse_json(text);
  if (!parsed) return std::unexpected(ContractError::InvalidJson(std::move(parsed.error())));
  JsonObject* request = parsed->if_object();
  if (request == nullptr) return std::unexpected(ContractError::ShortIdRequestType());

  // The request is our own parse: state and input are taken over from it as
  // the working copies.
  JsonValue* state_member = request->find("state");
  if (state_member == nullptr) return std::unexpected(ContractError::ShortIdStateInvalid());
  JsonValue state = std::move(*state_member);
  std::expected<ShortIdState, ContractError> view = short_id_state(state);
  if (!view) return std::unexpected(std::move(view.error()));

  JsonValue* input_member = request->find("input");
  if (input_member == nullptr) return std::unexpected(ContractError::ShortIdRequestType());
  JsonValue value = std::move(*input_member);

  const JsonValue* direction = request->find("direction");
  if (direction == nullptr || !direction->is_string() ||
      (direction->as_string() != "l2s" && direction->as_string() != "s2l")) {
    return std::unexpected(ContractError::ShortIdRequestType());
  }
  const bool l2s = direction->as_string() == "l2s";

  const JsonValue* depth_member = request->find("depth");
  std::int64_t depth = 0;
  if (depth_member != nullptr && depth_member->is_i64()) {
    depth = depth_member->as_i64();
  } else if (depth_member != nullptr && depth_member->is_u64() &&
             depth_member->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    depth = static_cast<std::int64_t>(depth_member->as_u64());
  } else {
    return std::unexpected(ContractError::ShortIdRequestType());
  }

  std::expected<std::vector<std::string_view>, ContractError> scalar_keys = short_id_keys(request->find("scalar_keys"));
  if (!scalar_keys) return std::unexpected(std::move(scalar_keys.error()));
  std::expected<std::vector<std::string_view>, ContractError> list_keys = short_id_keys(request->find("list_keys"));
  if (!list_keys) return std::unexpected(std::move(list_keys.error()));

  const JsonValue* primitive = request->find("primitive");
  const bool is_primitive = primitive != nullptr && primitive->is_bool() && primitive->as_bool();
  Status done = is_primitive ? short_id_value(value, *view, l2s)
                             : short_id_walk(value, *view, depth, *scalar_keys, *list_keys, l2s);
  if (!done) return std::unexpected(std::move(done.error()));

  // The answer repeats the request's state and input, about its size.
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 64);
  out += "{\"state\":";
  CanonicalAnswerWriter writer(out);
  writer.write(state);
  out += ",\"value\":";
  writer.write(value);
  out += '}';
  return out;
}

}  // namespace marnivole
