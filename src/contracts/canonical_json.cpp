#include "contracts/canonical_json.h"

#include "json/json_tape.h"
#include "json/json_writer.h"

namespace marnivole {

std::expected<std::string, ContractError> canonical_json_from_str(std::string_view text) {
  // Straight from the tape: the same text as canonical_json(parse_json(text),
  // false) without building the tree.
  JsonTape tape;
  if (auto read = read_json_tape(text, tape); !read) {
    return std::unexpected(ContractError::InvalidJson(std::move(read.error())));
  }
  std::string out;
  out.reserve(json_text_reserve(text.size()));
  CanonicalWriter(out, /*ensure_ascii=*/false).write(tape, 0);
  return out;
}

}  // namespace marnivole
