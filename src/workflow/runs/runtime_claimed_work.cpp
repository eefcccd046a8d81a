/*
 * Shapes a claimed lane message into the item a worker receives, and writes a list of such items
 * as one JSON answer through their record description, without building a JSON tree.
 */
#include "workflow/runs/runtime_claimed_work.h"

#include <utility>

namespace marnivole {

RuntimeClaimedWork runtime_claimed_work(ProjectedLaneMessage&& message, std::string_view claimed_by,
                                        std::string run_id, JsonValue payload, std::int64_t expected_event_seq) {
  // The message's own run_id and payload_json are not read; the caller passes both in their final
  // form. Its ids and lease are moved out, so it must not be used for them afterwards.
  RuntimeClaimedWork work;
  work.message_id = std::move(message.message_id);
  work.claimed_by = claimed_by;
  work.run_id = std::move(run_id);
  work.step_id = std::move(message.step_id);
  work.correlation_id = std::move(message.correlation_id);
  work.payload = std::move(payload);
  work.expected_event_seq = expected_event_seq;
  work.lease_until = std::move(message.lease_until);
  return work;
}

const JsonRecordDescription& json_description(std::type_identity<RuntimeClaimedWork>) {
  using R = RuntimeClaimedWork;
  static const JsonRecordDescription d = json_struct<R>("RuntimeClaimedWork", {
      json_required<&R::message_id>("message_id"),
      json_required<&R::claimed_by>("claimed_by"),
      json_required<&R::run_id>("run_id"),
      json_optional<&R::step_id>("step_id"),
      json_optional<&R::correlation_id>("correlation_id"),
      json_required<&R::payload>("payload"),
      json_required<&R::expected_event_seq>("expected_event_seq"),
      json_optional<&R::lease_until>("lease_until"),
  });
  return d;
}

// The comma goes before every item but the first, so an empty list gives {"work":[]}.
std::string claimed_work_answer_text(std::span<const RuntimeClaimedWork> work) {
  std::string out = R"({"work":[)";
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (i != 0) out += ',';
    push_record_text(out, work[i]);
  }
  out += "]}";
  return out;
}

}  // namespace marnivole
