/*
 * Turns an admission payload into a run, its first event and a lane message, and writes them in
 * that order through one unit of work. The records are built up front as plain values; only the
 * event's seq is unknown then, so the write step splices it into the already serialised message
 * between the event append and the message projection. A caller that bounds the queue takes the
 * lock, then counts, then writes, all in the same transaction, because a count taken before the
 * lock could be stale by the time of the write.
 */
#include "workflow/runs/runtime_admission.h"

#include <utility>

#include "json/json_writer.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<RuntimeAdmissionPayload>) {
  using R = RuntimeAdmissionPayload;
  // Built on the first call and shared afterwards. The list order is the key order of the text,
  // and expected_event_seq has to stay last and be omitted when none: with_expected_event_seq
  // appends that key to text written without it, so writing it as null would put the key in twice.
  static const JsonRecordDescription d = json_struct<R>("RuntimeAdmissionPayload", {
      json_required<&R::contract_version>("contract_version"),
      json_required<&R::kind>("kind"),
      json_required<&R::run_id>("run_id"),
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::conversation_id>("conversation_id"),
      json_required<&R::turn_node_id>("turn_node_id"),
      json_optional_in_array<&R::user_id>("user_id"),
      json_required<&R::initial_state>("initial_state"),
      json_required<&R::priority_class>("priority_class"),
      json_required<&R::token_budget>("token_budget"),
      json_required<&R::time_budget_ms>("time_budget_ms"),
      json_required<&R::runtime_kind>("runtime_kind"),
      json_required<&R::worker_protocol>("worker_protocol"),
      json_required<&R::join_node_ids>("join_node_ids"),
      json_required<&R::start_join_mask>("start_join_mask"),
      json_required<&R::start_node_id>("start_node_id"),
      json_optional_in_array<&R::op>("op"),
      json_required<&R::runtime_routes>("runtime_routes"),
      json_optional<&R::expected_event_seq>("expected_event_seq").omitted_when_none(),
  });
  return d;
}

// The match is case-sensitive and has no failure case: "Async" and "" both give "sync-v1".
std::string runtime_worker_protocol(std::string_view runtime_kind) {
  return runtime_kind == "async" ? "async-v2" : "sync-v1";
}

void set_runtime_state_entries(JsonObject& state, const std::vector<RuntimeStaticRoute>& routes,
                               const std::map<std::string, std::string>& node_ops, std::string_view worker_protocol) {
  // Empty routes or ops write nothing and erase nothing, so an entry the state already carries
  // under that key stays as it was.
  if (!routes.empty()) state.insert_or_assign("_rt_routes", record_to_value(routes));
  if (!node_ops.empty()) state.insert_or_assign("_rt_node_ops", record_to_value(node_ops));
  state.insert_or_assign("_rt_worker_protocol", JsonValue(worker_protocol));
}

// Copies, so one plan can serve several payloads. The payload's op is not set here and remains the
// caller's to fill.
void set_admission_graph(RuntimeAdmissionPayload& payload, const RuntimeGraphPlan& plan) {
  payload.join_node_ids = plan.join_node_ids;
  payload.start_join_mask = plan.start_join_mask;
  payload.start_node_id = plan.start_node_id;
  payload.runtime_routes = plan.static_routes;
}

ServerRunCreate runtime_admission_run(const RuntimeAdmissionPayload& payload) {
  return ServerRunCreate{.run_id = payload.run_id,
                         .conversation_id = payload.conversation_id,
                         .workflow_id = payload.workflow_id,
                         .user_id = payload.user_id,
                         .user_turn_node_id = payload.turn_node_id,
                         .status = "queued"};
}

std::string run_created_payload_text(const RuntimeAdmissionPayload& payload) {
  JsonObject event;
  // One slot for each insert below, whose order is the key order of the text. The status repeats
  // the one runtime_admission_run gives the run, so the two must change together.
  event.reserve(6);
  event.insert_or_assign("run_id", JsonValue(payload.run_id));
  event.insert_or_assign("run_kind", JsonValue("workflow_runtime"));
  event.insert_or_assign("conversation_id", JsonValue(payload.conversation_id));
  event.insert_or_assign("workflow_id", JsonValue(payload.workflow_id));
  event.insert_or_assign("status", JsonValue("queued"));
  event.insert_or_assign("turn_node_id", JsonValue(payload.turn_node_id));
  return compact_json(JsonValue(std::move(event)));
}

