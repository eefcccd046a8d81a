/*
 * Turns stored run, event and lane message records into the shapes sent out as JSON, and holds the
 * small pure rules that go with them: which statuses are final, how an update changes a row, how
 * much a claimed message weighs. Stored JSON text is parsed first, the outcome is combined with
 * the record it came from, and a field description then says which keys are written and from
 * where. The functions keep no state between calls apart from those descriptions, which are built
 * once. A parse failure is handed back to the caller as an error value.
 */
#include "store/run_records.h"

#include <utility>

#include "contracts/python_value.h"

namespace marnivole {
namespace {

// A stored result or error text: null when absent or empty, else parsed.
std::expected<JsonValue, JsonError> parsed_or_null(const std::optional<std::string>& text) {
  // Empty text is not valid JSON, so it has to be caught before the parser. Absent, "" and the
  // text "null" all end as a JSON null and can't be told apart afterwards.
  if (!text || text->empty()) return JsonValue();
  return parse_json(*text);
}

}  // namespace

std::expected<ServerRunAnswer, JsonError> server_run_answer(ServerRun run) {
  auto result = parsed_or_null(run.result_json);
  // The result is parsed before the error, so when both texts are malformed the caller sees the
  // failure of the result.
  if (!result) return std::unexpected(std::move(result.error()));
  auto error = parsed_or_null(run.error_json);
  if (!error) return std::unexpected(std::move(error.error()));
  // Must be read before the return below, which moves `run` away first; a status tested after that
  // move could already be emptied.
  const bool terminal = is_terminal_server_run_status(run.status);
  return ServerRunAnswer{std::move(run), std::move(*result), std::move(*error), terminal};
}

bool is_terminal_server_run_status(std::string_view status) noexcept {
  // "cancelling", the status of a run whose cancel is still pending, is not final.
  return status == "succeeded" || status == "cancelled" || status == "failed";
}

std::expected<ServerRunEventAnswer, JsonError> server_run_event_answer(ServerRunEvent event) {
  auto payload = parse_json(event.payload_json);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Only the parsed value is replaced: "[]" or "0" becomes {}, while "[0]" is a non-empty list and
  // stays. `event.payload_json` keeps the stored text.
  if (!json_truthy(*payload)) *payload = JsonValue(JsonObject());
  return ServerRunEventAnswer{std::move(event), std::move(*payload)};
}

const JsonRecordDescription& json_description(std::type_identity<ServerRunAnswer>) {
  using R = ServerRunAnswer;
  using Run = ServerRun;
  // A function-local static is initialised once, even under concurrent first calls, so the
  // returned reference stays valid. The paired member pointers reach through `run`, giving flat
  // keys. The raw result_json and error_json are left out because the parsed values take their
  // place.
  static const JsonRecordDescription description = json_struct<R>("ServerRunAnswer", {
      json_required<&R::run, &Run::run_id>("run_id"),
      json_required<&R::run, &Run::conversation_id>("conversation_id"),
      json_required<&R::run, &Run::workflow_id>("workflow_id"),
      json_optional<&R::run, &Run::user_id>("user_id"),
      json_optional<&R::run, &Run::user_turn_node_id>("user_turn_node_id"),
      json_optional<&R::run, &Run::assistant_turn_node_id>("assistant_turn_node_id"),
      json_required<&R::run, &Run::status>("status"),
      json_required<&R::run, &Run::cancel_requested>("cancel_requested"),
      json_required<&R::result>("result"),
      json_required<&R::error>("error"),
      json_required<&R::run, &Run::created_at_ms>("created_at_ms"),
      json_required<&R::run, &Run::updated_at_ms>("updated_at_ms"),
      json_optional<&R::run, &Run::started_at_ms>("started_at_ms"),
      json_optional<&R::run, &Run::finished_at_ms>("finished_at_ms"),
      json_required<&R::terminal>("terminal"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<ServerRunEventAnswer>) {
  using R = ServerRunEventAnswer;
  using Event = ServerRunEvent;
  // `payload` comes from the parsed member, so the raw payload_json of the event is not written.
  static const JsonRecordDescription description = json_struct<R>("ServerRunEventAnswer", {
      json_required<&R::event, &Event::seq>("seq"),
      json_required<&R::event, &Event::run_id>("run_id"),
      json_required<&R::event, &Event::event_type>("event_type"),
      json_required<&R::payload>("payload"),
      json_required<&R::event, &Event::created_at_ms>("created_at_ms"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<ProjectedLaneMessage>) {
  using R = ProjectedLaneMessage;
  // Unlike the answers above, payload_json and error_json are described as plain text members, so
  // a payload {"a":1} is written as a JSON string, not as an object.
  static const JsonRecordDescription description = json_struct<R>("ProjectedLaneMessage", {
      json_required<&R::message_id>("message_id"),
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::purpose>("purpose"),
      json_required<&R::inbox_id>("inbox_id"),
      json_required<&R::conversation_id>("conversation_id"),
      json_required<&R::recipient_id>("recipient_id"),
      json_required<&R::sender_id>("sender_id"),
      json_required<&R::msg_type>("msg_type"),
      json_required<&R::status>("status"),
      json_required<&R::seq>("seq"),
      json_required<&R::conversation_seq>("conversation_seq"),
      json_optional<&R::claimed_by>("claimed_by"),
      json_optional<&R::lease_until>("lease_until"),
      json_required<&R::retry_count>("retry_count"),
      json_required<&R::created_at>("created_at"),
      json_required<&R::available_at>("available_at"),
      json_optional<&R::run_id>("run_id"),
      json_optional<&R::step_id>("step_id"),
      json_optional<&R::correlation_id>("correlation_id"),
      json_optional<&R::payload_json>("payload_json"),
      json_optional<&R::error_json>("error_json"),
      json_optional<&R::prev_message_id>("prev_message_id"),
      json_optional<&R::next_message_id>("next_message_id"),
      json_optional<&R::inbox_tail_message_id>("inbox_tail_message_id"),
      json_optional<&R::conversation_tail_message_id>("conversation_tail_message_id"),
  });
  return description;
}

std::uint64_t lane_claim_bytes(const ProjectedLaneMessage& message) noexcept {
  const auto bytes = [](const std::optional<std::string>& text) -> std::uint64_t { return text ? text->size() : 0; };
  // With a 4-byte message_id, a 10-byte payload, a 3-byte run_id and no other ids the sum is 17.
  // The budget's per_message share is not included here, and error_json does not count.
  return message.message_id.size() + bytes(message.payload_json) + bytes(message.run_id) + bytes(message.step_id) +
         bytes(message.correlation_id);
}

LaneMessageClaimFilter inbox_claim_filter(std::string_view namespace_name, std::string_view inbox_id,
                                          std::string_view claimed_by, std::uint64_t limit,
                                          std::int64_t lease_seconds) {
  // The optional conditions and the byte budget stay absent. The names are copied into owned
  // strings, so the filter may outlive the views passed in.
  LaneMessageClaimFilter filter;
  filter.namespace_name = namespace_name;
  filter.inbox_id = inbox_id;
  filter.claimed_by = claimed_by;
  filter.limit = limit;
  filter.lease_seconds = lease_seconds;
  return filter;
}

ServerRun updated_server_run(ServerRun run, const ServerRunUpdate& update, std::int64_t updated_at_ms) {
  // These assignments overwrite without a check: an update carrying only a status clears
  // started_at_ms and the stored result, so a caller must repeat the values it wants to keep. The
  // ids of the run, its user and user turn, and created_at_ms are not touched.
  run.status = update.status;
  run.assistant_turn_node_id = update.assistant_turn_node_id;
  run.result_json = update.result_json;
  run.error_json = update.error_json;
  run.started_at_ms = update.started_at_ms;
  run.finished_at_ms = update.finished_at_ms;
  // Absent and false differ: a stored true survives an absent flag but is reset by an explicit
  // false.
  if (update.cancel_requested) run.cancel_requested = *update.cancel_requested;
  run.updated_at_ms = updated_at_ms;
  return run;
}

}  // namespace marnivole
