/*
 * Maps the stored transition record to and from JSON and turns it into the submitter's answer. A
 * record read from text yields a RecordedTransitionResult through result(), which adds the event
 * sequence and the replay flag. The answer has a hand-written codec because its reduced members
 * sit at the top level, not under a key of their own.
 */
#include "runtime/persisted_transition.h"

#include <utility>

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<PersistedRecordedTransition>) {
  using R = PersistedRecordedTransition;
  static const JsonRecordDescription description = json_struct<R>("PersistedRecordedTransition", {
      json_required<&R::contract_version>("contract_version"),
      json_required<&R::transition_id>("transition_id"),
      json_required<&R::request_digest>("request_digest"),
      json_optional<&R::worker_handoff>("worker_handoff"),
      json_optional<&R::worker_effect_digest>("worker_effect_digest"),
      json_required<&R::reduced>("reduced"),
  });
  return description;
}

RecordedTransitionResult PersistedRecordedTransition::result(std::int64_t event_seq, bool idempotent) const& {
  return RecordedTransitionResult{reduced, event_seq, idempotent};
}

// Leaves this record's reduced moved from; its other members are untouched.
RecordedTransitionResult PersistedRecordedTransition::result(std::int64_t event_seq, bool idempotent) && {
  return RecordedTransitionResult{std::move(reduced), event_seq, idempotent};
}

void JsonCodec<RecordedTransitionResult>::write_text(std::string& out, const RecordedTransitionResult& result) {
  // The reduced record is written in its object form: reopen it for the two
  // members that follow.
  push_record_text(out, result.reduced);
  // Drops the closing brace of the reduced object. The comma written next relies on that object
  // having at least one member.
  out.pop_back();
  out += ",\"event_seq\":";
  push_i64(out, result.event_seq);
  out += ",\"idempotent\":";
  // The brace here closes the object reopened above.
  out += result.idempotent ? "true}" : "false}";
}

JsonValue JsonCodec<RecordedTransitionResult>::write_value(const RecordedTransitionResult& result) {
  JsonValue value = record_to_value(result.reduced);
  JsonObject& object = value.as_object();
  // Added after the reduced members and in the same order as write_text, so both forms give the
  // same compact text.
  object.insert_or_assign("event_seq", JsonValue(result.event_seq));
  object.insert_or_assign("idempotent", JsonValue(result.idempotent));
  return value;
}

std::string persisted_transition_text(const PersistedRecordedTransition& record) { return record_to_text(record); }

std::expected<PersistedRecordedTransition, JsonError> persisted_transition_from_text(std::string_view text) {
  return record_from_text<PersistedRecordedTransition>(text);
}

JsonValue transition_result_json_value(const RecordedTransitionResult& result) { return record_to_value(result); }

std::string transition_result_text(const RecordedTransitionResult& result) { return record_to_text(result); }

}  // namespace marnivole