NewProjectedLaneMessage runtime_admission_message(const RuntimeAdmissionPayload& payload,
                                                  std::string_view lane_message_id, std::int64_t now_seconds) {
  // The "pending" status makes the new message count in runtime_queue_count. The payload is
  // serialised as given, with expected_event_seq if it is set, which is why
  // runtime_admission_records clears it first.
  return NewProjectedLaneMessage{.message_id = std::string(lane_message_id),
                                 .namespace_name = std::string(kRuntimeLaneNamespace),
                                 .purpose = "system",
                                 .inbox_id = std::string(kRuntimeLaneInbox),
                                 .conversation_id = payload.conversation_id,
                                 .recipient_id = "python-worker",
                                 .sender_id = "native-scheduler",
                                 .msg_type = std::string(kRunExecuteMessageType),
                                 .status = "pending",
                                 .created_at = now_seconds,
                                 .available_at = now_seconds,
                                 .run_id = payload.run_id,
                                 .step_id = payload.start_node_id,
                                 .correlation_id = payload.run_id,
                                 .payload_json = record_to_text(payload),
                                 .error_json = std::nullopt};
}

DatabaseResult<void> lock_runtime_queue_admission(UnitOfWork& uow) {
  // The key is empty because the whole store has one queue: admissions of different runs must
  // exclude each other too.
  return uow.run(store_op::Lock{.scope = StoreLockScope::kRuntimeQueueAdmission, .key = {},
                                .mode = StoreLockMode::kExclusive});
}

// The answer stops at the limit: with max_queue 100 and 250 messages waiting it is 100. A full
// queue therefore shows as count >= max_queue, and count > max_queue would not detect it.
DatabaseResult<std::uint64_t> runtime_queue_count(UnitOfWork& uow, std::uint64_t max_queue) {
  return uow.run(store_op::CountProjectedLaneMessages{.namespace_name = std::string(kRuntimeLaneNamespace),
                                                      .inbox_id = std::string(kRuntimeLaneInbox),
                                                      .statuses = {"pending", "claimed"},
                                                      .limit = max_queue});
}

RuntimeAdmissionRecords runtime_admission_records(const RuntimeAdmissionPayload& payload,
                                                  std::string_view lane_message_id, std::int64_t now_seconds) {
  RuntimeAdmissionRecords records{.run = runtime_admission_run(payload),
                                  .created_payload = run_created_payload_text(payload),
                                  .message = {}};
  // A seq already in the payload has to go before serialising, since the write step adds the real
  // one. Only this case pays for a copy of the payload and its initial state.
  if (payload.expected_event_seq) {
    RuntimeAdmissionPayload unsequenced = payload;
    unsequenced.expected_event_seq.reset();
    records.message = runtime_admission_message(unsequenced, lane_message_id, now_seconds);
  } else {
    records.message = runtime_admission_message(payload, lane_message_id, now_seconds);
  }
  return records;
}

// Needs the text of an object with at least one key and nothing after its closing brace, because
// the last character is cut unchecked and the added key starts with a comma. With seq 7,
// {"op":null} becomes {"op":null,"expected_event_seq":7}.
std::string with_expected_event_seq(std::string_view payload_text, std::int64_t seq) {
  constexpr std::string_view kKey = ",\"expected_event_seq\":";
  std::string digits = std::to_string(seq);
  std::string text;
  text.reserve(payload_text.size() + kKey.size() + digits.size());
  text.append(payload_text.substr(0, payload_text.size() - 1));  // without the closing brace
  text.append(kKey);
  text.append(digits);
  text.push_back('}');
  return text;
}

DatabaseResult<std::int64_t> write_runtime_admission(UnitOfWork& uow, RuntimeAdmissionRecords records) {
  // Copied before records.run is moved into the first store call, as the event append still needs
  // it.
  const std::string run_id = records.run.run_id;
  // The run and the message are answered only by success or failure: the
  // run goes out with the event, the message with the commit.
  if (auto created = uow.run(store_op::CreateServerRun{.run = std::move(records.run), .with_next = true}); !created) {
    return std::unexpected(std::move(created.error()));
  }
  // Sent without with_next, unlike the run and the message, because its seq is needed at once for
  // the message payload.
  auto event = uow.run(store_op::AppendServerRunEvent{
      .run_id = run_id, .event_type = "run.created", .payload_json = std::move(records.created_payload)});
  if (!event) return std::unexpected(std::move(event.error()));
  if (records.message.payload_json) {
    records.message.payload_json = with_expected_event_seq(*records.message.payload_json, event->seq);
  }
  if (auto projected = uow.run(store_op::ProjectLaneMessage{.message = std::move(records.message), .with_next = true});
      !projected) {
    return std::unexpected(std::move(projected.error()));
  }
  // The seq counts only once the caller's commit succeeds, since a failure to store the message
  // may first appear there.
  return event->seq;
}

DatabaseResult<std::int64_t> write_runtime_admission(UnitOfWork& uow, RuntimeAdmissionPayload payload,
                                                     std::string_view lane_message_id, std::int64_t now_seconds) {
  // Serialises inside the caller's transaction; a caller holding the admission lock keeps it
  // shorter by building the records beforehand and using the other overload.
  return write_runtime_admission(uow, runtime_admission_records(payload, lane_message_id, now_seconds));
}

}  // namespace marnivole
