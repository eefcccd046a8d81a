/*
 * Checks a run's body and ids against the limits of the chosen database and returns the first
 * refusal, or nothing.
 */
#include "api/runs/storable_run_text.h"

#include <string>

#include "api/routes/route_errors.h"
#include "json/json_text_nul.h"
#include "store/storable_text.h"

namespace marnivole {

std::optional<ApiEffectResponse> unstorable_run_text(DatabaseBackend backend, std::string_view body,
                                                     std::string_view body_path, std::initializer_list<NamedId> ids) {
  if (!holds_nul_text(backend) && json_text_holds_nul(body)) {
    ApiEffectResponse refused = unstorable_text_effect(UnstorableText::kNul, "the body", 0);
    refused.refused_text = UnstorableText::kNul;
    return refused;
  }
  if (const std::optional<std::size_t> limit = indexed_id_byte_limit(backend)) {
    for (const NamedId& id : ids) {
      // Counts bytes, not characters, and the limit itself passes: at 1024, an id of 400
      // three-byte characters (1200 bytes) is refused.
      if (id.value.size() > *limit) {
        return unstorable_text_effect(UnstorableText::kTooLong, std::string(body_path) + std::string(id.field),
                                      id.value.size(), limit);
      }
    }
  }
  return std::nullopt;
}

}  // namespace marnivole
