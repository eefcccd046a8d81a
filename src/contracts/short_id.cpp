#include "contracts/short_id.h"

#include <limits>

#include "contracts/json_reader.h"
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

  std::string out = "{\"state\":";
  push_python_json(out, state, /*ensure_ascii=*/false);
  out += ",\"value\":";
  push_python_json(out, value, /*ensure_ascii=*/false);
  out += '}';
  return out;
}

}  // namespace marnivole
