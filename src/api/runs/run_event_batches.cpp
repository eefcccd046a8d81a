/*
 * Sizes, reserves and runs the batched reads of a run's events. `admit` measures the run once,
 * turns the measure into a byte count with `run_event_read_share`, and lets the caller go on only
 * when the share holds that count. `next` and `next_fields` then read from a cursor of last seq
 * and events left, within the bounds the measure set. `keep` lowers the share after a call, so the
 * next call that reads must pass `admit` again.
 */
#include "api/runs/run_event_batches.h"

#include <algorithm>

namespace marnivole {

std::size_t run_event_read_share(const ServerRunEventMeasure& measure, RunEventKeep keep, bool gathered) {
  // A batch ends with the event that brings it to the bound, so it can pass the bound by up to one
  // largest payload. With 10 MiB of payloads, the largest 2 MiB, a batch counts as 3 MiB; under
  // kPayloads that gives 256 KiB + 3 * 3 MiB + 2 MiB = 11.25 MiB, and 40 MiB more when gathered.
  const std::uint64_t batch = std::min(measure.payload_bytes, kRunEventBatchBytes + measure.largest_payload_bytes);
  const std::uint64_t whole =
      std::min(measure.whole_payload_bytes, kRunEventBatchBytes + measure.largest_whole_payload_bytes);
  std::uint64_t bytes = kReadShareBase;
  switch (keep) {
    case RunEventKeep::kPayloads:
      bytes += kReadBatchCopies * batch + kReadParseCopies * measure.largest_payload_bytes;
      if (gathered) bytes += kReadGatherCopies * measure.payload_bytes;
      break;
    case RunEventKeep::kStates:
      bytes += whole + kReadBatchCopies * batch;
      if (gathered) bytes += kReadGatherCopies * measure.payload_bytes;
      break;
    case RunEventKeep::kSmallFields:
      bytes += kReadWholeCopies * whole;
      // Grows with the number of events, not their payloads: 1000 events add 4 * 512 * 1000 =
      // 2,048,000 bytes.
      if (gathered) bytes += kReadGatherCopies * kReadSmallRowBytes * measure.events;
      break;
    case RunEventKeep::kOneState:
      // The larger of the two, not their sum: a 3 MiB `whole` and a 2 MiB largest payload count as
      // 4 MiB.
      bytes += std::max<std::uint64_t>(whole, kReadStateCopies * measure.largest_payload_bytes);
      if (gathered) bytes += kReadGatherCopies * measure.largest_payload_bytes;
      break;
    case RunEventKeep::kReplayedState:
      bytes += kReadBatchCopies * batch + kReadParseCopies * measure.largest_payload_bytes;
      if (gathered) bytes += kReadGatherCopies * measure.largest_payload_bytes;
      break;
  }
  // Capped before the cast, so that a total too large for a narrower size_t becomes its maximum
  // instead of wrapping to a small share.
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::size_t>::max()));
}

std::optional<std::expected<bool, ApiEffectResponse>> RunEventBatches::admit(DatabaseStore& store) {
  return admit(store, std::nullopt, RunEventKeep::kPayloads, false);
}

std::optional<std::expected<bool, ApiEffectResponse>> RunEventBatches::admit(DatabaseStore& store,
                                                                            const RunEventFieldRead& read) {
  return admit(store, std::string(read.event_type), read.keep, read.whole);
}

std::optional<std::expected<bool, ApiEffectResponse>> RunEventBatches::admit(DatabaseStore& store,
                                                                            std::optional<std::string> event_type,
                                                                            RunEventKeep keep, bool whole) {
  if (!share_) return std::nullopt;
  // Runs once per object: a call repeated after a wait only tries the hold again, with the same
  // `share_bytes_`. A failed measure leaves `measured_` false, so a further call would measure
  // again.
  if (!measured_) {
    auto measure = store.run(store_op::MeasureServerRunEvents{.run_id = run_id_,
                                                              .after_seq = after_seq_,
                                                              .limit = left_,
                                                              .event_type = std::move(event_type),
                                                              .max_bytes = kRunEventBatchBytes,
                                                              .whole = whole});
    if (!measure) return std::unexpected(store_error_effect(measure.error()));
    measured_ = true;
    // From here the limit is the count of events found; at zero, `next` answers the empty batch
    // without a query.
    left_ = measure->events;
    up_to_seq_ = measure->last_seq;
    max_event_bytes_ = measure->largest_payload_bytes;
    share_bytes_ = run_event_read_share(*measure, keep, !share_->may_wait());
    large_ = measure->payload_bytes > kLargeReadBytes;
    share_->set_heavy(large_);
  }
  // In place of the share of the reads before (a lookup's keys).
  if (std::exchange(replaces_, false) && share_->held() > share_bytes_) share_->keep(share_bytes_);
  if (!share_->hold(share_bytes_)) {
    if (!share_->may_wait()) return std::unexpected(busy_effect());
    return true;
  }
  // Large work goes on on the readers of large reads (its first call ran on
  // the quick ones, to measure).
  if (large_ && share_->may_wait() && !std::exchange(moved_, true)) return true;
  // For a large read on a share that may wait, this is reached on the second admitted call at the
  // earliest, as the first set `moved_` and returned true.
  return std::nullopt;
}

