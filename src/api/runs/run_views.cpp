#include "api/runs/run_views.h"

#include <optional>
#include <utility>

#include "api/routes/api_effect.h"
#include "api/server/sse_frame.h"
#include "json/json_reader.h"
#include "json/json_record.h"
#include "json/json_tape.h"
#include "json/json_writer.h"
#include "json/passed_text.h"

namespace marnivole {

namespace {

JsonValue decoded_or_null(const std::optional<std::string>& text) {
  std::optional<JsonValue> value = decoded_json(text);
  return value ? std::move(*value) : JsonValue();
}

// Room made in `out` for an event's view beyond its payload's length: the
// run id, the event type, the seq, the time and the names.
constexpr std::size_t kViewMembers = 256;

std::optional<JsonValue> parsed_payload(const std::string& text) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The same of a text taken over: the text is let go once it is parsed, and
// decoded over itself (parse_taken_json), so that a large payload is held
// at most twice at once (as text and as value, then as value and as view).
// Room for the view, which is about as long as the payload, is made in
// `out` first, so that `out` does not grow by doubling (and hold its old and
// new text at once) while the view is written.
std::optional<JsonValue> taken_payload(std::string& text, std::string& out) {
  out.reserve(out.size() + json_text_reserve(text.size() + kViewMembers));
  return parse_taken_json(std::move(text));
}

// The record of the run-event view: the payload parsed ({} when it is not
// JSON), the event's other members (`event` without its payload text).
ServerRunEventAnswer event_view_record(ServerRunEvent event, std::optional<JsonValue> payload) {
  return ServerRunEventAnswer{std::move(event), payload ? std::move(*payload) : JsonValue(JsonObject())};
}

ServerRunEventAnswer event_view_record(const ServerRunEvent& event) {
  return event_view_record(ServerRunEvent{.seq = event.seq, .run_id = event.run_id, .event_type = event.event_type,
                                          .payload_json = {}, .created_at_ms = event.created_at_ms},
                           parsed_payload(event.payload_json));
}

// Whether the object at tape node 0 has a member named as one the frame's
// data begins with (which it would then replace in its place).
bool names_an_event_member(const JsonTape& payload) {
  for (std::string_view key : {"run_id", "event_type", "created_at_ms"}) {
    if (payload.member(0, key) != JsonTape::kNoNode) return true;
  }
  return false;
}

}  // namespace

JsonValue server_run_value(const ServerRun& run) {
  ServerRunAnswer answer{run, decoded_or_null(run.result_json), decoded_or_null(run.error_json),
                         is_terminal_server_run_status(run.status)};
  return record_to_value(answer);
}

JsonValue server_run_event_value(const ServerRunEvent& event) { return record_to_value(event_view_record(event)); }

void EventPageText::begin(std::string& out) const {
  out += "{\"run_id\":";
  push_compact_json_string(out, run_id_);
  out += ",\"events\":[";
}

void EventPageText::add(ServerRunEvent event, std::string& out) {
  if (!std::exchange(first_, false)) out += ',';
  std::optional<JsonValue> payload = taken_payload(event.payload_json, out);
  push_record_text(out, event_view_record(std::move(event), std::move(payload)));
}

// An object payload that names none of the event's members (the usual
// one) is written straight from its tape, its text let go as it is
// written (PassedText): a large payload is held about once while its frame
// is made, not as text, tree and frame in turn. Any other is merged in a
// tree, as the contract reads.
void push_run_event_frame(std::string& out, ServerRunEvent event) {
  out.reserve(out.size() + json_text_reserve(event.payload_json.size() + kViewMembers));
  JsonTape payload;
  const bool read = read_taken_json_tape(event.payload_json, payload);
  const std::string seq = std::to_string(event.seq);
  if (read && payload.nodes[0].kind() == JsonTapeNode::kObject && !names_an_event_member(payload)) {
    push_sse_frame_head(out, event.event_type, seq);
    out += "{\"run_id\":";
    push_compact_json_string(out, event.run_id);
    out += ",\"event_type\":";
    push_compact_json_string(out, event.event_type);
    out += ",\"created_at_ms\":";
    push_i64(out, event.created_at_ms);
    if (payload.nodes[0].b == 0) {
      out += '}';
    } else {
      // The payload's object, its opening brace made the comma after the
      // event's members.
      const std::size_t brace = out.size();
      PassedText passed(event.payload_json);
      push_compact_json(out, payload, 0, &passed);
      out[brace] = ',';
    }
    out += kSseFrameEnd;
    return;
  }
  JsonObject data;
  data.insert_or_assign("run_id", JsonValue(event.run_id));
  data.insert_or_assign("event_type", JsonValue(event.event_type));
  data.insert_or_assign("created_at_ms", JsonValue(event.created_at_ms));
  if (read && payload.nodes[0].kind() == JsonTapeNode::kObject) {
    JsonValue members = json_tape_value(payload, 0);
    for (JsonMember& member : members.as_object()) {
      data.insert_or_assign(std::move(member.key), std::move(member.value));
    }
  }
  const JsonValue* type = data.find("event_type");
  const std::string event_name = type->is_string() ? type->as_string() : std::string("run.event");
  push_sse_frame(out, event_name, JsonValue(std::move(data)), seq);
}

}  // namespace marnivole
