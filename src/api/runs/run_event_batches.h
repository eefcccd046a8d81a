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
// without a share, events appended while the batches go on are read by a
// later batch as long as the limit leaves room, and the limit still counts
// from the first event (events are only appended, and the batches follow
// each other by seq); with one, only the events measured at the start. On
// PostgreSQL, where concurrent appenders may commit out of seq order, an
// event committed after a batch read a later seq of the same run is passed
// over, as a poll that continues after the last seq it got passes it over.
//
// run_events_body: a body producer (api_effect.h) that writes a text of the
// run's events with `Text` (begin(out) once, add(event, out) per event,
// finish(out) at the end) as the batches are read, each event handed over
// (moved); a Text with a `field_read()` takes the events' fields (a
// RunEventFields each) instead of whole events (a ServerRunEvent each), and
// one with a `resident_bytes()` says what it holds between two events (a
// row it may still replace). A call that reads reads batches until its text
// reaches kBodyPieceSize or kRunEventPieceBatches batches were read, so one
// call's work is bounded whatever the events; the text is then handed out
// kRunEventPieceBytes at a time (PendingPieces), one piece a call, without
// reading, however large an event's text: a piece is bounded in bytes, and
// the text is let go once its client has taken all of it. (For a gathering
// share, whose caller gathers the body whole, the checkpoint syscall's, the
// text goes out as it is made.) Between two calls it holds the batches'
// position, the text's own state and the text not handed out yet. A store
// failure answers 500 MARNIVOLE_STORE_ERROR (route_errors.h).
//
// MEMORY. Given the request's share of the server's memory budget
// (api/budget/memory_budget.h), the batches first measure what they will read
// (store_op::MeasureServerRunEvents, no payload read: for a field read, the
// payloads of its type and those the store reads whole) and hold the share
// that covers a call that reads (run_event_read_share, by what the reader
// keeps) before each call that reads: `admit`, which the reader's call
// answers with at once when the share is not held (true, nothing made: the
// frame waits for it; or the 503 of a gathering share). They then read only
// what was measured: no event after the last one measured, no payload (of
// the type read) larger than the largest (PostgreSQL may commit a lower seq
// later), so the share covers every batch. After each call the share keeps
// only what the producer still holds (`keep`: the text not handed out, the
// text's state, and the piece it hands the frame, which passes to the
// frame's part of the share), so that a slow client holds no more of the
// budget than the text it has yet to take; a text that holds a row between
// events keeps its read share until its last read instead (it would hold
// that row while it waited). What the producer keeps between two calls (the
// text not handed out, the row) is registered with the share
// (MemoryShare::set_kept_mover): when a read that waits needs the room, it
// moves to the answer files while no call runs, and is read back a piece at
// a time, each piece under the share (`admit_bytes`) as a read is. A read of more than
// kLargeReadBytes of payloads is large work: its share says so
// (MemoryShare::heavy) before each call that reads, and its first call,
// once it is admitted, ends without a piece, so that the frame makes those
// calls on the pool of large reads (and those that only hand out pieces on
// the quick one). Without a share (a call inside the process, tests)
// nothing is measured and nothing held.
//
// Thread-safety: a RunEventBatches, and a producer, belong to one thread at
// a time; the store is shared (store_operations.h).
#ifndef MARNIVOLE_API_RUNS_RUN_EVENT_BATCHES_H_
#define MARNIVOLE_API_RUNS_RUN_EVENT_BATCHES_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/budget/answer_files.h"
#include "api/budget/kept_text.h"
#include "api/budget/memory_budget.h"
#include "api/routes/api_effect.h"
#include "api/routes/route_errors.h"
#include "store/store_operations.h"

