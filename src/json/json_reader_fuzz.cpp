// libFuzzer target for the JSON reader and writers.
//
// For every input: the tree reader and the pull reader must agree on
// success or on the exact error; a text that reads must write canonical
// (both ASCII modes) and compact text that reads again; keeping repeated keys
// must not change whether a text reads; the canonical text written from the
// reader's tape equals the one written from the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_pull_walk.h"
#include "json/json_reader.h"
#include "json/json_tape.h"
#include "json/json_writer.h"

using namespace marnivole;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parse_json(text);
  auto pull = pull_walk(text);
  if (tree.has_value() != pull.has_value()) std::abort();
  std::optional<JsonValue> taken = parse_taken_json(std::string(text));
  if (tree.has_value() != taken.has_value() || (taken.has_value() && !(*taken == *tree))) std::abort();
  if (!tree.has_value()) {
    if (!(tree.error() == pull.error())) std::abort();
    auto kept = parse_json(text, JsonDuplicateKeys::kKeep);
    if (kept.has_value() || !(kept.error() == tree.error())) std::abort();
    return 0;
  }
  if (!parse_json(text, JsonDuplicateKeys::kKeep).has_value()) std::abort();
  JsonTape tape;
  if (!read_json_tape(text, tape).has_value()) std::abort();
  std::string direct;
  CanonicalWriter(direct, false).write(tape, 0);
  if (direct != canonical_json(*tree, false)) std::abort();
  std::string compact;
  push_compact_json(compact, tape, 0);
  if (compact != compact_json(*tree)) std::abort();
  for (bool ascii : {false, true}) {
    if (!parse_json(canonical_json(*tree, ascii)).has_value()) std::abort();
  }
  if (!parse_json(compact_json(*tree)).has_value()) std::abort();
  return 0;
}
