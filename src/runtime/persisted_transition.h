// PersistedRecordedTransition: the stored form of one accepted transition
// (the payload of a "workflow.recorded_transition.v1" run event), and
// RecordedTransitionResult: the answer given to the transition's submitter.
//
// PersistedRecordedTransition JSON (json_record.h), "struct
// PersistedRecordedTransition", six keys in this order:
//   contract_version      u32                              required (1 when written;
//                                                           any value reads)
//   transition_id         string                           required
//   request_digest        string                           required
//   worker_handoff        RecordedWorkerHandoff or null    optional
//   worker_effect_digest  string or null                   optional
//   reduced               ReducedRecordedTransition        required
// Read on the text path (stored payloads: characters), written as compact
// text with all six keys (absent values as null).
//
// RecordedTransitionResult: written with the twelve members of `reduced` at
// the top level, then event_seq (i64) and idempotent (bool); as a JSON value
// (and, for convenience, compact text), never read.
//
// CONTRACT FOR A STORE (every store follows these rules):
//  1. Handoff check, before anything is recorded for a worker's result:
//     refuse a handoff with an empty field, one whose message_id names no
//     lane message, one whose run_id/step_id/correlation_id differ from the
//     message's, and (unless the message is already completed, rules 5 and
//     6) one whose message is not actively claimed by claimed_by.
//  2. Writing: after the reducer accepts a transition, build the record with
//     contract_version 1, the transition's transition_id, request_digest =
//     transition_digest of the transition as submitted (or as derived from a
//     worker effect, whose effect_id is then the transition_id), the claim's
//     handoff or none, the effect's worker_effect_digest or none, and the
//     reducer output; append one run event of type
//     "workflow.recorded_transition.v1" with the record's compact text;
//     answer result(event's sequence number, false).
//  3. Lookup: a transition id names the first such run event whose payload
//     has that top-level "transition_id"; keep ids unique among them.
//  4. Replay at apply time: an already recorded id is a replay exactly when
//     the stored request_digest equals the new submission's digest and the
//     stored worker_handoff equals the new one (both absent, or equal); it is
//     answered with result(stored event's sequence, true) and nothing is
//     written. Any difference is a conflict.
//  5. A claimed transition whose lane message is already completed: the
//     record must exist, its request_digest equal the retried transition's
//     digest and its worker_handoff be present and equal the retried
//     handoff; then answer result(stored sequence, true), else conflict.
//  6. A worker effect whose lane message is already completed: the record
//     under the effect_id must exist with worker_handoff present and equal,
//     and worker_effect_digest present and equal to the retried effect's
//     digest (request_digest is not compared); then result(stored sequence,
//     true), else conflict.
//  7. State rebuild: replaying a run's events of that type, skip payloads
//     that do not read or whose contract_version is not 1; the last
//     remaining record's reduced.state is the run's state. (A lookup by id
//     reports an unreadable payload as an error instead.)
//
// Thread-safety: plain value types; pure functions.
#ifndef MARNIVOLE_RUNTIME_PERSISTED_TRANSITION_H_
#define MARNIVOLE_RUNTIME_PERSISTED_TRANSITION_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"
#include "runtime/reduced_transition.h"
#include "runtime/run_state.h"
#include "runtime/worker_handoff.h"

namespace marnivole {

// The submitter's answer: the reducer output as recorded, with the event's
// sequence number and whether the submission was a replay.
struct RecordedTransitionResult {
  ReducedRecordedTransition reduced;
  std::int64_t event_seq = 0;
  bool idempotent = false;

  friend bool operator==(const RecordedTransitionResult&, const RecordedTransitionResult&) = default;
};

// Written only: the twelve keys of `reduced`, then "event_seq" and
// "idempotent".
template <>
struct JsonCodec<RecordedTransitionResult> {
  static void write_text(std::string& out, const RecordedTransitionResult& result);
  static JsonValue write_value(const RecordedTransitionResult& result);
};

struct PersistedRecordedTransition {
  std::uint32_t contract_version = 0;
  std::string transition_id;
  std::string request_digest;
  std::optional<RecordedWorkerHandoff> worker_handoff;
  std::optional<std::string> worker_effect_digest;
  ReducedRecordedTransition reduced;

  // The submitter's answer: `reduced` and the two arguments unchanged. Never
  // fails. Called on an rvalue it takes `reduced` over instead of copying.
  RecordedTransitionResult result(std::int64_t event_seq, bool idempotent) const&;
  RecordedTransitionResult result(std::int64_t event_seq, bool idempotent) &&;

  friend bool operator==(const PersistedRecordedTransition&, const PersistedRecordedTransition&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<PersistedRecordedTransition>);

// The run event payload: compact text, all six keys.
std::string persisted_transition_text(const PersistedRecordedTransition& record);
// Text path (stored payload), the whole text.
std::expected<PersistedRecordedTransition, JsonError> persisted_transition_from_text(std::string_view text);

// The answer as a JSON value (fourteen keys in order) and as compact text.
JsonValue transition_result_json_value(const RecordedTransitionResult& result);
std::string transition_result_text(const RecordedTransitionResult& result);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_PERSISTED_TRANSITION_H_