namespace marnivole {

inline constexpr std::uint64_t kRunEventBatchEvents = 256;
inline constexpr std::uint64_t kRunEventBatchBytes = 1 << 20;
inline constexpr int kRunEventPieceBatches = 4;
inline constexpr std::uint64_t kLargeReadBytes = kRunEventPieceBatches * kRunEventBatchBytes;
// The most a piece holds: a bound in bytes however large an event's text,
// large enough that handing a large text out costs little per byte.
inline constexpr std::size_t kRunEventPieceBytes = 1 << 20;

// What a reader of a run's events keeps of what it reads, by which its
// share is counted (run_event_read_share).
enum class RunEventKeep : std::uint8_t {
  // Whole payloads (the event stream and page).
  kPayloads,
  // Fields that make most of the payloads (the states of the checkpoints
  // list).
  kStates,
  // Fields small beside their payloads: ids, keys, a step's result and
  // errors (the steps list; a lookup's keys).
  kSmallFields,
  // One event's state, found by a lookup (a checkpoint, a replay), read and
  // answered.
  kOneState,
  // Whole payloads read one after another into one state, whose parts are
  // answered (the resume contract: the recorded state, replayed).
  kReplayedState,
};

// The share a reader of the measured events holds while a call reads:
// whatever it holds at one moment, from the sizes of the payloads it reads
// (of one type for a field read; B a batch of them: at most
// kRunEventBatchBytes past the largest, and no more than all of them; L the
// largest) and of those the store holds whole to read them (W, a batch of
// them), and kReadShareBase (a batch of small fields, the pieces made and
// queued for the client). Measured on the run of a dozen 1.5 MB state
// updates (bench/bench_server_memory.py: payloads of up to 34 MB, a batch
// each), a reader alone on a fresh server grew it by the part of its share
// given (SQLite, PostgreSQL):
//   kPayloads      B kReadBatchCopies times (the rows, or the database
//                  client's copy of them, and the text made of them) and L
//                  kReadParseCopies times (the event parsed while its text
//                  is written). The stream 0.85, 0.94; the page 0.86, 0.96.
//   kStates        W (the payload the store reads whole to take the state
//                  out), and B kReadBatchCopies times (the states read, the
//                  rows written of them, the row the view keeps). 0.73,
//                  0.80.
//   kSmallFields   W kReadWholeCopies times (the payload and the store's
//                  own copy of it while its fields are read), the fields
//                  counted as small. The steps list 0.79 (on PostgreSQL it
//                  read less than a megabyte: no payload was read whole).
//   kOneState      of the one event found (measured alone once the keys,
//                  kSmallFields, have found it): the larger of W and L
//                  kReadStateCopies times (the state read, then the
//                  answer's text). The last state 0.99, 0.75; a state half
//                  its size 1.01, 0.73.
//   kReplayedState as kPayloads over the recorded transitions: the payloads
//                  read, the state built.
// Gathered whole (a share that may not wait: the checkpoint syscall; an MCP
// tool's answer is streamed): what the answer holds kReadGatherCopies times
// on top (the body, the caller's parse of it and its answer): all the
// payloads, kReadSmallRowBytes per event, or the largest payload (a state's
// parts).
inline constexpr std::size_t kReadBatchCopies = 3;
inline constexpr std::size_t kReadParseCopies = 1;
inline constexpr std::size_t kReadWholeCopies = 2;
inline constexpr std::size_t kReadStateCopies = 2;
inline constexpr std::size_t kReadGatherCopies = 4;
inline constexpr std::size_t kReadSmallRowBytes = 512;
inline constexpr std::size_t kReadShareBase = 256 * 1024;
std::size_t run_event_read_share(const ServerRunEventMeasure& measure, RunEventKeep keep, bool gathered);

// The fields a view reads of the events of one type (payload_fields.h), and
// what it keeps of them.
struct RunEventFieldRead {
  std::string_view event_type;
  const std::vector<PayloadField>* fields = nullptr;
  RunEventKeep keep = RunEventKeep::kPayloads;
  // Every payload read whole by the store, however large
  // (store_op::ListServerRunEventFieldBatch), and counted so: a lookup,
  // whose share covers the largest state it may answer anyway.
  bool whole = false;
};

class RunEventBatches {
 public:
  RunEventBatches(std::string run_id, std::int64_t after_seq, std::uint64_t limit,
                  std::shared_ptr<MemoryShare> share = nullptr)
      : run_id_(std::move(run_id)), after_seq_(after_seq), left_(limit), share_(std::move(share)) {}

  // Before a call reads: none when the batches may be read; else what the
  // reader's call answers now (see the header comment). The batches that
  // follow are `next` ones, or `next_fields` ones of `read`'s type.
  std::optional<std::expected<bool, ApiEffectResponse>> admit(DatabaseStore& store);
  std::optional<std::expected<bool, ApiEffectResponse>> admit(DatabaseStore& store, const RunEventFieldRead& read);
  // Before a call that reads back `bytes` its producer kept in the answer
  // files: none when they are held; else what the call answers now.
  std::optional<std::expected<bool, ApiEffectResponse>> admit_bytes(std::size_t bytes);
  // After a call: the reader keeps `resident` bytes, and hands the frame a
  // piece of `piece` bytes; `rows_held` when some of the resident ones must
  // stay while it waits for its next read (see MEMORY); `next_reads` when
  // its next call reads.
  void keep(std::size_t resident, std::size_t piece, bool rows_held, bool next_reads);
  const std::shared_ptr<MemoryShare>& share() const noexcept { return share_; }
  // Whether the share's caller gathers the body whole (a gathering share).
  bool gathers() const noexcept { return share_ && !share_->may_wait(); }

  DatabaseResult<std::vector<ServerRunEvent>> next(DatabaseStore& store);
  DatabaseResult<std::vector<RunEventFields>> next_fields(DatabaseStore& store, const RunEventFieldRead& read);

  // The batches of the one event `seq`, read within what these measured;
  // under a share, they measure that event and hold its share in place of
  // these ones' (`admit`).
  RunEventBatches one(std::int64_t seq) const;

 private:
  std::optional<std::expected<bool, ApiEffectResponse>> admit(DatabaseStore& store,
                                                              std::optional<std::string> event_type,
                                                              RunEventKeep keep, bool whole);

  template <class Event>
  void advance(const std::vector<Event>& batch) {
    if (batch.empty()) return;
    after_seq_ = batch.back().seq;
    left_ -= batch.size();
  }

