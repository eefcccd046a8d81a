/*
 * Converts worker handoffs to and from JSON by describing the record's keys once and leaving the
 * reading and writing to the shared record templates.
 */
#include "runtime/worker_handoff.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<RecordedWorkerHandoff>) {
  using R = RecordedWorkerHandoff;
  static const JsonRecordDescription description = json_struct<R>("RecordedWorkerHandoff", {
      json_required<&R::message_id>("message_id"),
      json_required<&R::claimed_by>("claimed_by"),
      json_required<&R::run_id>("run_id"),
      json_required<&R::step_id>("step_id"),
      json_required<&R::correlation_id>("correlation_id"),
  });
  return description;
}

std::expected<RecordedWorkerHandoff, JsonError> worker_handoff_from_text(std::string_view text) {
  return record_from_text<RecordedWorkerHandoff>(text);
}

// The two layers mean different things: an unexpected result is a failed read, while a successful
// read may still hold std::nullopt. Callers must check the outer one first.
std::expected<std::optional<RecordedWorkerHandoff>, JsonError> optional_worker_handoff_from_text(
    std::string_view text) {
  return record_from_text<std::optional<RecordedWorkerHandoff>>(text);
}

std::expected<RecordedWorkerHandoff, JsonError> worker_handoff_from_buffered(const JsonValue& content) {
  return record_from_buffered<RecordedWorkerHandoff>(content);
}

std::string worker_handoff_text(const RecordedWorkerHandoff& handoff) { return record_to_text(handoff); }

}  // namespace marnivole
