/*
 * Converts a state update between JSON and its struct while keeping the form it was read in.
 * Reading picks an attempt by the JSON type, array or object, fills a local update and hands it
 * over only on success. Writing exists twice, once as a JsonValue and once as canonical text, and
 * the two must stay in step.
 */
#include "runtime/recorded_state_update.h"

#include <utility>

namespace marnivole {

JsonValue state_update_json_value(const RecordedStateUpdate& update) {
  if (update.form == RecordedStateUpdateForm::kPair) {
    JsonArray pair;
    pair.reserve(2);
    pair.emplace_back(update.mode);
    pair.emplace_back(update.payload);
    return JsonValue(std::move(pair));
  }
  JsonObject object;
  object.insert_or_assign("mode", JsonValue(update.mode));
  object.insert_or_assign("payload", JsonValue(update.payload));
  return JsonValue(std::move(object));
}

// The canonical text of state_update_json_value's value, written from the
// update ("mode" sorts before "payload").
void JsonCodec<RecordedStateUpdate>::write_canonical(CanonicalWriter& writer, const RecordedStateUpdate& update) {
  // Both forms share the two writes below and differ only in the text around them. Mode u with
  // payload {"x":1} gives ["u",{"x":1}] or {"mode":"u","payload":{"x":1}}.
  const bool pair = update.form == RecordedStateUpdateForm::kPair;
  writer.append(pair ? "[" : "{\"mode\":");
  writer.write_string(update.mode);
  writer.append(pair ? "," : ",\"payload\":");
  writer.write(update.payload);
  writer.put(pair ? ']' : '}');
}

namespace {

// May leave mode filled when the payload then fails, so callers must discard out on false.
bool read_pair(const JsonArray& array, JsonReadPath path, RecordedStateUpdate& out) {
  if (array.size() != 2) return false;
  if (!JsonCodec<std::string>::read_value(array[0], path, out.mode)) return false;
  if (!JsonCodec<JsonObject>::read_value(array[1], path, out.payload)) return false;
  out.form = RecordedStateUpdateForm::kPair;
  return true;
}

bool read_object(const JsonObject& object, JsonReadPath path, RecordedStateUpdate& out) {
  bool has_mode = false;
  bool has_payload = false;
  // The whole object is walked instead of looking keys up, because buffered content can hold a key
  // twice and a second "mode" or "payload" has to fail.
  for (const JsonMember& member : object) {
    if (member.key == "mode") {
      if (has_mode || !JsonCodec<std::string>::read_value(member.value, path, out.mode)) return false;
      has_mode = true;
    } else if (member.key == "payload") {
      if (has_payload || !JsonCodec<JsonObject>::read_value(member.value, path, out.payload)) return false;
      has_payload = true;
    }
  }
  if (!has_mode || !has_payload) return false;
  out.form = RecordedStateUpdateForm::kObject;
  return true;
}

}  // namespace

JsonReadResult read_state_update_content(const JsonValue& content, JsonReadPath path, RecordedStateUpdate& out) {
  if (const JsonArray* array = content.if_array(); array != nullptr) {
    // A fresh local keeps a half-read update away from out, which stays untouched on failure.
    RecordedStateUpdate pair;
    if (read_pair(*array, path, pair)) {
      out = std::move(pair);
      return {};
    }
  } else if (const JsonObject* object = content.if_object(); object != nullptr) {
    RecordedStateUpdate update;
    if (read_object(*object, path, update)) {
      out = std::move(update);
      return {};
    }
  }
  return std::unexpected(JsonError::Custom{std::string(kStateUpdateMismatch)});
}

}  // namespace marnivole