  std::string run_id_;
  std::int64_t after_seq_;
  std::uint64_t left_;
  std::shared_ptr<MemoryShare> share_;
  bool measured_ = false;
  bool moved_ = false;     // to the pool of large reads
  bool replaces_ = false;  // the share held before (one)
  bool large_ = false;     // more than kLargeReadBytes of payloads
  std::size_t share_bytes_ = 0;
  std::int64_t up_to_seq_ = std::numeric_limits<std::int64_t>::max();
  std::uint64_t max_event_bytes_ = std::numeric_limits<std::uint64_t>::max();
};

// The text of a body made by one call and not handed out yet, handed out
// kRunEventPieceBytes at a time (copied out of it, never copied whole), and
// let go once all of it is; in memory, or in the answer files once moved
// (kept_text.h).
class PendingPieces {
 public:
  bool empty() const noexcept { return text_.empty(); }
  // What it holds in memory; whether it is in the files; the size of the
  // next piece.
  std::size_t bytes() const noexcept { return text_.memory_bytes(); }
  bool in_files() const noexcept { return text_.in_files(); }
  std::size_t next_piece_bytes() const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(text_.size(), kRunEventPieceBytes));
  }
  // Takes `text` (when empty).
  void put(std::string text) { text_ = KeptText(std::move(text)); }
  // Appends the next piece to `out`: false when the files fail.
  bool take(std::string& out) { return text_.take(out, kRunEventPieceBytes); }
  bool move_to(AnswerFiles& files, std::string_view client) { return text_.move_to(files, client); }

 private:
  KeptText text_;
};

template <class Text>
std::size_t text_resident_bytes(const Text& text) {
  if constexpr (requires { text.resident_bytes(); }) {
    return text.resident_bytes();
  } else {
    return 0;
  }
}

// What a Text keeps between two events moves to the answer files with it
// (a Text with a `move_kept`).
template <class Text>
void move_text_kept(Text& text, AnswerFiles& files, std::string_view client) {
  if constexpr (requires { text.move_kept(files, client); }) text.move_kept(files, client);
}

// The answer to a producer's call whose kept text the files failed to give
// back: after the stream began, it resets the connection.
ApiEffectResponse kept_text_lost_effect();

template <class Text>
BodyProducer run_events_body(DatabaseStore& store, RunEventBatches batches, Text text) {
  // The producer's state, shared with its share's kept mover (memory_budget.h,
  // MOVING), which moves what it keeps between two calls (the text not handed
  // out, the Text's own) to the answer files while no call runs.
  struct State {
    RunEventBatches batches;
    Text text;
    bool begun = false;
    bool ended = false;
    PendingPieces pending;
  };
  auto state = std::make_shared<State>(State{.batches = std::move(batches), .text = std::move(text), .begun = false, .ended = false, .pending = {}});
  if (const std::shared_ptr<MemoryShare>& share = state->batches.share(); share && share->may_wait()) {
    share->set_kept_mover([weak = std::weak_ptr<State>(state)](AnswerFiles& files,
                                                              std::string_view client) -> std::size_t {
      const std::shared_ptr<State> kept = weak.lock();
      if (!kept) return 0;
      kept->pending.move_to(files, client);
      move_text_kept(kept->text, files, client);
      return kept->pending.bytes() + text_resident_bytes(kept->text);
    });
  }
  return [&store, state](std::string& out) -> std::expected<bool, ApiEffectResponse> {
    auto& [batches, text, begun, ended, pending] = *state;
    if (!pending.empty() && pending.in_files()) {
      // Read back from the files: the piece is made again, under the share.
      if (auto admitted = batches.admit_bytes(pending.next_piece_bytes())) return std::move(*admitted);
    }
    if (pending.empty()) {
      auto admitted = [&] {
        if constexpr (requires { text.field_read(); }) {
          return batches.admit(store, text.field_read());
        } else {
          return batches.admit(store);
        }
      }();
      if (admitted) return std::move(*admitted);
      // A gathering caller takes the text as it is made.
      std::string made;
      std::string& into = batches.gathers() ? out : made;
      if (!std::exchange(begun, true)) text.begin(into);
      const std::size_t start = into.size();
      for (int read = 0; read < kRunEventPieceBatches && into.size() - start < kBodyPieceSize; ++read) {
        auto batch = [&] {
          if constexpr (requires { text.field_read(); }) {
            return batches.next_fields(store, text.field_read());
          } else {
            return batches.next(store);
          }
        }();
        if (!batch) return std::unexpected(store_error_effect(batch.error()));
        if (batch->empty()) {
          text.finish(into);
          ended = true;
          break;
        }
        // Each event is handed over, so that a Text may take its values.
        for (auto& event : *batch) text.add(std::move(event), into);
      }
      if (batches.gathers()) return !ended;
      pending.put(std::move(made));
    }
    if (!pending.take(out)) return std::unexpected(kept_text_lost_effect());
    const std::size_t resident = text_resident_bytes(text);
    batches.keep(pending.bytes() + resident, text_memory(out), resident != 0 && !ended, pending.empty() && !ended);
    return !ended || !pending.empty();
  };
}

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUN_EVENT_BATCHES_H_
