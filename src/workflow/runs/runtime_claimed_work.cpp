#include "workflow/runs/runtime_claimed_work.h"

#include <utility>

#include "json/json_builders.h"

namespace marnivole {

RuntimeClaimedWork runtime_claimed_work(ProjectedLaneMessage&& message, std::string_view claimed_by,
                                        std::string run_id, JsonValue payload, std::int64_t expected_event_seq) {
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

JsonValue claimed_work_json_value(const RuntimeClaimedWork& work) {
  JsonObject item;
  item.reserve(8);
  item.insert_or_assign("message_id", work.message_id);
  item.insert_or_assign("claimed_by", work.claimed_by);
  item.insert_or_assign("run_id", work.run_id);
  item.insert_or_assign("step_id", text_or_null(work.step_id));
  item.insert_or_assign("correlation_id", text_or_null(work.correlation_id));
  item.insert_or_assign("payload", work.payload);
  item.insert_or_assign("expected_event_seq", work.expected_event_seq);
  item.insert_or_assign("lease_until",
                        work.lease_until ? JsonCodec<StoreTime>::write_value(*work.lease_until) : JsonValue());
  return JsonValue(std::move(item));
}

JsonValue claimed_work_answer(std::span<const RuntimeClaimedWork> work) {
  JsonArray items;
  items.reserve(work.size());
  for (const RuntimeClaimedWork& one : work) items.push_back(claimed_work_json_value(one));
  JsonObject answer;
  answer.insert_or_assign("work", JsonValue(std::move(items)));
  return JsonValue(std::move(answer));
}

}  // namespace marnivole
