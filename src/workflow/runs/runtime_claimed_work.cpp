#include "workflow/runs/runtime_claimed_work.h"

#include <utility>

#include "json/json_writer.h"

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

namespace {

void push_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    push_compact_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

void push_claimed_work_text(std::string& out, const RuntimeClaimedWork& work) {
  out += R"({"message_id":)";
  push_compact_json_string(out, work.message_id);
  out += R"(,"claimed_by":)";
  push_compact_json_string(out, work.claimed_by);
  out += R"(,"run_id":)";
  push_compact_json_string(out, work.run_id);
  out += R"(,"step_id":)";
  push_text_or_null(out, work.step_id);
  out += R"(,"correlation_id":)";
  push_text_or_null(out, work.correlation_id);
  out += R"(,"payload":)";
  push_compact_json(out, work.payload);
  out += R"(,"expected_event_seq":)";
  push_i64(out, work.expected_event_seq);
  out += R"(,"lease_until":)";
  if (work.lease_until) {
    push_compact_json(out, JsonCodec<StoreTime>::write_value(*work.lease_until));
  } else {
    out += "null";
  }
  out += '}';
}

std::string claimed_work_answer_text(std::span<const RuntimeClaimedWork> work) {
  std::string out = R"({"work":[)";
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (i != 0) out += ',';
    push_claimed_work_text(out, work[i]);
  }
  out += "]}";
  return out;
}

}  // namespace marnivole
