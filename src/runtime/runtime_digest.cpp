/*
 * Builds SHA-256 fingerprints by hashing canonical JSON text: digest_value serialises a value
 * tree, while the record functions hash text written from the record itself. Both state_digest
 * forms must hash the same bytes for the same state.
 */
#include "runtime/runtime_digest.h"

#include "json/json_writer.h"
#include "contracts/sha_digest.h"
#include "runtime/recorded_transition.h"
#include "runtime/run_state.h"
#include "runtime/worker_result.h"

namespace marnivole {

std::string digest_value(const JsonValue& value) {
  return sha256_hex(canonical_json(value, /*ensure_ascii=*/false));
}

std::expected<std::string, RecordedRuntimeError> state_digest(const RecordedRuntimeState& state) {
  return sha256_hex(record_canonical_text(state));
}

std::expected<std::string, RecordedRuntimeError> state_digest(const RecordedRuntimeState& state,
                                                              std::string_view state_json) {
  std::string text;
  // state_json is used as given for the `state` member, so it must be the canonical text of
  // state.state, or the result differs from the one-argument form.
  const JsonCanonicalMember given{"state", state_json};
  push_record_canonical(text, state, &given);
  return sha256_hex(text);
}

std::expected<std::string, RecordedRuntimeError> transition_digest(const RecordedRuntimeTransition& transition) {
  return sha256_hex(record_canonical_text(transition));
}

std::expected<std::string, RecordedRuntimeError> worker_effect_digest(const RecordedWorkerSuccessEffect& effect) {
  return sha256_hex(record_canonical_text(effect));
}

}  // namespace marnivole
