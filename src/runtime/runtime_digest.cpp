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
  return digest_value(record_to_value(state));
}

std::expected<std::string, RecordedRuntimeError> transition_digest(const RecordedRuntimeTransition& transition) {
  return digest_value(recorded_transition_json_value(transition));
}

std::expected<std::string, RecordedRuntimeError> worker_effect_digest(const RecordedWorkerSuccessEffect& effect) {
  return digest_value(worker_effect_json_value(effect));
}

}  // namespace marnivole
