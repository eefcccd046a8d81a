/*
 * Applies list and set rules to a JSON state object, either called one rule at a time or through a
 * whole request given as text. The text entry point parses the request, takes the state out of it,
 * and runs either the operation items or the plain update over that one object before printing it.
 * Both ways end in the same append, extend and insert_or_assign steps. The first failure travels
 * back up unchanged as a StateUpdateFailure and is turned into a ContractError only at the edge.
 */
#include "contracts/state_update.h"

#include "contracts/python_value.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

// The list at state[key], [] inserted at the end when absent; nullptr when
// the value there is something else.
JsonArray* state_list(JsonObject& state, std::string_view key) {
  // The pointer handed back points into the state's own storage, so it must be used before another
  // key is added.
  JsonValue* value = state.find(key);
  if (value == nullptr) value = &state.insert_or_assign(std::string(key), JsonValue(JsonArray{}));
  return value->if_array();
}

// The key is kept as a view, so a failure must not outlive the key its caller passed; in a payload
// loop that is the payload's own member key.
StateUpdateFailure failure(StateUpdateFailure::Fault fault, std::string_view key, bool extending) {
  return StateUpdateFailure{fault, key, extending};
}

}  // namespace

StateUpdateStep append_state_value(JsonObject& state, std::string_view key, const JsonValue& value) {
  JsonArray* list = state_list(state, key);
  if (list == nullptr) return std::unexpected(failure(StateUpdateFailure::kNotAList, key, false));
  list->push_back(value);
  return {};
}

StateUpdateStep extend_state_value(JsonObject& state, std::string_view key, const JsonValue& value) {
  JsonArray* list = state_list(state, key);
  if (list == nullptr) return std::unexpected(failure(StateUpdateFailure::kNotAList, key, true));
  // The list is looked up before the kind is tested, so extending an absent "n" with 5 fails but
  // leaves "n": [] behind.
  switch (value.kind()) {
    case JsonKind::kArray:
      // The range must not come from the target list itself, because growing the list would
      // invalidate the iterators being read.
      list->insert(list->end(), value.as_array().begin(), value.as_array().end());
      return {};
    case JsonKind::kObject:
      // Only the keys are taken: {"x": 1, "y": 2} adds "x" and "y".
      list->reserve(list->size() + value.as_object().size());
      for (const JsonMember& member : value.as_object()) list->emplace_back(member.key);
      return {};
    case JsonKind::kString: {
      // One string per character (strings held in a value are UTF-8).
      const std::string& text = value.as_string();
      const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
      const auto* end = begin + text.size();
      // The decoder is called only to move p past one character; the bytes between start and p
      // become the item. "é1" is the bytes C3 A9 31 and gives "é" and "1". An empty string adds
      // nothing and still succeeds.
      for (const unsigned char* p = begin; p < end;) {
        const unsigned char* start = p;
        decode_utf8_char(p, end);
        list->emplace_back(std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start)));
      }
      return {};
    }
    default:
      return std::unexpected(failure(StateUpdateFailure::kNotExtendable, key, true));
  }
}

StateUpdateStep apply_state_payload(JsonObject& state, std::string_view mode, const JsonObject& payload) {
  if (mode == "u") {
    for (const JsonMember& member : payload) state.insert_or_assign(member.key, member.value);
    return {};
  }
  if (mode != "a" && mode != "e") return {};
  const bool append = mode == "a";
  for (const JsonMember& member : payload) {
    // Earlier members stay applied when a later one fails: mode "a" with {"a": 1, "b": 2} on {"a":
    // [0], "b": 3} leaves "a" as [0, 1] and fails at "b".
    StateUpdateStep step = append ? append_state_value(state, member.key, member.value)
                                  : extend_state_value(state, member.key, member.value);
    if (!step) return step;
  }
  return {};
}

StateUpdateStep apply_plain_update(JsonObject& state, const JsonObject& update, const JsonObject* schema) {
  for (const JsonMember& member : update) {
    // A null schema, a missing mark and a mark that is not a string all end the same way: the key
    // is set.
    const JsonValue* mark = schema != nullptr ? schema->find(member.key) : nullptr;
    const std::string* mark_text = mark != nullptr ? mark->if_string() : nullptr;
    if (mark_text != nullptr && *mark_text == "a") {
      // The mark "a" extends here, while the mode "a" appends: [1, 2] adds two items, not one
      // nested list.
      if (StateUpdateStep step = extend_state_value(state, member.key, member.value); !step) return step;
    } else {
      state.insert_or_assign(member.key, member.value);
    }
  }
  return {};
}

namespace {

using Status = std::expected<void, ContractError>;

// The key and the extending flag are dropped here, so no view into the request leaves with the
// error.
ContractError contract_error(const StateUpdateFailure& failure) {
  if (failure.fault == StateUpdateFailure::kNotAList) return ContractError::StateUpdateTargetType();
  return ContractError::StateUpdatePayloadType();
}

Status apply_item(JsonObject& state, const JsonValue& item) {
  const JsonArray* pair = item.if_array();
  // The size is tested before the first element is read, so a short array is refused without being
  // indexed.
  if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string()) {
    return std::unexpected(ContractError::StateUpdateItemType());
  }
  const JsonObject* payload = (*pair)[1].if_object();
  if (payload == nullptr) return std::unexpected(ContractError::StateUpdatePayloadType());
  if (StateUpdateStep step = apply_state_payload(state, (*pair)[0].as_string(), *payload); !step) {
    return std::unexpected(contract_error(step.error()));
  }
  return {};
}

}  // namespace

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

  // Only the value of "state" was moved out; the other members are still intact, and "state" is
  // not read again below.
  const JsonValue* items = request->find("state_update");
  if (items == nullptr) return std::unexpected(ContractError::StateUpdateItemType());
  static const JsonValue kNull;
  const JsonValue* update = request->find("update");
  if (update == nullptr) update = &kNull;
  // This comes before the array check, so a truthy "state_update" of the wrong type next to a
  // truthy "update" is reported as a conflict. A falsy one, such as null, gets past here and fails
  // on the next line.
  if (json_truthy(*update) && json_truthy(*items)) return std::unexpected(ContractError::StateUpdateConflict());
  if (!items->is_array()) return std::unexpected(ContractError::StateUpdateItemType());
  for (const JsonValue& item : items->as_array()) {
    if (Status applied = apply_item(state, item); !applied) return std::unexpected(std::move(applied.error()));
  }

  // A truthy update means the items were falsy, thus an empty array, so the loop above did nothing
  // and just one of the two ways changes the state.
  if (json_truthy(*update)) {
    const JsonObject* changes = update->if_object();
    if (changes == nullptr) return std::unexpected(ContractError::StateUpdatePayloadType());
    const JsonValue* schema = request->find("state_schema");
    if (StateUpdateStep step = apply_plain_update(state, *changes, schema != nullptr ? schema->if_object() : nullptr);
        !step) {
      return std::unexpected(contract_error(step.error()));
    }
  }
  return canonical_json(JsonValue(std::move(state)), /*ensure_ascii=*/false);
}

}  // namespace marnivole
