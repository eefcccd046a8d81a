// Runtime digests: the fingerprints of recorded runtime records.
//
// A digest is the SHA-256 of the UTF-8 bytes of the canonical JSON text
// (keys sorted at every level, no white space, non-ASCII written as itself:
// canonical_json(value, /*ensure_ascii=*/false)) of a value, written as 64
// lowercase hexadecimal characters.
//
// The record digests take the canonical text of their record's JSON value
// with every key (absent optional values as null, empty lists as [], state
// updates in the form they were read in), written straight from the record
// (push_record_canonical: no tree, no copy). So a left-out optional key and
// an explicit null digest alike, and the order in which a record's keys are
// written does not matter, but an update read as ["u", {...}] and one read
// as {"mode": "u", "payload": {...}} digest differently. state_digest may be
// given the canonical text of the state object, written beforehand (the
// reducer's state_json), so that it is not written twice.
//
// The record writers cannot fail for values held in memory; the
// `std::expected` results keep the EncodeJson variant of RecordedRuntimeError
// as the error of this step for callers that rely on it.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_RUNTIME_RUNTIME_DIGEST_H_
#define MARNIVOLE_RUNTIME_RUNTIME_DIGEST_H_

#include <expected>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "runtime/recorded_runtime_error.h"

namespace marnivole {

struct RecordedRuntimeState;
struct RecordedRuntimeTransition;
struct RecordedWorkerSuccessEffect;

std::string digest_value(const JsonValue& value);

std::expected<std::string, RecordedRuntimeError> state_digest(const RecordedRuntimeState& state);
std::expected<std::string, RecordedRuntimeError> state_digest(const RecordedRuntimeState& state,
                                                              std::string_view state_json);
std::expected<std::string, RecordedRuntimeError> transition_digest(const RecordedRuntimeTransition& transition);
std::expected<std::string, RecordedRuntimeError> worker_effect_digest(const RecordedWorkerSuccessEffect& effect);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_RUNTIME_DIGEST_H_