// A gathering share passes without a hold, since its text goes straight to the caller and is never
// left pending.
std::optional<std::expected<bool, ApiEffectResponse>> RunEventBatches::admit_bytes(std::size_t bytes) {
  if (!share_ || !share_->may_wait() || share_->hold(bytes)) return std::nullopt;
  return true;
}

// With a read share of 11 MiB, 2 MiB resident and a 1 MiB piece, the share falls to 3 MiB, or
// stays at 11 MiB when `rows_held`, so the next read need not wait for room while a row is in
// memory.
void RunEventBatches::keep(std::size_t resident, std::size_t piece, bool rows_held, bool next_reads) {
  if (!share_) return;
  // Handing out what it made is no large work.
  share_->set_heavy(large_ && next_reads);
  if (!share_->may_wait()) return;
  // The piece passes to the frame's part of the share as the frame takes it
  // (memory_budget.h, THE TWO PARTS).
  share_->keep(rows_held ? std::max(share_bytes_, resident + piece) : resident + piece);
}

ApiEffectResponse kept_text_lost_effect() {
  return ApiEffectResponse{"text/plain; charset=utf-8", "Internal Server Error", 500};
}

DatabaseResult<std::vector<ServerRunEvent>> RunEventBatches::next(DatabaseStore& store) {
  if (left_ == 0) return std::vector<ServerRunEvent>();
  // Until a measure sets them, `up_to_seq_` and `max_event_bytes_` are the largest values of their
  // types and so exclude nothing.
  auto batch = store.run(store_op::ListServerRunEventBatch{.run_id = run_id_,
                                                           .after_seq = after_seq_,
                                                           .limit = std::min(left_, kRunEventBatchEvents),
                                                           .max_bytes = kRunEventBatchBytes,
                                                           .up_to_seq = up_to_seq_,
                                                           .max_event_bytes = max_event_bytes_});
  // The cursor moves only on success, so a failed read leaves the position where it was.
  if (batch) advance(*batch);
  return batch;
}

DatabaseResult<std::vector<RunEventFields>> RunEventBatches::next_fields(DatabaseStore& store,
                                                                         const RunEventFieldRead& read) {
  if (left_ == 0) return std::vector<RunEventFields>();
  // `read.fields` is dereferenced and must point to a live vector, though it defaults to null.
  // Under a share, `read` must be the one given to `admit`, as the count and bounds were measured
  // for its type.
  auto batch = store.run(store_op::ListServerRunEventFieldBatch{.run_id = run_id_,
                                                                .after_seq = after_seq_,
                                                                .limit = std::min(left_, kRunEventBatchEvents),
                                                                .max_bytes = kRunEventBatchBytes,
                                                                .event_type = std::string(read.event_type),
                                                                .fields = *read.fields,
                                                                .up_to_seq = up_to_seq_,
                                                                .max_event_bytes = max_event_bytes_,
                                                                .whole = read.whole});
  if (batch) advance(*batch);
  return batch;
}

// For seq 7 the cursor starts after 6 with a limit of 1, so `seq` should be that of an event
// already found. The copy uses the same share but starts unmeasured: under a share its first
// `admit` replaces the two bounds copied here, and without one they stay in force.
RunEventBatches RunEventBatches::one(std::int64_t seq) const {
  RunEventBatches batches(run_id_, seq - 1, 1, share_);
  batches.up_to_seq_ = up_to_seq_;
  batches.max_event_bytes_ = max_event_bytes_;
  batches.replaces_ = true;
  return batches;
}

}  // namespace marnivole
