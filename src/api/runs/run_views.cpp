#include "api/runs/run_views.h"

#include <optional>
#include <utility>

#include "api/routes/api_effect.h"
#include "api/server/sse_frame.h"
#include "json/json_reader.h"
#include "json/json_record.h"
#include "json/json_writer.h"

namespace marnivole {

namespace {

JsonValue decoded_or_null(const std::optional<std::string>& text) {
  std::optional<JsonValue> value = decoded_json(text);
  return value ? std::move(*value) : JsonValue();
}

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
  constexpr std::size_t kViewMembers = 256;  // run_id, event_type, seq, time, the names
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

void push_run_event_frame(std::string& out, ServerRunEvent event) {
  JsonObject data;
  data.insert_or_assign("run_id", JsonValue(event.run_id));
  data.insert_or_assign("event_type", JsonValue(event.event_type));
  data.insert_or_assign("created_at_ms", JsonValue(event.created_at_ms));
  if (std::optional<JsonValue> payload = taken_payload(event.payload_json, out); payload && payload->is_object()) {
    for (JsonMember& member : payload->as_object()) {
      data.insert_or_assign(std::move(member.key), std::move(member.value));
    }
  }
  const JsonValue* type = data.find("event_type");
  const std::string event_name = type->is_string() ? type->as_string() : std::string("run.event");
  push_sse_frame(out, event_name, JsonValue(std::move(data)), std::to_string(event.seq));
}

}  // namespace marnivole
