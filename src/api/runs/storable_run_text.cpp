#include "api/runs/storable_run_text.h"

#include "api/routes/route_errors.h"
#include "json/nul_text_path.h"
#include "store/storable_text.h"

namespace marnivole {

std::optional<ApiEffectResponse> unstorable_run_text(DatabaseBackend backend, std::string_view body,
                                                     std::initializer_list<NamedId> ids) {
  if (!holds_nul_text(backend)) {
    if (std::optional<std::string> field = nul_text_path_in_text(body, "the body", "")) return nul_text_effect(*field);
  }
  if (const std::optional<std::size_t> limit = indexed_id_byte_limit(backend)) {
    for (const NamedId& id : ids) {
      if (id.value.size() > *limit) return long_id_effect(id.field, id.value.size(), *limit);
    }
  }
  return std::nullopt;
}

}  // namespace marnivole
