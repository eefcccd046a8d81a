#include "contracts/state_update.h"

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "contracts/python_value.h"

namespace marnivole {

namespace {

using Status = std::expected<void, ContractError>;

// Length of the UTF-8 sequence that starts with `lead` (the text is valid
// UTF-8).
std::size_t utf8_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

Status apply_item(JsonObject& state, const JsonValue& item) {
  const JsonArray* pair = item.if_array();
  if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string()) {
    return std::unexpected(ContractError::StateUpdateItemType());
  }
  const JsonObject* payload = (*pair)[1].if_object();
  if (payload == nullptr) return std::unexpected(ContractError::StateUpdatePayloadType());
  const std::string& op = (*pair)[0].as_string();
  if (op == "u") {
    for (const JsonMember& member : *payload) state.insert_or_assign(member.key, member.value);
  } else if (op == "a" || op == "e") {
    const bool append = op == "a";
    for (const JsonMember& member : *payload) {
      std::expected<JsonArray*, ContractError> list = state_list_mut(state, member.key);
      if (!list) return std::unexpected(std::move(list.error()));
      if (append) {
        (*list)->push_back(member.value);
      } else if (Status extended = extend_json_list(**list, member.value); !extended) {
        return extended;
      }
    }
  }
  return {};
}

}  // namespace

std::expected<JsonArray*, ContractError> state_list_mut(JsonObject& state, std::string_view key) {
  JsonValue* value = state.find(key);
  if (value == nullptr) value = &state.insert_or_assign(std::string(key), JsonValue(JsonArray{}));
  if (!value->is_array()) return std::unexpected(ContractError::StateUpdateTargetType());
  return &value->as_array();
}

Status extend_json_list(JsonArray& list, const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kArray:
      list.insert(list.end(), value.as_array().begin(), value.as_array().end());
      return {};
    case JsonKind::kObject:
      list.reserve(list.size() + value.as_object().size());
      for (const JsonMember& member : value.as_object()) list.emplace_back(member.key);
      return {};
    case JsonKind::kString: {
      const std::string& text = value.as_string();
      for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length(static_cast<unsigned char>(text[i]));
        list.emplace_back(std::string_view(text).substr(i, n));
        i += n;
      }
      return {};
    }
    default:
      return std::unexpected(ContractError::StateUpdatePayloadType());
  }
}

std::expected<std::string, ContractError> apply_state_update_from_str(std::string_view text) {
  std::expected<JsonValue, JsonError> parsed = parse_json(text);
  if (!parsed) return std::unexpected(ContractError::InvalidJson(std::move(parsed.error())));
  JsonObject* request = parsed->if_object();
  if (request == nullptr) return std::unexpected(ContractError::StateUpdateRequestType());
  JsonValue* state_value = request->find("state");
  if (state_value == nullptr || !state_value->is_object()) return std::unexpected(ContractError::StateUpdateStateType());
  // The request is our own parse, so its state is taken over as the copy
  // that gets changed.
  JsonObject state = std::move(state_value->as_object());

  const JsonValue* items = request->find("state_update");
  if (items == nullptr) return std::unexpected(ContractError::StateUpdateItemType());
  static const JsonValue kNull;
  const JsonValue* update = request->find("update");
  if (update == nullptr) update = &kNull;
  if (json_truthy(*update) && json_truthy(*items)) return std::unexpected(ContractError::StateUpdateConflict());
  if (!items->is_array()) return std::unexpected(ContractError::StateUpdateItemType());
  for (const JsonValue& item : items->as_array()) {
    if (Status applied = apply_item(state, item); !applied) return std::unexpected(std::move(applied.error()));
  }

  if (json_truthy(*update)) {
    const JsonObject* changes = update->if_object();
    if (changes == nullptr) return std::unexpected(ContractError::StateUpdatePayloadType());
    const JsonValue* schema_value = request->find("state_schema");
    const JsonObject* schema = schema_value != nullptr ? schema_value->if_object() : nullptr;
    for (const JsonMember& member : *changes) {
      const JsonValue* mark = schema != nullptr ? schema->find(member.key) : nullptr;
      if (mark != nullptr && mark->is_string() && mark->as_string() == "a") {
        std::expected<JsonArray*, ContractError> list = state_list_mut(state, member.key);
        if (!list) return std::unexpected(std::move(list.error()));
        if (Status extended = extend_json_list(**list, member.value); !extended) {
          return std::unexpected(std::move(extended.error()));
        }
      } else {
        state.insert_or_assign(member.key, member.value);
      }
    }
  }
  return canonical_json(JsonValue(std::move(state)), /*ensure_ascii=*/false);
}

}  // namespace marnivole
