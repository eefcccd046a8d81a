/*
 * Decides whether a submission for an existing run id repeats the first one, by comparing the
 * stored admission payload with the new one. It works on its arguments alone and writes nothing to
 * a store. The early returns leave the body null; the answer is built once the payloads are known
 * to be equal.
 */
#include "workflow/runs/runtime_submit_retry.h"

#include <utility>

#include "json/json_reader.h"
#include "json/quote_debug.h"
#include "workflow/runs/runtime_admission.h"

namespace marnivole {
namespace {

JsonValue member_or_null(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  return value == nullptr ? JsonValue() : *value;
}

}  // namespace

RuntimeSubmitRetry runtime_submit_retry_response(const ServerRun& run,
                                                 const std::vector<ProjectedLaneMessage>& messages,
                                                 const JsonValue& comparison) {
  const ProjectedLaneMessage* admission = nullptr;
  for (const ProjectedLaneMessage& message : messages) {
    if (message.run_id == run.run_id && message.msg_type == kRunExecuteMessageType) {
      admission = &message;
      break;
    }
  }
  // The defaults of RuntimeSubmitRetry already mean kNoAdmissionMessage with a null body.
  if (admission == nullptr) return {};

  auto stored = parse_json(admission->payload_json.value_or("{}"));
  if (!stored) return {.outcome = RuntimeSubmitRetry::Outcome::kRefused, .body = JsonValue()};
  // Keys are removed on the stored side alone, so a comparison that still holds either of them
  // can't match. A payload that is no object is compared as it stands.
  if (JsonObject* object = stored->if_object()) {
    object->shift_remove("expected_event_seq");
    object->shift_remove("runtime_started");
  }
  if (!(*stored == comparison)) return {.outcome = RuntimeSubmitRetry::Outcome::kRefused, .body = JsonValue()};

  JsonObject body;
  body.reserve(11);
  body.insert_or_assign("run_id", JsonValue(run.run_id));
  body.insert_or_assign("conversation_id", JsonValue(run.conversation_id));
  body.insert_or_assign("workflow_id", JsonValue(run.workflow_id));
  body.insert_or_assign("turn_node_id", run.user_turn_node_id ? JsonValue(*run.user_turn_node_id) : JsonValue());
  body.insert_or_assign("status", JsonValue(run.status));
  // By now the comparison equals the stored payload, so these are the admitted values too; a key
  // it lacks is answered as null.
  body.insert_or_assign("priority_class", member_or_null(comparison, "priority_class"));
  body.insert_or_assign("token_budget", member_or_null(comparison, "token_budget"));
  body.insert_or_assign("time_budget_ms", member_or_null(comparison, "time_budget_ms"));
  body.insert_or_assign("admission", JsonValue("accepted"));
  body.insert_or_assign("idempotent", JsonValue(true));
  body.insert_or_assign("lane_message_id", JsonValue(admission->message_id));
  return {.outcome = RuntimeSubmitRetry::Outcome::kIdempotent, .body = JsonValue(std::move(body))};
}

// quote_debug adds the quotes and the escapes, so a line break in the id can't split the message.
std::string runtime_admission_conflict_message(std::string_view run_id) {
  return "run_id " + quote_debug(run_id) + " already exists with different admission state";
}

}  // namespace marnivole
