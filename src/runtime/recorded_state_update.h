// RecordedStateUpdate: one instruction that changes a run's state object.
//
// A mode ("a" append, "e" extend, "u" overwrite; any other text is kept as
// read and refused only when the update is applied, see state_object.h) and
// a payload object (state key -> value, applied in the payload's key order).
//
// JSON forms. An update is read from one of two forms and remembers which:
//   pair form:   ["u", {"x": 1}]              array of exactly two elements,
//                                              a string and an object;
//   object form: {"mode": "u", "payload": {...}}  both keys required, every
//                                              other key skipped and dropped.
// Reading tries the pair form first, then the object form; a value matching
// neither fails with kStateUpdateMismatch (the failures of the two attempts
// are dropped). In the object form a second "mode" or "payload" fails that
// form. Writing gives back the form that was read, so the same update read
// in its two forms writes (and digests) differently.
//
// The JsonCodec below plugs the update into json_record.h: it is read from
// its whole buffered content on every path (on the text path the element is
// buffered first; a syntax error there keeps its own message and position,
// a mismatch gets the position of the enclosing list), so records simply
// declare a std::vector<RecordedStateUpdate> member.
//
// Thread-safety: plain value type and pure functions.
#ifndef MARNIVOLE_RUNTIME_RECORDED_STATE_UPDATE_H_
#define MARNIVOLE_RUNTIME_RECORDED_STATE_UPDATE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_record.h"
#include "json/json_value.h"

namespace marnivole {

inline constexpr std::string_view kStateUpdateMismatch =
    "data did not match any variant of untagged enum RecordedStateUpdate";

enum class RecordedStateUpdateForm : std::uint8_t {
  kPair = 0,    // [mode, payload]
  kObject = 1,  // {"mode": mode, "payload": payload}
};

struct RecordedStateUpdate {
  std::string mode;
  JsonObject payload;
  RecordedStateUpdateForm form = RecordedStateUpdateForm::kPair;

  friend bool operator==(const RecordedStateUpdate&, const RecordedStateUpdate&) = default;
};

// The update in the form it was read in (members of the payload in held order).
JsonValue state_update_json_value(const RecordedStateUpdate& update);

// Reads an update from buffered content (or a parsed value) by the rule of
// the file comment.
JsonReadResult read_state_update_content(const JsonValue& content, JsonReadPath path, RecordedStateUpdate& out);

template <>
struct JsonCodec<RecordedStateUpdate> : JsonBufferedCodec<RecordedStateUpdate, JsonCodec<RecordedStateUpdate>> {
  static JsonReadResult read_content(const JsonValue& content, JsonReadPath path, RecordedStateUpdate& out) {
    return read_state_update_content(content, path, out);
  }
  static JsonValue write_value(const RecordedStateUpdate& update) { return state_update_json_value(update); }
  static void write_canonical(CanonicalWriter& writer, const RecordedStateUpdate& update);
};

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_RECORDED_STATE_UPDATE_H_
