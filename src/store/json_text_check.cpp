#include "store/json_text_check.h"

#include "json/json_reader.h"

namespace marnivole {

DatabaseResult<void> require_json_text(std::string_view text, DatabaseBackend backend) {
  if (auto parsed = parse_json(text); !parsed) {
    return std::unexpected(DatabaseError(backend, DatabaseError::InvalidPayload{parsed.error().to_string()}));
  }
  return {};
}

}  // namespace marnivole
