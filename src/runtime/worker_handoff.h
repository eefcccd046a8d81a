// RecordedWorkerHandoff: the identity of one worker's claim on one lane
// message that carries a workflow step.
//
// A worker receives the five values with every unit of work it claims and
// sends them back unchanged with its result; the stores check them against
// the lane message and keep a copy in the persisted transition, so that a
// retried result can be matched to the claim that produced it.
//
// JSON (json_record.h), "struct RecordedWorkerHandoff", all five keys
// required strings, in this order:
//   message_id      id of the claimed lane message
//   claimed_by      the worker that holds the claim
//   run_id          the run of the message
//   step_id         the node whose step the worker executed
//   correlation_id  the message's correlation id
// Empty strings read (the stores refuse them, checking the fields in this
// order). Written compactly with all five keys, for example
//   {"message_id":"m1","claimed_by":"w1","run_id":"r1","step_id":"s1","correlation_id":"c1"}
// Where a handoff is optional, null (or a missing key in an enclosing record
// that declares it optional) is an absent handoff.
//
// Equality: all five texts equal byte for byte; two optional handoffs are
// equal when both are absent or both present and equal (std::optional's ==).
//
// Thread-safety: plain value type; pure functions.
#ifndef MARNIVOLE_RUNTIME_WORKER_HANDOFF_H_
#define MARNIVOLE_RUNTIME_WORKER_HANDOFF_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_record.h"

namespace marnivole {

struct RecordedWorkerHandoff {
  std::string message_id;
  std::string claimed_by;
  std::string run_id;
  std::string step_id;
  std::string correlation_id;

  friend bool operator==(const RecordedWorkerHandoff&, const RecordedWorkerHandoff&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RecordedWorkerHandoff>);

// Text path (characters or UTF-8 bytes), the whole text.
std::expected<RecordedWorkerHandoff, JsonError> worker_handoff_from_text(std::string_view text);
// Text path; null gives an absent handoff.
std::expected<std::optional<RecordedWorkerHandoff>, JsonError> optional_worker_handoff_from_text(std::string_view text);
// Buffered path (the handoff of a kind-tagged store request).
std::expected<RecordedWorkerHandoff, JsonError> worker_handoff_from_buffered(const JsonValue& content);

// Compact text, all five keys.
std::string worker_handoff_text(const RecordedWorkerHandoff& handoff);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_WORKER_HANDOFF_H_
