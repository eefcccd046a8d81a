#include "store/json_text_check.h"

#include "json/json_tape.h"

namespace marnivole {

// The tape alone: it is where parse_json finds every error, and the check
// needs no tree.
DatabaseResult<void> require_json_text(std::string_view text, DatabaseBackend backend) {
  JsonTape tape;
  if (auto read = read_json_tape(text, tape); !read) {
    return std::unexpected(DatabaseError(backend, DatabaseError::InvalidPayload{read.error().to_string()}));
  }
  return {};
}

}  // namespace marnivole
