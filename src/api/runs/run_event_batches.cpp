#include "api/runs/run_event_batches.h"

#include <algorithm>

namespace marnivole {

std::size_t run_event_read_share(const ServerRunEventMeasure& measure, bool gathered) {
  const std::uint64_t batch = std::min(measure.payload_bytes, kRunEventBatchBytes + measure.largest_payload_bytes);
  std::uint64_t bytes = kReadShareBase + kReadBatchCopies * batch + kReadParseCopies * measure.largest_payload_bytes;
  if (gathered) bytes += kReadGatherCopies * measure.payload_bytes;
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::size_t>::max()));
}

std::optional<std::expected<bool, ApiEffectResponse>> RunEventBatches::admit(DatabaseStore& store) {
  if (!share_) return std::nullopt;
  if (!measured_) {
    auto measure = store.run(
        store_op::MeasureServerRunEvents{.run_id = run_id_, .after_seq = after_seq_, .limit = left_});
    if (!measure) return std::unexpected(store_error_effect(measure.error()));
    measured_ = true;
    left_ = measure->events;
    up_to_seq_ = measure->last_seq;
    max_event_bytes_ = measure->largest_payload_bytes;
    share_bytes_ = run_event_read_share(*measure, !share_->may_wait());
  }
  if (share_->hold(share_bytes_)) return std::nullopt;
  if (!share_->may_wait()) return std::unexpected(busy_effect());
  return true;
}

DatabaseResult<std::vector<ServerRunEvent>> RunEventBatches::next(DatabaseStore& store) {
  if (left_ == 0) return std::vector<ServerRunEvent>();
  auto batch = store.run(store_op::ListServerRunEventBatch{.run_id = run_id_,
                                                           .after_seq = after_seq_,
                                                           .limit = std::min(left_, kRunEventBatchEvents),
                                                           .max_bytes = kRunEventBatchBytes,
                                                           .up_to_seq = up_to_seq_,
                                                           .max_event_bytes = max_event_bytes_});
  if (batch) advance(*batch);
  return batch;
}

DatabaseResult<std::vector<RunEventFields>> RunEventBatches::next_fields(DatabaseStore& store,
                                                                         const RunEventFieldRead& read) {
  if (left_ == 0) return std::vector<RunEventFields>();
  auto batch = store.run(store_op::ListServerRunEventFieldBatch{.run_id = run_id_,
                                                                .after_seq = after_seq_,
                                                                .limit = std::min(left_, kRunEventBatchEvents),
                                                                .max_bytes = kRunEventBatchBytes,
                                                                .event_type = std::string(read.event_type),
                                                                .fields = *read.fields});
  if (batch) advance(*batch);
  return batch;
}

}  // namespace marnivole
