// A run's events read a batch at a time, for the views that go through a
// run's whole history (the event stream, the event page, the inspection
// views) without holding it.
//
// RunEventBatches: the run's events after `after_seq`, ascending, at most
// `limit` of them, counted from the first one after `after_seq`. Each
// `next` is one short read (store_op::ListServerRunEventBatch: at most
// kRunEventBatchEvents events, none after the one that brings the payloads
// read to kRunEventBatchBytes) that continues after the last seq read, so
// between two batches nothing is held but that seq and the count left. An
// empty batch is the end. `next_fields` reads the same batches without the
// payloads: the fields of the payloads of one type (RunEventFieldRead,
// store_op::ListServerRunEventFieldBatch, whose bytes bound counts the
// payloads of that type), for the views that show fields of events.
//
// The events are those of the store at the moment each batch was read:
// events appended while the batches go on are read by a later batch as long
// as the limit leaves room, and the limit still counts from the first event
// (events are only appended, and the batches follow each other by seq). On
// PostgreSQL, where concurrent appenders may commit out of seq order, an
// event committed after a batch read a later seq of the same run is passed
// over, as a poll that continues after the last seq it got passes it over.
//
// run_events_body: a body producer (api_effect.h) that writes a text of the
// run's events with `Text` (begin(out) once, add(event, out) per event,
// finish(out) at the end) as the batches are read, each event handed over
// (moved); a Text with a `field_read()` takes the events' fields (a
// RunEventFields each) instead of whole events (a ServerRunEvent each).
// Each call reads batches until its piece reaches kBodyPieceSize or
// kRunEventPieceBatches batches were read, so one call's work is bounded
// whatever the events. Between two calls it holds the batches' position and
// the text's own state. A store failure answers 500 MARNIVOLE_STORE_ERROR
// (route_errors.h).
//
// Thread-safety: a RunEventBatches, and a producer, belong to one thread at
// a time; the store is shared (store_operations.h).
#ifndef MARNIVOLE_API_RUNS_RUN_EVENT_BATCHES_H_
#define MARNIVOLE_API_RUNS_RUN_EVENT_BATCHES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/routes/api_effect.h"
#include "api/routes/route_errors.h"
#include "store/store_operations.h"

namespace marnivole {

inline constexpr std::uint64_t kRunEventBatchEvents = 256;
inline constexpr std::uint64_t kRunEventBatchBytes = 1 << 20;
inline constexpr int kRunEventPieceBatches = 4;

// The fields a view reads of the events of one type (payload_fields.h).
struct RunEventFieldRead {
  std::string_view event_type;
  const std::vector<PayloadField>* fields = nullptr;
};

class RunEventBatches {
 public:
  RunEventBatches(std::string run_id, std::int64_t after_seq, std::uint64_t limit)
      : run_id_(std::move(run_id)), after_seq_(after_seq), left_(limit) {}

  DatabaseResult<std::vector<ServerRunEvent>> next(DatabaseStore& store);
  DatabaseResult<std::vector<RunEventFields>> next_fields(DatabaseStore& store, const RunEventFieldRead& read);

 private:
  template <class Event>
  void advance(const std::vector<Event>& batch) {
    if (batch.empty()) return;
    after_seq_ = batch.back().seq;
    left_ -= batch.size();
  }

  std::string run_id_;
  std::int64_t after_seq_;
  std::uint64_t left_;
};

template <class Text>
BodyProducer run_events_body(DatabaseStore& store, RunEventBatches batches, Text text) {
  return [&store, batches = std::move(batches), text = std::move(text),
          begun = false](std::string& out) mutable -> std::expected<bool, ApiEffectResponse> {
    if (!std::exchange(begun, true)) text.begin(out);
    const std::size_t start = out.size();
    for (int read = 0; read < kRunEventPieceBatches && out.size() - start < kBodyPieceSize; ++read) {
      auto batch = [&] {
        if constexpr (requires { text.field_read(); }) {
          return batches.next_fields(store, text.field_read());
        } else {
          return batches.next(store);
        }
      }();
      if (!batch) return std::unexpected(store_error_effect(batch.error()));
      if (batch->empty()) {
        text.finish(out);
        return false;
      }
      // Each event is handed over, so that a Text may take its values.
      for (auto& event : *batch) text.add(std::move(event), out);
    }
    return true;
  };
}

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUN_EVENT_BATCHES_H_
